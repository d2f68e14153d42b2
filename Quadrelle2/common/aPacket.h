#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Most payload bytes one packet carries.
#define aPACKET_MAX_DATA 28
// Marker of a live packet.
#define aPACKET_CHECK 0xBEEF

// One packet: address byte, length byte and up to 28 payload bytes. On the wire it
// is sent as address, dataSize, then dataSize payload bytes, with no framing.
struct aPacket {
    uint16_t check;    // aPACKET_CHECK while the packet is alive
    uint8_t byteCount; // wire bytes held: address + length + payload bytes
    uint8_t address;   // module address (even, non-zero) or a link-control byte
    uint8_t dataSize;  // payload length, 0..28
    uint8_t data[aPACKET_MAX_DATA];
};

#define aVALIDPACKET(p) ((p) != nullptr && (p)->check == aPACKET_CHECK)

// Accepts a packet (non-zero) or refuses it (0); ref is passed through unchanged.
typedef uint8_t (*aPacketFilterProc)(const aPacket* packet, const void* ref);

// A zeroed packet with its marker set; null when memory runs out.
aPacket* aPacket_Create();
// Null for null data or more than 28 bytes. The address is not checked, because
// link-control packets use odd addresses.
aPacket* aPacket_CreateWithData(uint8_t address, uint8_t length, const uint8_t* data);
aPacket* aPacket_Copy(const aPacket* packet);
aErr aPacket_GetCmd(const aPacket* packet, uint8_t* cmd);
aErr aPacket_GetOption(const aPacket* packet, uint8_t* option);
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index);
aErr aPacket_Reset(aPacket* packet);
// Receive-side assembler: feeds one wire byte into a packet that started reset.
// A refusal (aErrPacket, aErrOverrun) means the byte stream is out of step.
aErr aPacket_AddByte(aPacket* packet, uint8_t byte);
bool aPacket_IsComplete(const aPacket* packet);
// Writes the packet as it goes on the wire (address, length, data) into `out`, which holds
// at least aPACKET_MAX_WIRE bytes, and returns the number of bytes written.
#define aPACKET_MAX_WIRE (aPACKET_MAX_DATA + 2)
size_t aPacket_WireImage(const aPacket* packet, uint8_t* out);
aErr aPacket_Destroy(aPacket** packet);
