// TCP client stream to a module's network port.
//
// Both sides of a link use the stream at once: the in-pipe reads, the
// out-pipe writes. Either may find the connection reset and reconnect; the
// descriptor is swapped under the exclusive lock while every system call on
// it holds the shared lock, so no call ever lands on a closed or reused
// descriptor. What is received is kept in a buffer that belongs to the
// reading side, so the one-byte gets of the link engine cost no system call.
//
// The reader waits in poll on the socket and a wake-up channel together, with
// no time limit: it is woken by data, by aStream_Wake (a stop), or by the
// writing side when that replaced the connection under it.
#include "aStream.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <mutex>
#include <new>
#include <poll.h>
#include <shared_mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "aDiag.h"
#include "aTime.h"
#include "aWakeChannel.h"

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kFlagConnected = 0x1;
// After closing a connection, before the next one is opened.
constexpr uint32_t kReconnectPauseMS = 10;
// A connect that gets no answer gives up after this long instead of hanging
// for the system's SYN retry time (minutes).
constexpr int kConnectTimeoutMS = 5000;
// Pause before a write is retried, and the most failed attempts per write.
constexpr int kWriteRetryMS = 60;
constexpr int kWriteAttempts = 10;
constexpr size_t kReceiveBuffer = 4096;

struct SocketRecord {
    uint16_t check;
    uint16_t port;
    sockaddr_in address;
    std::atomic<int> descriptor{-1};
    std::atomic<uint32_t> flags{0};
    // Counts connections made; a side that saw a failure on connection n
    // reconnects only if nobody else has done so already.
    std::atomic<uint64_t> generation{0};
    std::shared_mutex lock;
    aWakeChannel wake;
    // Reading side only.
    uint8_t received[kReceiveBuffer];
    size_t position = 0;
    size_t available = 0;
    // The connection (by generation) whose peer closed its side; 0 for none. Written by
    // the reading side, read by anyone asking whether the peer hung up.
    std::atomic<uint64_t> closedGeneration{0};
};

// True when the current connection's peer has closed its side.
bool sPeerClosed(const SocketRecord* s) {
    uint64_t closed = s->closedGeneration.load();
    return closed != 0 && closed == s->generation.load();
}

bool sConnected(const SocketRecord* s) {
    return s->flags.load() & kFlagConnected;
}
void sMarkDisconnected(SocketRecord* s) {
    s->flags.fetch_and(~kFlagConnected);
}

bool sResetType(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

aErr sSetOptions(int fd) {
    int on = 1;
    timeval none{};
    linger abortive{1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return aErrIO;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) != 0) return aErrIO;
    // Closing resets the connection at once, so a module sees a dropped link immediately.
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) return aErrIO;
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return aErrIO;
    return aErrNone;
}

// Connects with a time-out; the socket is left non-blocking. errno tells why it failed.
bool sConnectWithin(int fd, const sockaddr_in& address, int timeoutMS) {
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return false;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
    if (errno != EINPROGRESS) return false;
    pollfd p{fd, POLLOUT, 0};
    int r;
    do
        r = poll(&p, 1, timeoutMS);
    while (r < 0 && errno == EINTR);
    if (r == 0) {
        errno = ETIMEDOUT;
        return false;
    }
    if (r < 0) return false;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return false;
    if (error != 0) {
        errno = error;
        return false;
    }
    return true;
}

aErr sOpenConnectionLocked(SocketRecord* s);

// Caller holds the exclusive lock.
aErr sConnectLocked(SocketRecord* s) {
    bool replacing = s->descriptor.load() >= 0;
    aErr e = sOpenConnectionLocked(s);
    // A reader may be waiting in poll on the descriptor just closed, which
    // would never wake it: it must look at the new state.
    if (replacing) s->wake.signal();
    return e;
}

