#pragma once

#include <cstddef>
#include <cstdint>

// Multi-byte values in wire and file buffers: big-endian (module packets, UEI values, BIRD
// headers, boot ROM commands) or little-endian (ARM images, boot ROM replies, discovery
// replies). The caller has checked that the bytes are there.

inline uint16_t aByteOrder_GetBE16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }

inline uint32_t aByteOrder_GetBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline uint32_t aByteOrder_GetLE32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first n (at most four) bytes as one big-endian value.
inline uint32_t aByteOrder_GetBE(const uint8_t* p, size_t n) {
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

inline void aByteOrder_PutBE16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

inline void aByteOrder_PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

inline void aByteOrder_PutLE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
