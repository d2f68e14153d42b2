/*
 * Loads a compressed firmware file and splits its body into typed block records. A file is a
 * 6-byte header, a big-endian signature and a 16-bit version, followed by one zlib stream; Load
 * reads the whole file, checks its size against the cap and hands the bytes to LoadBytes.
 * LoadBytes inflates the stream into data_, ScanBlocks cuts that body into records and
 * FindSerialNumberOffsets reads the offsets record. Each BirdBlock's data points into data_, so
 * the records stay usable only as long as that buffer does. The getters for build, version, serial
 * number and model read the four 16-byte text fields of the first INFO record.
 */
#include "birdfile/BirdFile.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sys/stat.h>
#include <zlib.h>

#include "aByteOrder.h"
#include "aFile.h"
#include "display/Log.h"
#include "display/UpdaterDisplayInterface.h"

namespace {

// The header is the 4-byte signature followed by the 2-byte format version, both big-endian.
constexpr size_t kHeaderSize = 6;
// A record header is one byte, type in the low five bits and flags in the top three, followed by a
// big-endian 32-bit length of the data after it.
constexpr uint32_t kRecordHeaderSize = 5;
constexpr uint32_t kAddressSize = 4;
constexpr uint32_t kChecksumSize = 4;
// An INFO record holds four 16-byte text fields, read by index 0 to 3 through infoField.
constexpr uint32_t kInfoFieldSize = 16;
// A SERIAL_OFFSETS record holds two big-endian 32-bit offsets: serial number, then descriptor.
constexpr uint32_t kSerialOffsetsSize = 8;
// First guess at the inflated size; bodies that compress better (long runs of erased-flash
// padding) grow the buffer from there.
constexpr uint64_t kInflateRatio = 8;
constexpr int kDumpLineBytes = 50;

// Only a regular file is opened: a pipe or a device in its place could hold the reading up
// for ever. What cannot be looked at is left to the open to report.
bool sRegularFile(const char* name) {
    struct stat st;
    // A null name or a failed stat also returns true, so only a path that stat shows to be
    // something other than a regular file is refused here.
    if (!name || stat(name, &st) != 0 || S_ISREG(st.st_mode)) return true;
    Log::log(DEBUG_BirdFile, "BIRDFILE: Error - not a regular file: '%s'\n", name);
    return false;
}

// Closes the file on every return path of Load, including the early ones after the open.
struct FileCloser {
    aFile* file;
    ~FileCloser() {
        if (file) aFile_Close(&file);
    }
};

} // namespace

BirdFile::BirdFile(const char* name) : path_(name ? name : "") {
    if (!Load()) throw std::runtime_error("Failed to load bird data");
}

// Moving the unique_ptr keeps the same heap body, so the moved BirdBlock pointers still point into
// the buffer the new object owns.
BirdFile::BirdFile(BirdFile&& other) noexcept = default;
BirdFile& BirdFile::operator=(BirdFile&& other) noexcept = default;

// Reads only the six header bytes and inflates nothing, so a file that passes can still fail Load.
bool BirdFile::VerifyFile(const char* name) {
    if (!sRegularFile(name)) return false;
    aFile* file = aFile_Open(name, aFileModeRead);
    if (!file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name ? name : "");
        return false;
    }
    uint8_t header[kHeaderSize];
    size_t got = 0;
    aFile_Read(file, header, sizeof header, &got);
    aFile_Close(&file);
    return got == sizeof header && memcmp(header, BIRD_FILE_SIGNATURE, 4) == 0 && header[4] != 0 &&
           header[5] != 0;
}

