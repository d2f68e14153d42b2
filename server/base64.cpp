#include "server/base64.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Any character outside the alphabet sets this bit, which no valid group of four can reach.
constexpr uint32_t BAD = 0x01000000u;

// One table per position in a group of four, each holding the character's six bits already
// shifted into place, so a group decodes with four look-ups and three ORs, and validity is
// checked once for the whole text.
struct DecodeTables {
    std::array<uint32_t, 256> t[4];
};

constexpr DecodeTables _make_tables() {
    DecodeTables d{};
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 256; ++c)
            d.t[p][c] = BAD;
    for (uint32_t v = 0; v < 64; ++v) {
        const unsigned char c = static_cast<unsigned char>(ALPHABET[v]);
        d.t[0][c] = v << 18;
        d.t[1][c] = v << 12;
        d.t[2][c] = v << 6;
        d.t[3][c] = v;
    }
    return d;
}

constexpr DecodeTables TABLES = _make_tables();

inline uint32_t _group(const unsigned char* s) {
    return TABLES.t[0][s[0]] | TABLES.t[1][s[1]] | TABLES.t[2][s[2]] | TABLES.t[3][s[3]];
}

// Writes the group's three bytes and one byte of scratch after them; the caller guarantees room.
inline void _put4(unsigned char* d, uint32_t x) {
    uint32_t word = x << 8;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap32(word);
#endif
    std::memcpy(d, &word, 4);
}

// Two groups at once: six bytes and two of scratch in one store.
inline void _put8(unsigned char* d, uint32_t x1, uint32_t x2) {
    uint64_t word = ((uint64_t(x1) << 24) | (x2 & 0xFFFFFFu)) << 16;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    std::memcpy(d, &word, 8);
}

} // namespace

unsigned char* base64_decode(const char* text, size_t length, size_t* outLength) {
    if (length % 4 != 0 || (text == nullptr && length != 0)) return nullptr;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);

    size_t fill = 0;
    if (length >= 4 && s[length - 1] == '=') fill = (s[length - 2] == '=') ? 2 : 1;
    const size_t groups = length / 4;
    const size_t size = groups * 3 - fill;

    // Spare bytes past the terminator let the loop store whole words; they are overwritten or unused.
    unsigned char* out = static_cast<unsigned char*>(std::malloc(size + 8));
    if (!out) return nullptr;

    const size_t full = fill ? groups - 1 : groups;
    uint32_t seen = 0;
    unsigned char* d = out;
    size_t g = 0;
    for (; g + 2 <= full; g += 2, s += 8, d += 6) {
        const uint32_t x1 = _group(s);
        const uint32_t x2 = _group(s + 4);
        seen |= x1 | x2;
        _put8(d, x1, x2);
    }
    for (; g < full; ++g, s += 4, d += 3) {
        const uint32_t x = _group(s);
        seen |= x;
        _put4(d, x);
    }
    if (fill == 1) {
        const uint32_t x = TABLES.t[0][s[0]] | TABLES.t[1][s[1]] | TABLES.t[2][s[2]];
        seen |= x;
        d[0] = static_cast<unsigned char>(x >> 16);
        d[1] = static_cast<unsigned char>(x >> 8);
    } else if (fill == 2) {
        const uint32_t x = TABLES.t[0][s[0]] | TABLES.t[1][s[1]];
        seen |= x;
        d[0] = static_cast<unsigned char>(x >> 16);
    }
    if (seen & BAD) {
        std::free(out);
        return nullptr;
    }
    out[size] = 0;
    if (outLength) *outLength = size;
    return out;
}

char* base64_encode(const char* data, size_t length, size_t* outLength) {
    if (data == nullptr && length != 0) return nullptr;
    const size_t size = (length + 2) / 3 * 4;
    char* out = static_cast<char*>(std::malloc(size + 1));
    if (!out) return nullptr;
    const unsigned char* s = reinterpret_cast<const unsigned char*>(data);
    char* d = out;
    size_t i = 0;
    for (; i + 3 <= length; i += 3, d += 4) {
        const uint32_t x = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8) | s[i + 2];
        d[0] = ALPHABET[(x >> 18) & 63];
        d[1] = ALPHABET[(x >> 12) & 63];
        d[2] = ALPHABET[(x >> 6) & 63];
        d[3] = ALPHABET[x & 63];
    }
    if (length - i == 1) {
        const uint32_t x = uint32_t(s[i]) << 16;
        d[0] = ALPHABET[(x >> 18) & 63];
        d[1] = ALPHABET[(x >> 12) & 63];
        d[2] = '=';
        d[3] = '=';
    } else if (length - i == 2) {
        const uint32_t x = (uint32_t(s[i]) << 16) | (uint32_t(s[i + 1]) << 8);
        d[0] = ALPHABET[(x >> 18) & 63];
        d[1] = ALPHABET[(x >> 12) & 63];
        d[2] = ALPHABET[(x >> 6) & 63];
        d[3] = '=';
    }
    out[size] = '\0';
    if (outLength) *outLength = size;
    return out;
}
