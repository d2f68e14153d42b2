#pragma once

#include <cstdint>

#include "aLinkSpecifier.h"

// Called once per module found, with the module's specifier (valid only during the call: copy
// its 128 bytes to keep it), a flag to set when the module should be counted, and the caller's
// ref. Returns true to continue the enumeration, false to stop it.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* counted, void* ref);

// Enumerates the modules on one transport and returns how many callbacks set their flag.
// networkInterface (IPv4, network order) only matters for aEther: 0 or 127.0.0.1 searches the
// local host only. Serial and unknown transports find nothing.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);
// The first module with that serial number as a new specifier (free it with aLinkSpec_Destroy),
// or null.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
// The first module whose serial number is not 0, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);
// Modules shared by network servers: loopback multicast search when local only, else a beacon
// search on the given interface.
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface);

// The host's IPv4 interface addresses (network order) in interface-list order, at most capacity;
// returns the count.
int32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, int32_t capacity);
// Dotted text of the address in a zeroed buffer; its length, or 0 when size < 16 or on failure.
int32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int32_t size);
