// In-memory changes to the firmware blocks of a loaded file, made just before they are sent.
#include <cstdio>
#include <cstring>

#include "aByteOrder.h"
#include "birdfile/BirdFile.h"
#include "display/Log.h"

namespace {

// Each firmware block's data begins with these 4 address bytes and the image follows them, which
// is why image pointers are writable(block) + 4.
constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kSerialWordSize = 4;
// The serial number as text is eight uppercase hex digits, one in each of the descriptor's eight
// UTF-16LE code units.
constexpr uint32_t kSerialDigits = 8;
// Eight UTF-16LE code units.
constexpr uint32_t kSerialStringSize = 2 * kSerialDigits;
constexpr uint32_t kVectorTableSize = 32;
// Word 7 of the vector table is the slot ReplaceVectorChecksum writes.
constexpr unsigned kVectorChecksumWord = 7;
// The decoding key is four 32-bit words, laid out big-endian as a 16-byte stream.
constexpr unsigned kKeyBytes = 16;

// A block shorter than its address bytes has an empty image, so the size cannot wrap around.
uint32_t _image_size(const BirdBlock& block) {
    return block.length >= kAddressSize ? block.length - kAddressSize : 0;
}

// Whether [address, address + n) lies inside the block's image; 64-bit so nothing wraps.
bool _covers(const BirdBlock& block, uint32_t address, uint32_t n) {
    // Example: a block at 0x1000 with length 0x104 has an image of 0x100 bytes ending at 0x1100. A
    // 4-byte field at 0x10FC fits; one at 0x10FE does not.
    uint64_t start = block.address;
    uint64_t end = start + _image_size(block);
    return start <= address && static_cast<uint64_t>(address) + n <= end;
}

} // namespace

bool BirdFile::SerialOffsetsInImage() const {
    // An offset of 0 means the file has no such field and no block needs to cover it. With neither
    // field there is nothing to patch, and the file is refused.
    bool word = serialNumberOffset_ == 0, text = descriptorOffset_ == 0;
    if (word && text) return false;
    for (const BirdBlock& block : blocks_) {
        if (block.type != FIRMWARE || block.length < kAddressSize) continue;
        word = word || _covers(block, serialNumberOffset_, kSerialWordSize);
        text = text || _covers(block, descriptorOffset_, kSerialStringSize);
    }
    // True only when every field in use fits wholly inside at least one firmware image.
    return word && text;
}

bool BirdFile::ReplaceSerialNumber(uint32_t sn) {
    // An offset that no image covers would leave the module with another module's serial
    // number (or none): such a file is refused before anything is written.
    if (!SerialOffsetsInImage()) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - serial number offsets %08X/%08X lie outside the image\n",
                 serialNumberOffset_, descriptorOffset_);
        return false;
    }
    // Nine bytes hold the eight digits and the terminator; for example, 0x1A2B3C4D gives 1A2B3C4D.
    char digits[kSerialDigits + 1];
    snprintf(digits, sizeof digits, "%08X", sn);
    // Every firmware block that covers a field is patched, so a field inside two overlapping
    // blocks changes in both.
    for (const BirdBlock& block : blocks_) {
        if (block.type != FIRMWARE || block.length < kAddressSize) continue;
        uint8_t* image = writable(block) + kAddressSize;
        if (serialNumberOffset_ != 0 && _covers(block, serialNumberOffset_, kSerialWordSize)) {
            // Offset minus the block's address is the position inside the image; _covers has
            // already checked that it stays within bounds.
            uint8_t* word = image + (serialNumberOffset_ - block.address);
            Log::log(DEBUG_BirdFile, "BIRDFILE: updating serial number from %08X ==> %08X\n",
                     aByteOrder_GetLE32(word), sn);
            aByteOrder_PutLE32(word, sn);
        }
        if (descriptorOffset_ != 0 && _covers(block, descriptorOffset_, kSerialStringSize)) {
            uint8_t* text = image + (descriptorOffset_ - block.address);
            // Only the low byte of each UTF-16LE code unit is written; the high bytes stay as the
            // file has them.
            for (uint32_t i = 0; i < kSerialDigits; ++i)
                text[2 * i] = static_cast<uint8_t>(digits[i]);
        }
    }
    return true;
}

