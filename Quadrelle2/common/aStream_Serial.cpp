// Serial port stream: raw termios line, reads return at once.
#include "aStream.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "aDiag.h"
#include "aTime.h"
#include "aWakeChannel.h"

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr size_t kMaxPath = 4096;

const speed_t kSpeeds[] = {B2400, B4800, B9600, B19200, B38400, B57600, B115200, B230400};
const uint32_t kBauds[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
// A write may take twice its line time plus this before the peer counts as stalled (flow
// control never released, an adapter that stopped taking bytes). It covers the bytes an
// adapter holds back and a loaded host.
constexpr uint64_t kWriteSlackMS = 2000;
// Longest pause between two looks at the output queue while it drains.
constexpr uint64_t kDrainPollMS = 20;

struct SerialRecord {
    uint16_t check;
    uint32_t speedIndex;
    char path[kMaxPath + 1];
    int descriptor;
    termios saved;
    termios working;
    aWakeChannel wake;
};

speed_t sSpeed(uint32_t index) {
    return index < sizeof kSpeeds / sizeof kSpeeds[0] ? kSpeeds[index] : B0;
}

// True when the line has been hung up (the adapter went away, the other end
// of a pseudo-terminal closed): reads then return nothing for good.
bool sHungUp(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

aErr sSerialGet(void* ref, uint8_t* byte) {
    SerialRecord* s = static_cast<SerialRecord*>(ref);
    ssize_t n;
    do
        n = read(s->descriptor, byte, 1);
    while (n < 0 && errno == EINTR);
    if (n == 1) return aErrNone;
    if (n == 0) return sHungUp(s->descriptor) ? aErrIO : aErrNotReady;
    return errno == EAGAIN ? aErrNotReady : aErrIO;
}

aErr sSerialWait(void* ref, uint32_t ms) {
    SerialRecord* s = static_cast<SerialRecord*>(ref);
    // The wake-up channel lets another thread end a wait without a time limit.
    return s->wake.await(s->descriptor, ms);
}

aErr sSerialWake(void* ref) {
    static_cast<SerialRecord*>(ref)->wake.signal();
    return aErrNone;
}

// Milliseconds the line needs for n characters at its configured speed and framing; an
// unknown speed counts as the slowest one.
uint64_t sLineMS(const SerialRecord* s, uint64_t n) {
    const uint32_t baud = s->speedIndex < sizeof kBauds / sizeof kBauds[0] ? kBauds[s->speedIndex] : kBauds[0];
    const tcflag_t c = s->working.c_cflag;
    const uint64_t bits = 1 + ((c & CSIZE) == CS7 ? 7 : 8) + ((c & PARENB) ? 1 : 0) + ((c & CSTOPB) ? 2 : 1);
    return (n * bits * 1000 + baud - 1) / baud;
}

// Waits for room in the output buffer until the deadline; false when it passes first.
bool sAwaitWritable(int fd, uint64_t deadline) {
    for (;;) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) return false;
        pollfd p{fd, POLLOUT, 0};
        int r = poll(&p, 1, static_cast<int>(std::min<uint64_t>(deadline - now, INT_MAX)));
        if (r > 0) return true; // room, or an error the next write reports
        if (r < 0 && errno != EINTR) return true;
    }
}

// The descriptor is non-blocking, so neither a full buffer nor a queue that never drains can
// hold the caller past the deadline (tcdrain has no time limit, hence the queue is watched).
aErr sSerialWrite(void* ref, const uint8_t* data, size_t n) {
    SerialRecord* s = static_cast<SerialRecord*>(ref);
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + 2 * sLineMS(s, n) + kWriteSlackMS;
    size_t sent = 0;
    while (sent < n) {
        ssize_t written = write(s->descriptor, data + sent, n - sent);
        if (written > 0) {
            sent += static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!sAwaitWritable(s->descriptor, deadline)) return aErrTimeout;
        } else {
            return aErrIO;
        }
    }
    for (;;) {
        int queued = 0;
        // A driver that cannot tell has nothing to wait for.
        if (ioctl(s->descriptor, TIOCOUTQ, &queued) != 0 || queued <= 0) return aErrNone;
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) return aErrTimeout;
        const uint64_t pause = std::min({std::max<uint64_t>(sLineMS(s, static_cast<uint64_t>(queued)), 1),
                                         kDrainPollMS, deadline - now});
        aTime_MSSleep(static_cast<uint32_t>(pause));
    }
}