bool BirdFile::Load() {
    const char* name = path_.c_str();
    Log::log(DEBUG_BirdFile, "BIRDFILE: Loading File [%s]\n", name);
    if (!aFile_Exists(name)) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: BIRD file not found [%s]\n", name);
        return false;
    }
    if (!sRegularFile(name)) return false;
    FileCloser file{aFile_Open(name, aFileModeRead)};
    if (!file.file) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - cannot open bird file: '%s'\n", name);
        return false;
    }
    uint64_t size = 0;
    aErr err = aFile_GetSize(file.file, &size);
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) getting bird file size from %s\n",
                 static_cast<int>(err), name);
        return false;
    }
    // No stream this long can inflate to a body within the cap, so it is not read at all.
    if (size > kHeaderSize + MaxCompressedSize()) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird file %s is too large (%llu bytes)\n", name,
                 static_cast<unsigned long long>(size));
        return false;
    }

    bool result = false;
    // An empty file gets a one-byte buffer and no read; LoadBytes then refuses it as shorter than
    // the header.
    std::unique_ptr<uint8_t[]> raw(new uint8_t[size ? size : 1]);
    size_t got = 0;
    err = size ? aFile_Read(file.file, raw.get(), size, &got) : aErrNone;
    if (err != aErrNone) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) reading %s\n", static_cast<int>(err), name);
    } else if (got < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error reading %s read %zu bytes of %zu byte file\n", name, got,
                 static_cast<size_t>(size));
    } else {
        result = LoadBytes(raw.get(), size);
    }
    return result;
}

bool BirdFile::LoadBytes(const uint8_t* bytes, uint64_t size) {
    const char* name = path_.c_str();
    if (!bytes && size) return false;
    // Signature and version are only recorded when there is at least one body byte after the
    // header.
    if (size > kHeaderSize) {
        signature_ = aByteOrder_GetBE32(bytes);
        version_ = aByteOrder_GetBE16(bytes + 4);
    }
    if (size < kHeaderSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s holds %zu bytes, too short for a bird file\n", name,
                 static_cast<size_t>(size));
        return false;
    }
    // The zlib stream starts straight after the 6-byte header.
    if (!DecompressData(bytes + kHeaderSize, size - kHeaderSize)) return false;
    ScanBlocks(data_.get(), dataSize_);
    FindSerialNumberOffsets();
    // Records that do not tile the body up to its checksum mean the file was cut or damaged:
    // sending what is left of it to a module would leave it with half an image, or with
    // bytes that were never part of one.
    if (damaged_) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - %s is damaged, refusing it\n", name);
        // Cleared so that a refused file exposes no records through Blocks or FindBlocks.
        blocks_.clear();
        blockCount_ = 0;
        return false;
    }
    hasSerialRecord_ = firstBlock(SERIAL_OFFSETS) != nullptr;
    return true;
}

const char* BirdFile::Unsendable() const {
    uint64_t firmwareBytes = 0;
    // Each FIRMWARE record counts its length less the 4-byte load address; two records of length 4
    // give 0 and the file is refused.
    for (const BirdBlock& block : blocks_)
        if (block.type == FIRMWARE) firmwareBytes += block.length - kAddressSize;
    // Load addresses alone would start the loader and leave the module with no image to run.
    if (firmwareBytes == 0) return "it holds no firmware";
    if (hasSerialRecord_ && !SerialOffsetsInImage()) return "its serial number offsets lie outside the firmware image";
    return nullptr;
}

uint64_t BirdFile::MaxCompressedSize() {
    return compressBound(kMaxBodySize);
}

