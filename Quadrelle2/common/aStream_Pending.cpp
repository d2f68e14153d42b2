// Transports still to come; they report aErrUnimplemented so callers link and fail cleanly.
#include "aStream.h"

aErr aStream_CreateUSB(uint32_t, aStream** out) {
    if (out) *out = nullptr;
    return aErrUnimplemented;
}

aErr aStream_CreateSocket(uint32_t, uint16_t, aStream** out) {
    if (out) *out = nullptr;
    return aErrUnimplemented;
}

aErr aStream_CreateSerial(const char*, uint32_t, bool, uint32_t, uint32_t, aStream** out) {
    if (out) *out = nullptr;
    return aErrUnimplemented;
}