aErr sSerialPut(void* ref, uint8_t byte) {
    return sSerialWrite(ref, &byte, 1);
}

aErr sSerialDelete(void* ref) {
    SerialRecord* s = static_cast<SerialRecord*>(ref);
    aErr e = aErrNone;
    if (s->descriptor >= 0) {
        tcsetattr(s->descriptor, TCSANOW, &s->saved);
        if (close(s->descriptor) != 0) e = aErrIO;
    }
    s->check = 0;
    delete s;
    return e;
}

aErr sConfigure(SerialRecord* s, bool parity, uint32_t dataBitsSelector, uint32_t stopBitsSelector) {
    if (tcgetattr(s->descriptor, &s->saved) != 0) return aErrIO;
    termios& t = s->working;
    t = s->saved;
    t.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBitsSelector == 0 ? CS8 : CS7) |
                (stopBitsSelector == 1 ? CSTOPB : 0);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    speed_t speed = sSpeed(s->speedIndex);
    if (cfsetispeed(&t, speed) != 0 || cfsetospeed(&t, speed) != 0) return aErrIO;
    if (tcsetattr(s->descriptor, TCSANOW, &t) != 0) return aErrIO;
    if (tcflush(s->descriptor, TCIOFLUSH) != 0) {
        // Leave the port as it was found.
        tcsetattr(s->descriptor, TCSANOW, &s->saved);
        return aErrIO;
    }
    return aErrNone;
}

} // namespace

aErr aStream_CreateSerial(const char* portName, uint32_t speedIndex, bool parity, uint32_t dataBitsSelector,
                          uint32_t stopBitsSelector, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    if (!portName || dataBitsSelector > 1 || stopBitsSelector > 1) return aErrParam;
    if (strlen(portName) > kMaxPath) return aErrParam;
    SerialRecord* s = new (std::nothrow) SerialRecord;
    if (!s) return aErrMemory;
    if (!s->wake.valid()) {
        delete s;
        return aErrResource;
    }
    s->check = kSerialCheck;
    s->speedIndex = speedIndex;
    strcpy(s->path, portName);

    s->descriptor = open(s->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s->descriptor < 0) {
        int error = errno;
        aDiag_Say(aDiagCauseSerialOpen, aDiagError, aDiagSubjectSerial, error == EACCES || error == EPERM,
                  error == ENOENT ? aErrNotFound : aErrIO, error, strerror(error), s->path, nullptr, "open failed");
        delete s;
        switch (error) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
        case EPERM:
            return aErrPermission;
        default:
            return aErrIO;
        }
    }
    // Left non-blocking: a modem line must not hold up the open, and a write must not wait
    // without end for a peer that stopped taking bytes. Reads return at once either way.
    if (sConfigure(s, parity, dataBitsSelector, stopBitsSelector) != aErrNone) {
        int error = errno;
        aDiag_Say(aDiagCauseSerialOpen, aDiagError, aDiagSubjectSerial, false, aErrIO, error, strerror(error), s->path,
                  nullptr, "line set-up failed");
        close(s->descriptor);
        s->check = 0;
        delete s;
        return aErrIO;
    }
    aStream* stream = aStream_Create(sSerialGet, sSerialPut, sSerialWrite, sSerialDelete, s);
    if (!stream) {
        sSerialDelete(s);
        return aErrMemory;
    }
    aStream_SetWaitProc(stream, sSerialWait);
    aStream_SetWakeProc(stream, sSerialWake);
    *out = stream;
    return aErrNone;
}