aErr sOpenConnectionLocked(SocketRecord* s) {
    int old = s->descriptor.load();
    if (old >= 0) {
        sMarkDisconnected(s);
        close(old);
        s->descriptor.store(-1);
        aTime_MSSleep(kReconnectPauseMS);
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return aErrIO;
    if (!sConnectWithin(fd, s->address, kConnectTimeoutMS)) {
        int error = errno;
        close(fd);
        char ip[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &s->address.sin_addr, ip, sizeof ip);
        char where[INET_ADDRSTRLEN + 8];
        snprintf(where, sizeof where, "%s:%u", ip, unsigned(ntohs(s->address.sin_port)));
        aDiag_Say(aDiagCauseSocketConnect, aDiagError, aDiagSubjectSocket, error == EACCES || error == EPERM,
                  aErrConnection, error, strerror(error), where, nullptr, "connect failed");
        switch (error) {
        case EWOULDBLOCK:
        case ECONNRESET:
        case ETIMEDOUT:
        case ECONNREFUSED:
            return aErrConnection;
        default:
            return aErrIO;
        }
    }
    s->descriptor.store(fd);
    s->generation.fetch_add(1);
    s->flags.fetch_or(kFlagConnected);
    aErr e = sSetOptions(fd);
    if (e != aErrNone) {
        sMarkDisconnected(s);
        close(fd);
        s->descriptor.store(-1);
    }
    return e;
}

// Reconnects after a reset seen on connection `seen`; if the other side has
// already reconnected meanwhile, its connection is used.
aErr sReconnect(SocketRecord* s, uint64_t seen) {
    std::unique_lock<std::shared_mutex> hold(s->lock);
    if (s->generation.load() != seen && sConnected(s)) return aErrNone;
    return sConnectLocked(s);
}

struct Received {
    ssize_t n;
    int error;
    uint64_t generation;
};

Received sReceive(SocketRecord* s) {
    std::shared_lock<std::shared_mutex> hold(s->lock);
    Received r{-1, ENOTCONN, s->generation.load()};
    int fd = s->descriptor.load();
    if (fd < 0) return r;
    do
        r.n = recv(fd, s->received, sizeof s->received, MSG_DONTWAIT);
    while (r.n < 0 && errno == EINTR);
    r.error = r.n < 0 ? errno : 0;
    return r;
}

aErr sSocketGet(void* ref, uint8_t* byte) {
    SocketRecord* s = static_cast<SocketRecord*>(ref);
    if (s->available == 0) {
        if (!sConnected(s)) return aErrConnection;
        Received r = sReceive(s);
        if (r.n < 0 && sResetType(r.error)) {
            sMarkDisconnected(s);
            aErr e = sReconnect(s, r.generation);
            if (e != aErrNone) return e;
            r = sReceive(s);
        }
        if (r.n == 0) {
            // The peer closed its side. Nothing to read; writes notice the
            // dead connection and reconnect.
            s->closedGeneration = r.generation;
            return aErrNotReady;
        }
        if (r.n < 0) return (r.error == EAGAIN || r.error == EWOULDBLOCK) ? aErrNotReady : aErrConnection;
        s->closedGeneration = 0;
        s->position = 0;
        s->available = static_cast<size_t>(r.n);
    }
    *byte = s->received[s->position++];
    --s->available;
    return aErrNone;
}

aErr sSocketWait(void* ref, uint32_t ms) {
    SocketRecord* s = static_cast<SocketRecord*>(ref);
    if (s->available > 0 || !sConnected(s)) return aErrNone;
    int fd;
    {
        std::shared_lock<std::shared_mutex> hold(s->lock);
        fd = s->descriptor.load();
        if (fd < 0) return aErrNone;
        if (sPeerClosed(s)) fd = -1;
    }
    // A closed peer leaves the socket readable for good; waiting on it would
    // spin, so only the wake-up channel is watched until a write reconnects
    // (which signals it). The descriptor may be replaced while we wait; the
    // replacement signals the channel too.
    return s->wake.await(fd, ms);
}

bool sSocketHungUp(void* ref) {
    const SocketRecord* s = static_cast<const SocketRecord*>(ref);
    return sConnected(s) && sPeerClosed(s);
}

aErr sSocketWake(void* ref) {
    static_cast<SocketRecord*>(ref)->wake.signal();
    return aErrNone;
}

struct Sent {
    ssize_t n;
    int error;
    uint64_t generation;
};

Sent sSend(SocketRecord* s, const uint8_t* data, size_t n) {
    std::shared_lock<std::shared_mutex> hold(s->lock);
    Sent r{-1, ENOTCONN, s->generation.load()};
    int fd = s->descriptor.load();
    if (fd < 0) return r;
    do
        r.n = send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (r.n < 0 && errno == EINTR);
    r.error = r.n < 0 ? errno : 0;
    return r;
}

// Waits up to the retry pause for room in the send buffer; returns early
// when there is room, which keeps large writes fast.
void sAwaitWritable(SocketRecord* s) {
    int fd;
    {
        std::shared_lock<std::shared_mutex> hold(s->lock);
        fd = s->descriptor.load();
    }
    if (fd < 0) {
        aTime_MSSleep(kWriteRetryMS);
        return;
    }
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, kWriteRetryMS);
}

