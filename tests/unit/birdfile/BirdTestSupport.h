/*
 * Builds BIRD test files in memory. Record frames one block, AddressedData and Info give block
 * contents, Body adds the block count and the trailing checksum, and Wrap compresses the body with
 * zlib behind a six-byte header. Tests compose Wrap(Body({Record(...)})) and save it with
 * WriteAll, or let MakeBird produce a file with the Python maker.
 */
#pragma once
// Temporary folders, the firmware-file maker and hand-built bodies for the BIRD file tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <zlib.h>

#include "display/Log.h"
#include "tests/unit/support/TestFiles.h"

namespace birdtest {

using testsupport::LogCapture;
using testsupport::TempDir;

using Bytes = std::vector<uint8_t>;

inline Bytes ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty vector.
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void WriteAll(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Runs tests/sim/birdmaker.py; `args` follow the output path.
inline bool MakeBird(const std::string& out, const std::string& args) {
    // The output path is single-quoted, but `args` is not, so it splits into separate words;
    // timeout stops a stuck maker after 60 seconds.
    std::string command = "timeout 60 python3 '" SOURCE_DIR "/tests/sim/birdmaker.py' '" + out + "' " + args;
    return std::system(command.c_str()) == 0;
}

inline void PutBE32(Bytes& b, uint32_t v) {
    // Most significant byte first: 0x12345678 appends 12 34 56 78.
    for (int shift = 24; shift >= 0; shift -= 8)
        b.push_back(static_cast<uint8_t>(v >> shift));
}

// Little-endian read: p[0] is the lowest byte.
inline uint32_t LE32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// One block record: type/flags byte, big-endian length, data.
inline Bytes Record(uint8_t type, const Bytes& data, uint8_t flags = 0) {
    // The type goes in the low five bits and the flags above them, so type 1 with flags 6 gives
    // 0xC1.
    Bytes r{static_cast<uint8_t>(type | flags << 5)};
    PutBE32(r, static_cast<uint32_t>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// The big-endian load address comes first, which is why a firmware block's length is its image
// size plus 4.
inline Bytes AddressedData(uint32_t address, const Bytes& image) {
    Bytes d;
    PutBE32(d, address);
    d.insert(d.end(), image.begin(), image.end());
    return d;
}

// Four 16-byte fields, each cut to 16 characters or padded with spaces, 64 bytes in all.
inline Bytes Info(const std::string& build, const std::string& version, const std::string& serial,
                  const std::string& model) {
    Bytes d;
    for (const std::string* f : {&build, &version, &serial, &model}) {
        std::string field = f->substr(0, 16);
        field.resize(16, ' ');
        d.insert(d.end(), field.begin(), field.end());
    }
    return d;
}

// Count, records, checksum; `count` < 0 means the true number.
inline Bytes Body(const std::vector<Bytes>& records, long count = -1, const Bytes& trailing = {}) {
    Bytes b;
    // An explicit count lets a test claim more blocks than it actually holds.
    PutBE32(b, count < 0 ? static_cast<uint32_t>(records.size()) : static_cast<uint32_t>(count));
    for (const Bytes& r : records)
        b.insert(b.end(), r.begin(), r.end());
    // The checksum is always this same constant, which BirdFile reports back through Checksum().
    PutBE32(b, 0x600DF00D);
    b.insert(b.end(), trailing.begin(), trailing.end());
    return b;
}

// The default header is the signature plus format bytes 1 and 1; compression level 9 shrinks
// repetitive bodies as far as zlib can.
inline Bytes Wrap(const Bytes& body, const Bytes& header = {'b', 'i', 'r', 'd', 1, 1}) {
    uLongf size = compressBound(body.size());
    Bytes z(size);
    compress2(z.data(), &size, body.data(), body.size(), 9);
    z.resize(size);
    Bytes file = header;
    file.insert(file.end(), z.begin(), z.end());
    return file;
}

} // namespace birdtest
