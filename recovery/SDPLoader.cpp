// Serial download protocol: 16-byte big-endian command frames, the image in data frames of
// up to 1024 bytes, and a security-mode word plus one 32-bit value as the reply.
#include "recovery/SDPLoader.h"

#include <algorithm>

#include "aByteOrder.h"
#include "display/Log.h"

namespace {

// _isConnectionAlive sends up to this many status frames, and each one waits kReplyWindowMS for a
// reply, so a silent device costs about five reply windows before SDP_NO_ACK.
constexpr unsigned kStatusAttempts = 5;
constexpr unsigned kReplyWindowMS = 100;
// getDataFromBuffer reads every reply value at this offset, which is the start of the reply.
constexpr unsigned int kValueOffset = 0;

} // namespace

// SDPLoader owns the transport it accepted in setLoader and deletes it here.
SDPLoader::~SDPLoader() {
    delete loader_;
}

// A transport is accepted only once. On a null argument or a second call it returns false, keeps
// the current transport and does not take ownership of the rejected one.
bool SDPLoader::setLoader(SDPLoader_Interface* loader) {
    if (loader == nullptr || loader_ != nullptr) return false;
    loader_ = loader;
    return true;
}

// Without a transport it returns SDP_NO_TRANSPORT. Otherwise it maps the transport's own init
// result to SDP_OK or SDP_OPEN_FAILED.
uint8_t SDPLoader::init() {
    if (loader_ == nullptr) return SDP_NO_TRANSPORT;
    return loader_->init() ? SDP_OK : SDP_OPEN_FAILED;
}

void SDPLoader::_printBuffer(const std::vector<uint8_t>& buffer) {
    // The check up front skips formatting every byte when the debug channel is off.
    if (!Log::IsActive(DEBUG_iMXSerial)) return;
    for (uint8_t byte : buffer)
        Log::log(DEBUG_iMXSerial, "%X ", byte);
    Log::log(DEBUG_iMXSerial, "\n");
}

// ------------------------------------------------------------------------- frames

void SDPLoader::_fillCommand(std::vector<uint8_t>& frame) {
    // Short frames are zero-padded up to COMMAND_FRAME_SIZE, and longer frames are left as they
    // are.
    if (frame.size() < COMMAND_FRAME_SIZE) frame.resize(COMMAND_FRAME_SIZE, 0);
}

// Byte 0 holds the report id, bytes 1-2 the type, 3-6 the address, 7 the format and 8-11 the
// count, all big-endian. For example, address 0x20000000 puts 20 00 00 00 into bytes 3..6.
void SDPLoader::_createCommand(std::vector<uint8_t>& frame, uint16_t type, uint32_t address, uint8_t format,
                               uint32_t count) {
    // Resetting to one byte first makes the padding zero every time, whatever the frame held
    // before.
    frame.assign(1, REPORT_COMMAND);
    _fillCommand(frame);
    frame[1] = uint8_t(type >> 8);
    frame[2] = uint8_t(type);
    aByteOrder_PutBE32(&frame[3], address);
    frame[7] = format;
    aByteOrder_PutBE32(&frame[8], count);
    // Bytes 12..15 (data) and 16 (reserved) stay 0.
}

void SDPLoader::_createStatusPacket(std::vector<uint8_t>& frame) {
    _createCommand(frame, CMD_ERROR_STATUS, 0, 0, 0);
}

void SDPLoader::_createWriteFilePacket(std::vector<uint8_t>& frame, uint32_t address, uint32_t length) {
    _createCommand(frame, CMD_WRITE_FILE, address, FORMAT_32BIT, length);
}

void SDPLoader::_createJumpPacket(std::vector<uint8_t>& frame, uint32_t address) {
    _createCommand(frame, CMD_JUMP_ADDRESS, address, 0, 0);
}

// A count of 4 with the 32-bit format asks for exactly one register word.
void SDPLoader::_create4ByteReadRegisterPacket(std::vector<uint8_t>& frame, uint32_t address) {
    _createCommand(frame, CMD_READ_REGISTER, address, FORMAT_32BIT, 4);
}

// ------------------------------------------------------------------------- exchanges

bool SDPLoader::_readValue(unsigned int windowMs, unsigned int& value) {
    std::vector<uint8_t> reply;
    long got = loader_->readData(reply, windowMs);
    Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(got));
    _printBuffer(reply);
    // The value is cleared before parsing, and the result is whatever getDataFromBuffer reports.
    value = 0;
    return loader_->getDataFromBuffer(reply, kValueOffset, value);
}

