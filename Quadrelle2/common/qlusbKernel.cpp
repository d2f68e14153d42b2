// Kernel-driver mode: the family's driver exposes each module as a node;
// the transport only opens it, reads single bytes and writes whole buffers.
#include "qlusbKernel.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "aDiag.h"
#include "aWakeChannel.h"

namespace {

// Open appends the caller's serial text to this prefix as given, while qlusbKernel_NodePath
// formats a number, so both name the same node only when the text is that exact formatting.
constexpr const char* kNodePrefix = "/dev/quadrelle.";
constexpr int kMaxWriteCalls = 1000;

} // namespace

// The serial number becomes eight uppercase hex digits, e.g. 0x1A2B gives
// "/dev/quadrelle.00001A2B"; snprintf truncates to capacity.
void qlusbKernel_NodePath(uint32_t serialNumber, char* buffer, size_t capacity) {
    snprintf(buffer, capacity, "%s%08X", kNodePrefix, serialNumber);
}

aErr qlusbKernel_Open(qlusbDevice* device, const char* serialText) {
    if (!device) return aErrResource;
    if (device->mode != qlusbModeKernel) return aErrMode;
    // Rejecting text that cannot fit with its terminator keeps the later strcpy in bounds; the
    // path buffer's 32 extra bytes hold the prefix and terminator.
    if (!serialText || strlen(serialText) >= sizeof device->serialText) return aErrParam;
    char path[sizeof device->serialText + 32];
    snprintf(path, sizeof path, "%s%s", kNodePrefix, serialText);
    int fd = open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        int error = errno;
        // A permission failure is flagged to aDiag separately; only EBUSY maps to aErrBusy, any
        // other errno to aErrIO.
        bool denied = error == EACCES || error == EPERM;
        aErr e = error == EBUSY ? aErrBusy : aErrIO;
        aDiag_Say(aDiagCauseNodeOpen, aDiagError, aDiagSubjectKernelNode, denied, e, error, strerror(error), path,
                  nullptr, "open failed");
        return e;
    }
    strcpy(device->serialText, serialText);
    device->descriptor = fd;
    device->state = qlusbStateReady;
    return aErrNone;
}

aErr qlusbKernel_Get(qlusbDevice* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    if (device->mode != qlusbModeKernel) return aErrMode;
    if (device->descriptor < 0) return aErrConnection;
    // A zero poll timeout keeps Get from ever blocking; blocking belongs to qlusbKernel_Wait. No
    // data or an interrupted poll both mean "try again".
    pollfd p{device->descriptor, POLLIN, 0};
    int r = poll(&p, 1, 0);
    if (r == 0 || (r < 0 && errno == EINTR)) return aErrNotReady;
    if (r < 0) return aErrIO;
    ssize_t n = read(device->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    if (n == 0) {
        // Readable yet empty with the line hung up: the node is gone, and
        // reporting "nothing yet" would make the reader spin.
        return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) ? aErrIO : aErrNotReady;
    }
    // The listed errno values count as "nothing yet"; any other read failure is aErrIO.
    switch (errno) {
    case EFAULT:
    case EAGAIN:
    case EINTR:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

aErr qlusbKernel_Wait(qlusbDevice* device, uint32_t ms) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeKernel) return aErrMode;
    // Without a node the get reports the error at once.
    if (device->descriptor < 0) return aErrNone;
    return device->wake->await(device->descriptor, ms);
}

aErr qlusbKernel_Wake(qlusbDevice* device) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeKernel) return aErrMode;
    device->wake->signal();
    return aErrNone;
}

aErr qlusbKernel_Write(qlusbDevice* device, const uint8_t* data, size_t n) {
    if (!device || (!data && n)) return aErrParam;
    if (device->mode != qlusbModeKernel) return aErrMode;
    if (device->descriptor < 0) return aErrConnection;
    size_t sent = 0;
    // The continue still runs ++calls, so interrupted and partial writes share the kMaxWriteCalls
    // budget and the loop always ends.
    for (int calls = 0; sent < n && calls < kMaxWriteCalls; ++calls) {
        ssize_t w = write(device->descriptor, data + sent, n - sent);
        if (w < 0) {
            if (errno == EINTR) continue;
            return aErrIO;
        }
        sent += static_cast<size_t>(w);
    }
    // Bytes still unsent after the budget, or a failed write, give aErrIO.
    return sent == n ? aErrNone : aErrIO;
}

aErr qlusbKernel_Close(qlusbDevice* device) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeKernel) return aErrMode;
    aErr e = aErrNone;
    // Even when close fails, the descriptor and state are reset, so a second Close returns
    // aErrNone without closing again.
    if (device->descriptor >= 0 && close(device->descriptor) != 0) e = aErrCancel;
    device->descriptor = -1;
    device->state = qlusbStateClosed;
    return e;
}
