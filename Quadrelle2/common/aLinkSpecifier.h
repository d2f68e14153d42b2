#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Transport of a link.
typedef uint32_t linkType;
enum : linkType {
    linkTypeInvalid = 0,
    linkTypeUSB = 1,
    linkTypeTCPIP = 2,
    linkTypeSerial = 3,
    linkTypeAEther = 4,
};

// Names one module and how to reach it. Exchanged byte for byte in discovery
// replies and server beacons, so its layout is fixed: little-endian host words,
// the IPv4 address in network order, unused bytes zero.
struct linkSpec {
    linkType type;
    uint32_t serialNumber;
    uint32_t moduleAddress;
    uint32_t routerAddress;
    uint32_t routerSerialNumber;
    uint32_t model;
    union {
        uint32_t ipAddress; // TCP/IP and aEther, network order; USB: the serial number again
        uint32_t baudRate;  // serial
    };
    union {
        uint32_t ipPort;    // TCP/IP and aEther: port in the low 16 bits
        char portName[100]; // serial: NUL-terminated device path
    };
};

static_assert(sizeof(linkSpec) == 128, "linkSpec travels whole on the wire");
static_assert(offsetof(linkSpec, type) == 0, "linkSpec layout");
static_assert(offsetof(linkSpec, serialNumber) == 4, "linkSpec layout");
static_assert(offsetof(linkSpec, moduleAddress) == 8, "linkSpec layout");
static_assert(offsetof(linkSpec, routerAddress) == 12, "linkSpec layout");
static_assert(offsetof(linkSpec, routerSerialNumber) == 16, "linkSpec layout");
static_assert(offsetof(linkSpec, model) == 20, "linkSpec layout");
static_assert(offsetof(linkSpec, ipAddress) == 24, "linkSpec layout");
static_assert(offsetof(linkSpec, baudRate) == 24, "linkSpec layout");
static_assert(offsetof(linkSpec, ipPort) == 28, "linkSpec layout");
static_assert(offsetof(linkSpec, portName) == 28, "linkSpec layout");

// A zeroed heap record with its type set; null without memory.
linkSpec* aLinkSpec_Create(linkType type);
// A heap copy of the record; null without memory.
linkSpec* aLinkSpec_Copy(linkSpec spec);
// Frees the record and nulls the pointer; aErrParam when it was null already.
aErr aLinkSpec_Destroy(linkSpec** spec);
