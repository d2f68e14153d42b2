#pragma once
// Packets as the bytes they are on the wire: address, length, payload.

#include <cstdint>
#include <vector>

#include "aPacket.h"

namespace testsupport {

inline std::vector<uint8_t> PacketWire(const aPacket* p) {
    std::vector<uint8_t> out = {p->address, p->dataSize};
    out.insert(out.end(), p->data, p->data + p->dataSize);
    return out;
}

// The packet's wire bytes, destroying the packet; empty for no packet.
inline std::vector<uint8_t> TakePacketWire(aPacket* p) {
    if (!p) return {};
    std::vector<uint8_t> out = PacketWire(p);
    aPacket_Destroy(&p);
    return out;
}

} // namespace testsupport
