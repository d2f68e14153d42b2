#pragma once

#include <cstddef>

// Standard base64 (RFC 4648: "+", "/", "=" fill at the end only).
//
// Returns a new buffer, released with free(), holding the bytes and a zero byte after them,
// with their count in *outLength. Null when the length is not a multiple of 4 or the text
// holds any character outside the alphabet (a damaged reply is never taken as data).
unsigned char* base64_decode(const char* text, size_t length, size_t* outLength);

// The matching encoder: "="-filled to a multiple of 4 characters, zero-terminated; free() it.
char* base64_encode(const char* data, size_t length, size_t* outLength);
