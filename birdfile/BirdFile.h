#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class UpdaterDisplayInterface;

#define BIRD_FILE_SIGNATURE "bird"
#define BIRD_FILE_VERSION 0x0101
#define BIRD_FILE_TYPE_MASK 0x1F
#define BIRD_FILE_FLAG_MASK 0xE0

// One block record of a loaded file. `data` points into the owning BirdFile's body.
struct BirdBlock {
    uint8_t type = 0;
    uint8_t flags = 0;
    uint32_t length = 0;
    uint32_t address = 0;
    const uint8_t* data = nullptr;
};

// A firmware image file: loader and firmware blocks, serial-number offsets and the build record.
class BirdFile {
  public:
    enum BLOCK_TYPE : uint8_t {
        LOADER = 0,
        FIRMWARE = 1,
        SERIAL_OFFSETS = 2,
        INFO = 4,
        LOADER_START = 5,
    };

    // Largest inflated body accepted. Module flash is a few MiB, so this leaves room for any
    // image a module can hold while bounding the memory a hostile stream can make us commit
    // (and it keeps the body size well inside 32 bits).
    static constexpr uint32_t kMaxBodySize = 64u << 20;
    // Longest compressed body that could still inflate within kMaxBodySize.
    static uint64_t MaxCompressedSize();

    BirdFile() = default;
    // Throws std::runtime_error("Failed to load bird data") when the file does not load.
    explicit BirdFile(const char* path);
    BirdFile(BirdFile&& other) noexcept;
    BirdFile& operator=(BirdFile&& other) noexcept;
    BirdFile(const BirdFile&) = delete;
    BirdFile& operator=(const BirdFile&) = delete;

    // Header test only: "bird" and two non-zero format-version bytes.
    static bool VerifyFile(const char* path);

    bool Load();
    // Loads a whole file image held in memory (a download before it is stored); the path
    // is only used in the debug log.
    bool LoadBytes(const uint8_t* bytes, uint64_t size);
    // Why the loaded file must not be sent to a module (no firmware bytes, serial-number
    // offsets outside the image), or null when nothing stands against it.
    const char* Unsendable() const;
    // Whether every non-zero serial-number offset lies whole inside one firmware image.
    bool SerialOffsetsInImage() const;
    bool DecompressData(const uint8_t* data, uint64_t len);
    bool ScanBlocks(const uint8_t* body, uint32_t size);
    bool FindSerialNumberOffsets();

    std::vector<BirdBlock> FindBlocks(BLOCK_TYPE type) const;
    uint32_t GetBuild() const;
    std::string GetVersion() const;
    uint32_t GetSerialNumber() const;
    bool ValidateModel(const char* model) const;
    // Every block of that type in hexadecimal and as text, 50 bytes a row, as information lines.
    bool DumpBlocks(BLOCK_TYPE type, UpdaterDisplayInterface& display) const;

    // In-memory patching of the firmware blocks; the file on disk is never rewritten.
    bool ReplaceSerialNumber(uint32_t sn);
    bool ValidateSerialNumber(uint32_t sn) const;
    bool ReplaceVectorChecksum();
    bool DecodeFirmwareBlocks(const uint32_t* key);
    bool ValidateData(const uint8_t* pattern, uint32_t n) const;

    const std::string& Path() const { return path_; }
    uint32_t Signature() const { return signature_; }
    uint32_t Version() const { return version_; }
    uint32_t Checksum() const { return checksum_; }
    uint32_t BlockCount() const { return blockCount_; }
    const std::vector<BirdBlock>& Blocks() const { return blocks_; }
    bool HasSerialRecord() const { return hasSerialRecord_; }
    uint32_t SerialNumberOffset() const { return serialNumberOffset_; }
    uint32_t DescriptorOffset() const { return descriptorOffset_; }
    const uint8_t* Data() const { return data_.get(); }
    uint32_t DataSize() const { return dataSize_; }

  private:
    const BirdBlock* firstBlock(BLOCK_TYPE type) const;
    // Field `index` (0-3) of the first INFO block, cut to what the block really holds.
    std::string infoField(unsigned index, size_t width) const;
    // Blocks point into the body this object owns, which the patching may change.
    static uint8_t* writable(const BirdBlock& block) { return const_cast<uint8_t*>(block.data); }

    std::string path_;
    uint32_t signature_ = 0;
    uint32_t version_ = 0;
    uint32_t checksum_ = 0;
    uint32_t blockCount_ = 0;
    std::vector<BirdBlock> blocks_;
    bool hasSerialRecord_ = false;
    uint32_t serialNumberOffset_ = 0;
    uint32_t descriptorOffset_ = 0;
    std::unique_ptr<uint8_t[]> data_;
    uint32_t dataSize_ = 0;
    // Set by ScanBlocks when the records do not tile the body up to its checksum; such a
    // file is refused.
    bool damaged_ = false;
};