bool SDPLoader::_isConnectionAlive() {
    // Any reply that parses within the window counts as alive, and the value itself is not
    // compared.
    if (loader_ == nullptr) return false;
    std::vector<uint8_t> frame;
    _createStatusPacket(frame);
    for (unsigned attempt = 0; attempt < kStatusAttempts; ++attempt) {
        long written = loader_->writeData(frame);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
        _printBuffer(frame);
        unsigned int value = 0;
        if (written > 0 && _readValue(kReplyWindowMS, value)) return true;
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// The sequence is a status probe, then a write-file command carrying the image size, then data
// frames, then one reply that must equal WRITE_COMPLETE.
uint8_t SDPLoader::writeLoader(std::vector<uint8_t> image, unsigned int address) {
    if (!_isConnectionAlive()) return SDP_NO_ACK;

    std::vector<uint8_t> frame;
    _createWriteFilePacket(frame, address, uint32_t(image.size()));
    long written = loader_->writeData(frame);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(written));
    _printBuffer(frame);

    int total = 0;
    int loop = 0;
    for (size_t offset = 0; offset < image.size(); ++loop) {
        // The ROM says nothing while it receives; anything it sends now reports an error.
        std::vector<uint8_t> early;
        // A zero window only polls for bytes that have already arrived, so a quiet device does not
        // slow the transfer.
        long got = loader_->readData(early, 0);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", ssize_t(got));
        _printBuffer(early);
        if (!early.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return SDP_EARLY_REPLY;
        }
        // If DATA_CHUNK is 1024, a 2500-byte image goes out as chunks of 1024, 1024 and 452.
        const size_t chunk = std::min(DATA_CHUNK, image.size() - offset);
        // Each data frame is the REPORT_DATA byte followed by the chunk, so total also counts one
        // report byte per frame.
        frame.assign(1, REPORT_DATA);
        frame.insert(frame.end(), image.begin() + offset, image.begin() + offset + chunk);
        written = loader_->writeData(frame);
        // The offset advances even when a write fails, so the loop always ends.
        offset += chunk;
        if (written > 0) total += int(written);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 ssize_t(written), total, loop, long(offset), ssize_t(frame.size()));
        // A transport that lost the device would otherwise be fed the rest of the image.
        if (written < 0) break;
    }

    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);
    std::vector<uint8_t> reply;
    loader_->readData(reply, kReplyWindowMS);
    Log::log(DEBUG_iMXSerial, "Data Read: \n");
    _printBuffer(reply);
    unsigned int value = 0;
    // A transfer cut short by the break is still judged only by this reply.
    if (loader_->getDataFromBuffer(reply, kValueOffset, value) && value == WRITE_COMPLETE) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return SDP_OK;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return SDP_NOT_COMPLETE;
}

// Nothing is returned, so a failed jump is visible only in the log.
void SDPLoader::startLoader(unsigned int address) {
    if (loader_ == nullptr) return;
    std::vector<uint8_t> frame;
    _createJumpPacket(frame, address);
    long written = loader_->writeData(frame);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", ssize_t(written));
    _printBuffer(frame);
    // The ROM leaves the protocol when it jumps: what it sends is not examined.
    std::vector<uint8_t> reply;
    loader_->readData(reply, kReplyWindowMS);
}

// The caller must already have a transport, and getFingerprint ensures this through
// _isConnectionAlive.
bool SDPLoader::_readRegister(uint32_t address, unsigned int& value) {
    std::vector<uint8_t> frame;
    _create4ByteReadRegisterPacket(frame, address);
    long written = loader_->writeData(frame);
    Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", size_t(written));
    _printBuffer(frame);
    return written > 0 && _readValue(kReplyWindowMS, value);
}

// Results are OR-ed into fingerprint, so the caller passes 0; low 0x11223344 and high 0xAABBCCDD
// give 0xAABBCCDD11223344. If the second read fails, the low half is already merged.
uint8_t SDPLoader::getFingerprint(uint64_t& fingerprint) {
    if (!_isConnectionAlive()) return SDP_NO_ACK;
    unsigned int low = 0;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG0_OFFSET, low)) return SDP_NO_VALUE;
    fingerprint |= uint64_t(low);
    unsigned int high = 0;
    if (!_readRegister(IMX1050::OCOTP_BASE_ADDRESS + IMX1050::CFG1_OFFSET, high)) return SDP_NO_VALUE;
    fingerprint |= uint64_t(high) << 32;
    return SDP_OK;
}