aErr sSocketWrite(void* ref, const uint8_t* data, size_t n) {
    SocketRecord* s = static_cast<SocketRecord*>(ref);
    if (!sConnected(s)) return aErrConnection;
    size_t sent = 0;
    int failures = 0;
    aErr last = aErrIO;
    while (sent < n) {
        if (failures >= kWriteAttempts) return last;
        Sent r = sSend(s, data + sent, n - sent);
        if (r.n > 0) {
            sent += static_cast<size_t>(r.n);
            if (sent < n) sAwaitWritable(s);
            continue;
        }
        ++failures;
        if (r.n < 0 && (r.error == EAGAIN || r.error == EWOULDBLOCK)) {
            last = aErrBusy;
            sAwaitWritable(s);
        } else if (r.n < 0 && (r.error == EPIPE || r.error == ECONNRESET || r.error == ENOTCONN)) {
            sMarkDisconnected(s);
            aErr e = sReconnect(s, r.generation);
            if (e != aErrNone) return e;
            last = aErrConnection;
            // The new connection has seen none of this write.
            sent = 0;
            aTime_MSSleep(kWriteRetryMS);
        } else {
            last = aErrIO;
            aTime_MSSleep(kWriteRetryMS);
        }
    }
    return aErrNone;
}

aErr sSocketPut(void* ref, uint8_t byte) {
    return sSocketWrite(ref, &byte, 1);
}

aErr sSocketDelete(void* ref) {
    SocketRecord* s = static_cast<SocketRecord*>(ref);
    int fd = s->descriptor.exchange(-1);
    if (fd >= 0) close(fd);
    s->flags.store(0);
    s->check = 0;
    delete s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t ipAddress, uint16_t port, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    SocketRecord* s = new (std::nothrow) SocketRecord;
    if (!s) return aErrResource;
    if (!s->wake.valid()) {
        delete s;
        return aErrResource;
    }
    s->check = kSocketCheck;
    s->port = port;
    s->address = sockaddr_in{};
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = ipAddress;
    aErr e;
    {
        std::unique_lock<std::shared_mutex> hold(s->lock);
        e = sConnectLocked(s);
    }
    aStream* stream =
        e == aErrNone ? aStream_Create(sSocketGet, sSocketPut, sSocketWrite, sSocketDelete, s) : nullptr;
    if (!stream) {
        sSocketDelete(s);
        return aErrResource;
    }
    aStream_SetWaitProc(stream, sSocketWait);
    aStream_SetWakeProc(stream, sSocketWake);
    aStream_SetHungUpProc(stream, sSocketHungUp);
    *out = stream;
    return aErrNone;
}
