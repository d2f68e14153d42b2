#pragma once

#include <cstddef>
#include <cstdint>

#include "aPacket.h"

// Values in a packet payload travel big-endian. These functions do no checks: the
// caller supplies enough bytes.
int16_t aUEI_RetrieveShort(const uint8_t* p);
void aUEI_StoreShort(uint8_t* p, int16_t v);
int32_t aUEI_RetrieveInt(const uint8_t* p);
void aUEI_StoreInt(uint8_t* p, int32_t v);
// Converts count consecutive 32-bit values in place from big-endian to host order.
void aUEI_ModifyIntBuffer(int32_t* buffer, size_t count);

// Multi-packet byte transfers: the last payload byte carries a 7-bit sequence number
// and a continue flag (bit 7).
uint8_t aUEI_getBytesSequence(const aPacket* packet);
bool aUEI_getBytesContinue(const aPacket* packet);
// A full chunk of a byte transfer (27 or 28 payload bytes).
bool aUEI_getBytesFullPacket(const aPacket* packet);

// Commands whose payload is not a UEI exchange (link control, system traffic).
bool aUEI_isNotUEIPayload(const aPacket* packet);
bool aUEI_isUEIPayload(const aPacket* packet);
// A streamed UEI value pushed by the module.
bool aUEI_isStreamPacket(const aPacket* packet);