bool BirdFile::ValidateSerialNumber(uint32_t sn) const {
    return GetSerialNumber() == sn;
}

bool BirdFile::ReplaceVectorChecksum() {
    for (const BirdBlock& block : blocks_) {
        // Only a firmware block loaded at address 0 that holds at least the 32-byte table is
        // patched.
        if (block.type != FIRMWARE || block.address != 0 || _image_size(block) < kVectorTableSize) continue;
        uint8_t* image = writable(block) + kAddressSize;
        // Word 5 is reserved by the boot ROM and stays out of the sum.
        uint32_t sum = 0;
        for (unsigned w : {0u, 1u, 2u, 3u, 4u, 6u})
            sum += aByteOrder_GetLE32(image + 4 * w);
        // The negated sum makes words 0 to 4, 6 and 7 add up to zero modulo 2^32. For example, a
        // sum of 0x00000010 gives 0xFFFFFFF0.
        uint32_t vectorChecksum = 0u - sum;
        uint8_t* slot = image + 4 * kVectorChecksumWord;
        Log::log(DEBUG_BirdFile, "BIRDFILE: updating vector checksum from %08X ==> %08X\n",
                 aByteOrder_GetLE32(slot), vectorChecksum);
        aByteOrder_PutLE32(slot, vectorChecksum);
    }
    return true;
}

bool BirdFile::DecodeFirmwareBlocks(const uint32_t* key) {
    if (!key) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no key to decode the firmware with\n");
        return false;
    }
    uint8_t stream[kKeyBytes];
    // Key word i fills stream bytes 4i to 4i+3, most significant byte first.
    for (unsigned i = 0; i < 4; ++i)
        aByteOrder_PutBE32(stream + 4 * i, key[i]);
    for (const BirdBlock& block : blocks_) {
        if (block.type != FIRMWARE || block.length < kAddressSize) continue;
        uint8_t* image = writable(block) + kAddressSize;
        const uint32_t n = _image_size(block);
        // The chain restarts at zero for each block, so each block decodes independently of the
        // others.
        uint8_t chain = 0;
        for (uint32_t i = 0; i < n; ++i) {
            // Each byte is XORed with the key byte at its position modulo 16 and with the previous
            // plain byte. For example, the first byte becomes image[0] ^ stream[0].
            uint8_t plain = image[i] ^ stream[i % kKeyBytes] ^ chain;
            image[i] = plain;
            chain = plain;
        }
    }
    return true;
}

bool BirdFile::ValidateData(const uint8_t* pattern, uint32_t n) const {
    Log::log(DEBUG_BirdFile, "BIRDFILE: looking for data pattern in [%s]\n", path_.c_str());
    bool result = false;
    // A null pattern is accepted only with n == 0, and then every scanned position counts as a
    // match.
    if (pattern || n == 0) {
        for (const BirdBlock& block : blocks_) {
            if (block.type != FIRMWARE) continue;
            // Signed 64-bit arithmetic means a pattern longer than the block gives a negative
            // bound and no comparisons, instead of a huge unsigned one.
            const int64_t last = static_cast<int64_t>(block.length) - static_cast<int64_t>(n);
            // The scan runs over block.data from its first byte, address bytes included, and logs
            // each matching position.
            for (int64_t i = 0; i < last; ++i) {
                if (n == 0 || memcmp(block.data + i, pattern, n) == 0) {
                    Log::log(DEBUG_BirdFile, "Found data at %d\n", static_cast<int>(i));
                    result = true;
                }
            }
        }
    }
    Log::log(DEBUG_BirdFile, "\n");
    return result;
}
