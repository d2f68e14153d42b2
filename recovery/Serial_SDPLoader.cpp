// SDP over a UART: a raw termios line, every wait bounded by poll.
#include "recovery/Serial_SDPLoader.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "aByteOrder.h"
#include "aTime.h"
#include "display/AccessHint.h"
#include "display/Log.h"

struct PrivateSerial_SDPLoader {
    int fd = -1; // -1 while closed: 0 is a real descriptor
    std::string path;
    termios tty{};
};

namespace {

constexpr uint32_t kSettleMS = 1000; // the line settles after it is configured
// A port that accepts nothing for this long has gone away (an unplugged adapter).
constexpr int kWriteStallMS = 1000;
// Far more than any reply of the ROM: more than this is noise, not an answer.
constexpr size_t kMaxReply = 4096;

uint64_t sNowMS() {
    return aTime_GetMonotonicMSTicks();
}

} // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : port_(new PrivateSerial_SDPLoader) {
    if (path != nullptr) port_->path = path;
}

Serial_SDPLoader::~Serial_SDPLoader() {
    if (port_->fd >= 0) {
        tcflush(port_->fd, TCIOFLUSH);
        close(port_->fd);
    }
}

bool Serial_SDPLoader::init() {
    if (port_->fd >= 0) return true;
    int fd = open(port_->path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) AccessHint_Denied(AccessDevice::SerialPort, port_->path);
        return false;
    }
    if (!isatty(fd) || tcgetattr(fd, &port_->tty) != 0) {
        close(fd);
        return false;
    }
    termios& t = port_->tty;
    cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD | CLOCAL;
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    if (cfsetispeed(&t, B115200) != 0 || cfsetospeed(&t, B115200) != 0 || tcsetattr(fd, TCSAFLUSH, &t) != 0) {
        close(fd);
        return false;
    }
    port_->fd = fd;
    aTime_MSSleep(kSettleMS);
    tcflush(fd, TCIOFLUSH);
    return true;
}

long Serial_SDPLoader::writeData(const std::vector<uint8_t>& frame) {
    if (port_->fd < 0 || frame.size() < 2) return -1;
    // The report ID is never sent on a UART.
    const uint8_t* data = frame.data() + 1;
    const size_t length = frame.size() - 1;
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(port_->fd, data + done, length - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return -1;
        pollfd p{port_->fd, POLLOUT, 0};
        if (poll(&p, 1, kWriteStallMS) <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL))) return -1;
    }
    return long(done);
}

long Serial_SDPLoader::readData(std::vector<uint8_t>& reply, unsigned int timeoutMs) {
    if (port_->fd < 0) return 0;
    // Everything that arrives within the window; with 0, only what is already there.
    const uint64_t deadline = sNowMS() + timeoutMs;
    long total = 0;
    for (;;) {
        uint8_t buffer[256];
        ssize_t n = read(port_->fd, buffer, sizeof buffer);
        if (n > 0) {
            reply.insert(reply.end(), buffer, buffer + n);
            total += long(n);
            // A peer that never stops sending must not hold the read past its window.
            if (sNowMS() >= deadline || size_t(total) >= kMaxReply) break;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) break;
        const uint64_t now = sNowMS();
        if (now >= deadline) break;
        pollfd p{port_->fd, POLLIN, 0};
        int ready = poll(&p, 1, int(deadline - now));
        if (ready <= 0) break;
        if (p.revents & (POLLERR | POLLNVAL)) break;
        // A hung-up line (the other end closed) reads nothing for good: sit out the window.
        if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) {
            aTime_MSSleep(uint32_t(deadline - now));
            break;
        }
    }
    return total;
}

bool Serial_SDPLoader::valueFromReply(const std::vector<uint8_t>& reply, unsigned int offset,
                                      unsigned int& value) {
    if (offset > MAX_OFFSET || reply.size() < size_t(offset + 2) * 4) return false;
    const size_t at = 4 + offset;
    value |= aByteOrder_GetLE32(&reply[at]);
    return true;
}

bool Serial_SDPLoader::getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned int offset,
                                         unsigned int& value) {
    return valueFromReply(reply, offset, value);
}