bool BirdFile::DecompressData(const uint8_t* compressed, uint64_t len) {
    data_.reset();
    dataSize_ = 0;
    if (!compressed && len) return false;
    // Checked before inflateInit; it also keeps len within zlib's uInt, so the cast to avail_in
    // below does not cut it.
    if (len > MaxCompressedSize()) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", Z_BUF_ERROR);
        return false;
    }
    z_stream zs{};
    int z = inflateInit(&zs);
    if (z != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        return false;
    }
    zs.next_in = const_cast<Bytef*>(compressed);
    zs.avail_in = static_cast<uInt>(len);
    // Not value-initialised: zlib writes every byte that counts, and touching the whole
    // capacity first would cost as much as the inflate itself.
    // One byte past the cap, so that a body of exactly the cap still reaches its end mark
    // and one byte more is seen for what it is.
    const uint64_t limit = uint64_t{kMaxBodySize} + 1;
    // Starting capacity is eight times the stream, at least 64 bytes, at most the limit: a
    // 1000-byte stream starts with 8000 bytes, a 4-byte one with 64.
    uint64_t capacity = std::min<uint64_t>(std::max<uint64_t>(len * kInflateRatio, 64), limit);
    std::unique_ptr<uint8_t[]> body(new uint8_t[capacity]);
    uint64_t produced = 0;
    for (;;) {
        zs.next_out = body.get() + produced;
        zs.avail_out = static_cast<uInt>(capacity - produced);
        z = inflate(&zs, Z_NO_FLUSH);
        // zlib advances next_out itself, so the total written is read back from what is left of
        // the buffer.
        produced = capacity - zs.avail_out;
        if (z == Z_STREAM_END) {
            // With the limit one byte past the cap, a stream that ends having filled all of it is
            // one byte over and is refused.
            z = produced > kMaxBodySize ? Z_BUF_ERROR : Z_OK;
            break;
        }
        // No dictionary is ever supplied, so a stream that asks for one cannot be inflated here.
        if (z == Z_NEED_DICT) z = Z_DATA_ERROR;
        // Z_BUF_ERROR only means no progress was possible for now; whether that is because the
        // output is full is decided below.
        if (z != Z_OK && z != Z_BUF_ERROR) break;
        if (zs.avail_out != 0) {
            // Room was left and the stream did not end: the input ran out before its end.
            z = Z_DATA_ERROR;
            break;
        }
        // The buffer is full at the limit and the stream has not ended, so the body is larger than
        // the cap.
        if (capacity == limit) {
            z = Z_BUF_ERROR;
            break;
        }
        // Doubles up to the limit, 8000 then 16000 and so on, copying only the bytes produced so
        // far.
        uint64_t grown = std::min<uint64_t>(capacity * 2, limit);
        std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);
        memcpy(larger.get(), body.get(), produced);
        body = std::move(larger);
        capacity = grown;
    }
    inflateEnd(&zs);
    if (z != Z_OK) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error (%d) decompressing bird file.\n", z);
        return false;
    }
    data_ = std::move(body);
    // On success produced is at most kMaxBodySize, so it fits 32 bits.
    dataSize_ = static_cast<uint32_t>(produced);
    return true;
}

