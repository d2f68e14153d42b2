/*
 * Creates, copies, reads and assembles aPacket records. Each is marked live by aPACKET_CHECK,
 * which every call except WireImage checks first. The payload getters read fixed offsets once
 * sCheckPayload has confirmed the payload is long enough. AddByte builds a packet one wire byte at
 * a time (address, then length, then payload), with byteCount counting every byte taken;
 * IsComplete compares that count with the length plus two.
 */
#include "aPacket.h"

#include <cstring>
#include <new>

namespace {

// address + length + 28 payload bytes
constexpr unsigned kMaxWireBytes = aPACKET_MAX_WIRE;

// needed is how far into the payload the caller reads. A null out is a parameter error, and a
// short or dead packet is a packet error.
aErr sCheckPayload(const aPacket* packet, const void* out, uint8_t needed) {
    if (!out) return aErrParam;
    if (!aVALIDPACKET(packet) || packet->dataSize < needed) return aErrPacket;
    return aErrNone;
}

} // namespace

aPacket* aPacket_Create() {
    aPacket* packet = new (std::nothrow) aPacket;
    if (!packet) return nullptr;
    memset(packet, 0, sizeof(*packet));
    packet->check = aPACKET_CHECK;
    return packet;
}

aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data) {
    if (!data || length > aPACKET_MAX_DATA) return nullptr;
    aPacket* packet = aPacket_Create();
    if (!packet) return nullptr;
    packet->address = address;
    packet->dataSize = length;
    packet->byteCount = static_cast<uint8_t>(length + 2);
    memcpy(packet->data, data, length);
    return packet;
}

aPacket* aPacket_Copy(const aPacket* packet) {
    if (!aVALIDPACKET(packet)) return nullptr;
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd) {
    aErr err = sCheckPayload(packet, cmd, 1);
    if (err == aErrNone) *cmd = packet->data[0];
    return err;
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    aErr err = sCheckPayload(packet, option, 2);
    // The option is the low six bits of the second payload byte; the index below is the low five
    // bits of the third.
    if (err == aErrNone) *option = packet->data[1] & 0x3F;
    return err;
}

aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    aErr err = sCheckPayload(packet, index, 3);
    if (err == aErrNone) *index = packet->data[2] & 0x1F;
    return err;
}

aErr aPacket_Reset(aPacket* packet) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    packet->address = 0;
    packet->dataSize = 0;
    packet->byteCount = 0;
    memset(packet->data, 0, sizeof(packet->data));
    return aErrNone;
}

aErr aPacket_AddByte(aPacket* packet, uint8_t byte) {
    if (!aVALIDPACKET(packet)) return aErrParam;
    // The byte is counted before any check, so without a Reset the 31st byte of a stream fails as
    // an overrun whatever its value.
    packet->byteCount = static_cast<uint8_t>(packet->byteCount + 1);
    if (packet->byteCount > kMaxWireBytes) return aErrOverrun;
    if (packet->address == 0) {
        // Module addresses are even and never 0; anything else cannot start a packet.
        if (byte == 0 || (byte & 1)) return aErrPacket;
        packet->address = byte;
        return aErrNone;
    }
    if (packet->dataSize == 0) {
        // A complete empty packet must be reset before it takes more bytes.
        if (packet->byteCount > 2) return aErrPacket;
        packet->dataSize = byte;
        // The length byte is stored even when it is over 28; the refusal tells the caller to
        // reset.
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    // For example, with dataSize 3, wire bytes three to five land in data[0] to data[2] and
    // IsComplete turns true at byteCount 5; a sixth byte makes byteCount 6, which is over 5, so it
    // is refused.
    if (packet->byteCount > packet->dataSize + 2) return aErrPacket;
    packet->data[packet->byteCount - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    return aVALIDPACKET(packet) && packet->byteCount == packet->dataSize + 2;
}

aErr aPacket_Destroy(aPacket** packet) {
    if (!packet || !*packet) return aErrParam;
    (*packet)->check = 0;
    delete *packet;
    *packet = nullptr;
    return aErrNone;
}

size_t aPacket_WireImage(const aPacket* packet, uint8_t* out) {
    out[0] = packet->address;
    out[1] = packet->dataSize;
    memcpy(out + 2, packet->data, packet->dataSize);
    return packet->dataSize + 2u;
}
