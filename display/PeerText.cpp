#include "display/PeerText.h"

namespace {

bool sContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence at p (at most `left` bytes), 0 when there is none.
size_t sSequence(const unsigned char* p, size_t left) {
    const unsigned char c = p[0];
    size_t n = 0;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c >= 0xE0 && c <= 0xEF) n = 3;
    else if (c >= 0xF0 && c <= 0xF4) n = 4;
    if (n == 0 || n > left) return 0;
    for (size_t i = 1; i < n; ++i)
        if (!sContinuation(p[i])) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF are not well-formed.
    if (c == 0xE0 && p[1] < 0xA0) return 0;
    if (c == 0xED && p[1] > 0x9F) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;
    if (c == 0xF4 && p[1] > 0x8F) return 0;
    return n;
}

} // namespace

size_t ReplaceControlCharacters(char* text, size_t length) {
    if (!text) return 0;
    size_t replaced = 0;
    unsigned char* p = reinterpret_cast<unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) {
                p[i] = '?';
                ++replaced;
            }
            ++i;
            continue;
        }
        size_t n = sSequence(p + i, length - i);
        // U+0080..U+009F: the C1 controls in their UTF-8 form (CSI among them).
        if (n == 2 && c == 0xC2 && p[i + 1] <= 0x9F) n = 0;
        if (n == 0) {
            p[i] = '?';
            ++replaced;
            ++i;
            continue;
        }
        i += n;
    }
    return replaced;
}