bool BirdFile::ScanBlocks(const uint8_t* body, uint32_t size) {
    blockCount_ = 0;
    blocks_.clear();
    damaged_ = false;
    // The body begins with a big-endian 32-bit count of records.
    if (!body || size < 4) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - bird data of %u bytes holds no block count\n", size);
        damaged_ = true;
        return false;
    }
    bool result = true;
    const uint32_t reported = aByteOrder_GetBE32(body);
    Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File reports %d blocks\n", static_cast<int>(reported));
    Log::log(DEBUG_BirdFile, "BIRDFILE: Bird file objects:\n");
    Log::log(DEBUG_BirdFile, "BIRDFILE: \t\tType Flags Length\n");
    // Every record takes at least its header, so the body bounds the count whatever it claims.
    blocks_.reserve(std::min<uint32_t>(reported, size / kRecordHeaderSize));

    uint32_t pos = 4;
    // Records are read while more than 4 bytes remain, the last 4 being the checksum. For a
    // 23-byte body with one 10-byte record: pos goes from 4 to 19, 4 bytes remain, the loop stops
    // and the checksum is read at 19. The condition also guarantees the 5 header bytes exist, so
    // room below cannot wrap.
    while (size - pos > 4) {
        const uint8_t* record = body + pos;
        BirdBlock block;
        block.type = record[0] & BIRD_FILE_TYPE_MASK;
        block.flags = (record[0] & BIRD_FILE_FLAG_MASK) >> 5;
        block.length = aByteOrder_GetBE32(record + 1);
        block.data = record + kRecordHeaderSize;
        const uint32_t room = size - pos - kRecordHeaderSize;
        if (block.length > room) {
            Log::log(DEBUG_BirdFile,
                     "BIRDFILE: Error - block %u (type %02X) claims %u bytes, only %u left in the data\n",
                     blockCount_, block.type, block.length, room);
            damaged_ = true;
            return false;
        }
        // LOADER and FIRMWARE records begin with their big-endian load address, which is counted
        // in length.
        if (block.type == LOADER || block.type == FIRMWARE) {
            if (block.length < kAddressSize) {
                Log::log(DEBUG_BirdFile,
                         "BIRDFILE: Error - block %u (type %02X) of %u bytes has no load address\n",
                         blockCount_, block.type, block.length);
                damaged_ = true;
                return false;
            }
            block.address = aByteOrder_GetBE32(block.data);
        }
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t %02X   %02X   %d\n", block.type, block.flags,
                 static_cast<int>(block.length));
        if (block.type == INFO) {
            for (uint32_t f = 0; f < 4; ++f) {
                // The zero-filled copy always ends in a NUL, and fields past a short record log as
                // empty.
                char text[kInfoFieldSize + 1] = {};
                uint32_t at = f * kInfoFieldSize;
                if (at < block.length)
                    memcpy(text, block.data + at, std::min(kInfoFieldSize, block.length - at));
                Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t \t[%16.16s]\n", text);
            }
        }
        pos += kRecordHeaderSize + block.length;
        ++blockCount_;
        blocks_.push_back(block);
    }

    if (size - pos >= kChecksumSize) {
        checksum_ = aByteOrder_GetBE32(body + pos);
        pos += kChecksumSize;
        Log::log(DEBUG_BirdFile, "BIRDFILE:\t\t File checksum %08X\n", checksum_);
    } else {
        // The last record ran into the checksum.
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - no room for the file checksum (%u bytes remaining)\n",
                 size - pos);
        damaged_ = true;
        result = false;
    }
    if (pos < size) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in data size. (%d bytes remaining)\n",
                 static_cast<int>(size - pos));
        damaged_ = true;
        result = false;
    }
    // A count that differs from the header makes the result false but does not set damaged_, so
    // LoadBytes still accepts such a file.
    if (blockCount_ != reported) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Block parsing mismatch in number of blocks. (%d != %d)\n",
                 static_cast<int>(blockCount_), static_cast<int>(reported));
        result = false;
    }
    return result;
}

bool BirdFile::FindSerialNumberOffsets() {
    // Only the first SERIAL_OFFSETS record is used; a short one leaves both offsets as they were.
    const BirdBlock* block = blocks_.empty() ? nullptr : firstBlock(SERIAL_OFFSETS);
    if (!block) return false;
    if (block->length < kSerialOffsetsSize) {
        Log::log(DEBUG_BirdFile, "BIRDFILE: Error - serial offsets block holds %u bytes, %u needed\n",
                 block->length, kSerialOffsetsSize);
        return false;
    }
    serialNumberOffset_ = aByteOrder_GetBE32(block->data);
    descriptorOffset_ = aByteOrder_GetBE32(block->data + 4);
    Log::log(DEBUG_BirdFile, "BIRDFILE: Offsets: Serial number: %d, Descriptor: %d\n",
             static_cast<int>(serialNumberOffset_), static_cast<int>(descriptorOffset_));
    return true;
}

const BirdBlock* BirdFile::firstBlock(BLOCK_TYPE type) const {
    for (const BirdBlock& block : blocks_)
        if (block.type == type) return &block;
    return nullptr;
}

std::vector<BirdBlock> BirdFile::FindBlocks(BLOCK_TYPE type) const {
    std::vector<BirdBlock> found;
    for (const BirdBlock& block : blocks_)
        if (block.type == type) found.push_back(block);
    return found;
}

