/*
 * Converts big-endian payload values through aByteOrder and classifies packets by their payload
 * bytes. It looks at the command byte data[0], the stream flags in data[1] and data[2], and the
 * last byte's sequence number and continue bit in multi-packet transfers. The byte-transfer and
 * stream tests give false or zero for a null or empty packet.
 */
#include "aUEI.h"

#include <cstring>

#include "aByteOrder.h"

int16_t aUEI_RetrieveShort(const uint8_t* p) { return static_cast<int16_t>(aByteOrder_GetBE16(p)); }

void aUEI_StoreShort(uint8_t* p, int16_t v) { aByteOrder_PutBE16(p, static_cast<uint16_t>(v)); }

int32_t aUEI_RetrieveInt(const uint8_t* p) { return static_cast<int32_t>(aByteOrder_GetBE32(p)); }

void aUEI_StoreInt(uint8_t* p, int32_t v) { aByteOrder_PutBE32(p, static_cast<uint32_t>(v)); }

void aUEI_ModifyIntBuffer(int32_t* buffer, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t bytes[4];
        // memcpy takes the stored int's bytes in memory order, so decoding them as big-endian
        // yields the host value on any host: bytes 00 00 01 02 become 258.
        memcpy(bytes, &buffer[i], sizeof(bytes));
        buffer[i] = aUEI_RetrieveInt(bytes);
    }
}

uint8_t aUEI_getBytesSequence(const aPacket* packet) {
    if (!packet || packet->dataSize == 0) return 0;
    // Only the low seven bits: a last byte of 0x85 gives sequence 5, and the continue test below
    // then reports true.
    return packet->data[packet->dataSize - 1] & 0x7F;
}

bool aUEI_getBytesContinue(const aPacket* packet) {
    if (!packet || packet->dataSize == 0) return false;
    return (packet->data[packet->dataSize - 1] & 0x80) != 0;
}

bool aUEI_getBytesFullPacket(const aPacket* packet) {
    return packet && (packet->dataSize == 27 || packet->dataSize == 28);
}

bool aUEI_isNotUEIPayload(const aPacket* packet) {
    if (!packet) return false;
    switch (packet->data[0]) {
    case 0:
    case 1:
    case 2:
    case 4:
    case 8:
    case 9:
    case 23:
    case 24:
    case 73:
    case 94:
    case 95:
    case 173:
    case 175:
        return true;
    default:
        return false;
    }
}

bool aUEI_isUEIPayload(const aPacket* packet) {
    return !aUEI_isNotUEIPayload(packet);
}

bool aUEI_isStreamPacket(const aPacket* packet) {
    // At least five bytes are needed; the top two bits of data[1] must be clear and bit 6 of
    // data[2] set.
    return packet && packet->dataSize > 4 && aUEI_isUEIPayload(packet) && (packet->data[1] & 0xC0) == 0 &&
           (packet->data[2] & 0x40) != 0;
}
