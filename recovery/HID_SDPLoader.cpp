// SDP over USB HID through hidapi (hidraw backend).
#include "recovery/HID_SDPLoader.h"

#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "aByteOrder.h"
#include "display/AccessHint.h"
#include "display/Log.h"

namespace {
// A ROM that keeps sending must not hold a read open for ever: the longest reply is two
// reports, so a few more than that is already a misbehaving device.
constexpr unsigned kMaxReportsPerRead = 8;

// hidapi says only that the open failed. When the ROM is on the bus but its node refuses this
// user, that is worth a hint: the node is tried once more here to learn the reason.
void sNoteDeniedNodes(unsigned short vid, unsigned short pid) {
    hid_device_info* devices = hid_enumerate(vid, pid);
    for (hid_device_info* d = devices; d != nullptr; d = d->next) {
        if (d->path == nullptr) continue;
        int fd = open(d->path, O_RDWR | O_CLOEXEC);
        if (fd >= 0) {
            close(fd);
            continue;
        }
        if (errno == EACCES || errno == EPERM) {
            char ids[16];
            snprintf(ids, sizeof ids, " (%04x:%04x)", vid, pid);
            AccessHint_Denied(AccessDevice::ROMHID, std::string(d->path) + ids);
        }
    }
    hid_free_enumeration(devices);
}

} // namespace

HID_SDPLoader::HID_SDPLoader(unsigned short vid, unsigned short pid) : vid_(vid), pid_(pid) {}

HID_SDPLoader::~HID_SDPLoader() {
    if (handle_ != nullptr) hid_close(handle_);
    if (libraryUp_) hid_exit();
}

bool HID_SDPLoader::init() {
    if (handle_ != nullptr) return true;
    if (!libraryUp_) libraryUp_ = hid_init() == 0;
    if (!libraryUp_) return false;
    handle_ = hid_open(vid_, pid_, nullptr);
    Log::log(DEBUG_iMXSerial, "handle: %p\n", static_cast<void*>(handle_));
    if (handle_ == nullptr) sNoteDeniedNodes(vid_, pid_);
    return handle_ != nullptr;
}

long HID_SDPLoader::writeData(const std::vector<uint8_t>& frame) {
    if (handle_ == nullptr || frame.empty()) return -1;
    return hid_write(handle_, frame.data(), frame.size());
}

size_t HID_SDPLoader::reportLength(const uint8_t* report, size_t length) {
    if (length == 0) return 0;
    if (report[0] == SDPLoader::REPORT_SECURITY) return SECURITY_REPORT_SIZE;
    return length > REPORT_SIZE ? REPORT_SIZE : length;
}

long HID_SDPLoader::readData(std::vector<uint8_t>& reply, unsigned int timeoutMs) {
    if (handle_ == nullptr) return 0;
    long total = 0;
    for (unsigned n = 0; n < kMaxReportsPerRead; ++n) {
        uint8_t report[REPORT_SIZE] = {};
        int got = hid_read_timeout(handle_, report, sizeof report, int(timeoutMs));
        if (got <= 0) break;
        const size_t keep = reportLength(report, size_t(got));
        reply.insert(reply.end(), report, report + keep);
        total += long(keep);
    }
    return total;
}

bool HID_SDPLoader::valueFromReply(const std::vector<uint8_t>& reply, unsigned int offset,
                                   unsigned int& value) {
    if (reply.size() != COMPLETE_REPLY_SIZE || offset > MAX_OFFSET) return false;
    const size_t at = 6 + offset;
    value |= aByteOrder_GetLE32(&reply[at]);
    return true;
}

bool HID_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned int offset,
                                      unsigned int& value) {
    return valueFromReply(reply, offset, value);
}