// Field index starts at index times 16 and is cut to the record's end: index 2 of a 36-byte record
// with width 8 yields 4 bytes.
std::string BirdFile::infoField(unsigned index, size_t width) const {
    const BirdBlock* info = firstBlock(INFO);
    const uint32_t at = index * kInfoFieldSize;
    if (!info || at >= info->length) return std::string();
    size_t n = std::min<size_t>(width, info->length - at);
    const char* text = reinterpret_cast<const char*>(info->data + at);
    // The fields are C text to their writer: a NUL ends them.
    return std::string(text, strnlen(text, n));
}

uint32_t BirdFile::GetBuild() const {
    // Width 15 leaves out the field's last byte. Leading whitespace is skipped and decimal digits
    // are read up to the first other character, so "  1234abc" gives 1234.
    std::string text = infoField(0, kInfoFieldSize - 1);
    size_t i = 0;
    while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
        ++i;
    uint64_t value = 0;
    for (; i < text.size() && isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = value * 10 + (text[i] - '0');
    return static_cast<uint32_t>(value);
}

std::string BirdFile::GetVersion() const {
    std::string text = infoField(1, kInfoFieldSize - 1);
    // Everything before the first space: "1.2.3 beta" gives "1.2.3", and a field with no space is
    // returned whole.
    return text.substr(0, text.find(' '));
}

uint32_t BirdFile::GetSerialNumber() const {
    // Up to 8 characters, read as hexadecimal up to the first non-hex one: "00A1F3zz" gives
    // 0xA1F3, and an empty field gives 0.
    std::string text = infoField(2, 8);
    uint32_t value = 0;
    for (char c : text) {
        if (!isxdigit(static_cast<unsigned char>(c))) break;
        int digit = isdigit(static_cast<unsigned char>(c))
                        ? c - '0'
                        : toupper(static_cast<unsigned char>(c)) - 'A' + 10;
        value = value << 4 | static_cast<uint32_t>(digit);
    }
    return value;
}

bool BirdFile::ValidateModel(const char* model) const {
    if (!firstBlock(INFO)) return false;
    // Trailing spaces are trimmed and the field is then compared over the length of model only, so
    // a field "ABC-12" matches "ABC", and an empty or null model matches any file with an INFO
    // record.
    std::string field = infoField(3, kInfoFieldSize);
    while (!field.empty() && field.back() == ' ')
        field.pop_back();
    const char* wanted = model ? model : "";
    if (strncmp(field.c_str(), wanted, strlen(wanted)) != 0) return false;
    Log::log(DEBUG_BirdFile, "Model matches model number ([%s] == [%s])\n", field.c_str(), wanted);
    return true;
}

bool BirdFile::DumpBlocks(BLOCK_TYPE type, UpdaterDisplayInterface& display) const {
    std::string dump = "BIRDFILE: BLOCK DUMP [" + path_ + "]\n";
    std::string text;
    char cell[16];
    for (const BirdBlock& block : blocks_) {
        if (block.type != type) continue;
        for (uint32_t i = 0; i < block.length; ++i) {
            // Each 50th byte opens a new row with its offset, after appending the previous row's
            // text column; the first row therefore follows a blank line.
            if (i % kDumpLineBytes == 0) {
                snprintf(cell, sizeof cell, "%06u: ", i);
                dump += " " + text + "\r\n" + cell;
                text.clear();
            }
            uint8_t byte = block.data[i];
            // Bytes that are not printable show as a space in the text column.
            text.push_back(isprint(byte) ? static_cast<char>(byte) : ' ');
            snprintf(cell, sizeof cell, "%02X ", byte);
            dump += cell;
        }
        dump += " " + text + "\n";
        text.clear();
    }
    dump += "\n";
    // Line by line as the display shows lines; handed over whole, since message() would
    // replace the carriage returns the layout relies on.
    if (display.muted()) return true;
    size_t start = 0;
    // The dump always ends in a newline, so no text is left after the last line handed to the
    // display.
    for (size_t end = dump.find('\n'); end != std::string::npos; end = dump.find('\n', start)) {
        display.info_message(dump.substr(start, end - start).c_str());
        start = end + 1;
    }
    return true;
}
