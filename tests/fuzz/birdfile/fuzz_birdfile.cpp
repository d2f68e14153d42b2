// Feeds arbitrary files to the BIRD loader, then runs every query and patch on what loaded.
// A custom mutator also mutates the inflated body of "bird" inputs, so the block parser sees
// structured damage instead of only broken zlib streams.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "birdfile/BirdFile.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

const std::string& scratchPath() {
    static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                    "/fuzz_birdfile." + std::to_string(getpid()) + ".bird";
    return path;
}

void exercise(BirdFile& bird) {
    bird.GetBuild();
    bird.GetVersion();
    bird.GetSerialNumber();
    bird.ValidateModel("Quadrelle");
    bird.ValidateSerialNumber(0x40F5849A);
    for (int t = 0; t < 8; ++t)
        bird.FindBlocks(static_cast<BirdFile::BLOCK_TYPE>(t));
    bird.ReplaceSerialNumber(0x1234ABCD);
    bird.ReplaceVectorChecksum();
    const uint32_t key[4] = {1, 2, 3, 4};
    bird.DecodeFirmwareBlocks(key);
    const uint8_t pattern[] = {'Q', 'L', 'F', 'W'};
    bird.ValidateData(pattern, sizeof pattern);
    for (const BirdBlock& b : bird.Blocks()) {
        // Touch both ends so the sanitizer sees any record that reaches outside the body.
        if (b.length) {
            volatile uint8_t first = b.data[0], last = b.data[b.length - 1];
            (void)first;
            (void)last;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratchPath();
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    BirdFile::VerifyFile(path.c_str());
    BirdFile bird;
    {
        // Load through a moved object, as the store does, so the move keeps the blocks valid.
        try {
            BirdFile loaded(path.c_str());
            bird = std::move(loaded);
        } catch (const std::exception&) {
        }
    }
    exercise(bird);
    return 0;
}

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    if (size > 6 && maxSize > 6 && memcmp(data, "bird", 4) == 0 && (seed & 1)) {
        static std::vector<uint8_t> body(1 << 16), packed;
        uLongf n = body.size();
        if (uncompress(body.data(), &n, data + 6, size - 6) == Z_OK) {
            size_t m = LLVMFuzzerMutate(body.data(), n, body.size());
            uLongf room = compressBound(m);
            packed.resize(room);
            if (compress2(packed.data(), &room, body.data(), m, 6) == Z_OK && 6 + room <= maxSize) {
                memcpy(data + 6, packed.data(), room);
                return 6 + room;
            }
        }
    }
    return LLVMFuzzerMutate(data, size, maxSize);
}
