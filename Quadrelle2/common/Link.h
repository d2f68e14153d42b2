#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aPacket.h"

namespace Vantorix {
namespace Quadrelle {

// A link's network configuration.
struct aEtherConfig {
    // A USB module is opened through a local network server instead of directly; also
    // required for aEther links.
    bool enabled = true;
    // A failed discover-and-connect over USB or aEther tries the other of the two.
    bool fallback = true;
    // The server serves the loopback interface only.
    bool localOnly = true;
    // Output: TCP port of the server created for a USB link.
    uint16_t assignedPort = 0;
    // IPv4, network byte order: interface for the server and for discovery (127.0.0.1).
    uint32_t networkInterface = 0x0100007F;
};

// Kinds of UEI values.
enum : int {
    type_VOID = 0,
    type_BYTE = 1,
    type_SHORT = 2,
    type_INT = 4,
    type_BYTES = 5,
};

// UEI option byte: bits 6-7 carry the operation.
enum : uint8_t {
    ueiOPTION_VALUE = 0x00, // reply to a get, stream samples
    ueiOPTION_GET = 0x40,
    ueiOPTION_SET = 0x80,
    ueiOPTION_ACK = 0xC0,
    ueiOPTION_MASK = 0x3F,
};

// UEI specifier byte: bits 0-4 entity index, then flags.
enum : uint8_t {
    ueiSPECIFIER_INDEX_MASK = 0x1F,
    ueiSPECIFIER_FROM_HOST = 0x20,
    ueiSPECIFIER_STREAM = 0x40,
    ueiREPLY_ERROR = 0x80,
};

// A byte value travels in chunks of this size, each followed by a sequence byte.
constexpr size_t ueiBYTES_CHUNK = 24;
constexpr uint8_t ueiBYTES_CONTINUE = 0x80;
constexpr uint8_t ueiBYTES_SEQUENCE_MASK = 0x7F;

// One UEI message: filled by the caller, completed by the receive filter.
struct uei {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t specifier = 0;
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes;
    } value{};
    size_t size = 0;
    int type = type_VOID;
};

// What receiveUEI waits for; its filter gets this record as ref and completes out.
struct ueiMatch {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    uei* out;
    void* context; // the caller's own state for a filter of its own
};

// Filter for receiveUEI: accepts a packet (non-zero) and fills match->out from it.
typedef aPacketFilterProc ueiFilterProc;
// The default filter: same module, command, option byte and index; error replies carry the
// module's code.
uint8_t sUEIFilter(const aPacket* packet, const void* match);

// Owns one engine link to a module, made from a link specifier.
class Link {
  public:
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr connect();
    // serial 0 picks the first module of that model (any module for model 0).
    aErr discoverAndConnect(linkType type, uint32_t serial, uint8_t model = 0);
    // Shares the router's engine link: this link then reaches the modules behind the router.
    aErr connectThroughLinkModule(Link& router);
    bool isConnected();
    // The module closed the connection (see aLink_PeerHungUp); false when not connected.
    bool peerHungUp();
    aLinkStatus getStatus();
    aErr disconnect();
    aErr reset();
    // Asks the module for its address (link address query); aErrNotReady without an answer.
    aErr getModuleAddress(uint8_t* address);

    // Payload = command + length data bytes (length at most 27).
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // The first packet whose first *length payload bytes equal match (1000 ms); *length becomes
    // its payload length and buffer (28 bytes) receives the payload.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);
    aErr sendUEI(const uei& message);
    aErr sendUEI(const uei& message, uint8_t subindex);
    // Waits 1000 ms (4000 ms when out describes more than 1000 bytes) for the reply to
    // (module, command, option byte, index) and completes out from it.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* out,
                    ueiFilterProc filter = nullptr, void* context = nullptr);
    size_t dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    aErr getConfig(aEtherConfig* config);
    aErr setConfig(const aEtherConfig& config);
    aErr getLinkSpecifier(linkSpec* spec);
    aErr setLinkSpecifier(const linkSpec& spec);
    const char* getName();
    aErr enablePooledPackets(bool enable);
    // Engine link id, 0 while not connected.
    uint32_t getLinkId();

  private:
    aErr connectHelper();
    struct impl;
    impl* m_impl;
};

} // namespace Quadrelle
} // namespace Vantorix
