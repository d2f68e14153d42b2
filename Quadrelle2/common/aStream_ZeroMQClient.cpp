// Client stream to a network server.
//
// A link writes its stream on one thread and reads it on another (one writer and one reader at a
// time, under the link's locks). Both use the DEALER socket to the server themselves, one at a
// time under the socket's lock (zSharedSocket): a request leaves from the caller's thread and the
// answer is taken by the reading thread straight from the socket, with no forwarding task in
// between to wake. The reader waits in poll on the socket's descriptor and a wake-up channel,
// with no time limit: an idle client costs nothing.
//
// A client of a server in this same process connects to it in-process (aServerLocal.h), which
// spares every frame two passes through ZeroMQ's I/O thread.
#include "aStream_ZeroMQClient.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdio>
#include <czmq.h>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>

#include "aDiag.h"
#include "aDiscovery.h"
#include "aServerLocal.h"
#include "aStream.h"
#include "aTime.h"
#include "zChannel.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
// Frames from the server are one packet or one batch of streamed packets (about 4 KB); a server
// sending more than this is disconnected before the message is ever buffered whole.
constexpr int kMaxServerMessage = 65536;
// A write that cannot be queued within this time reports an error instead of blocking the link;
// meanwhile it is tried again this often.
constexpr uint64_t kWriteTimeoutMS = 1000;
constexpr uint32_t kWriteRetryMS = 1;
// How long creation waits to learn whether the server accepts the connection.
constexpr int kConnectTimeoutMS = 2000;
// Frames a client connected in-process holds unread before the server drops more for it.
constexpr int kLocalReceiveQueue = 64;


void sPrepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

struct ClientStream {
    uint16_t check = kClientCheck;
    zSharedSocket server;
    uint32_t address = 0;
    uint16_t port = 0;
    // Set when connected in-process to a server of this process (aServerLocal.h), which is told
    // when this client leaves.
    std::string identity;
    std::string endpoint;
    bool local() const { return !endpoint.empty(); }
    // The frame being read (readers only).
    zmq_msg_t frame;
    bool hasFrame = false;
    size_t position = 0;
};


// Says through the diagnostics why a connection to a server was not made. ZeroMQ's events tell
// a connection that failed (refused, unreachable, or closed at once) from one that never
// answered, though not the system's code.
void sSayNotConnected(const char* address, uint16_t port, uint16_t lastEvent) {
    char where[INET_ADDRSTRLEN + 8];
    snprintf(where, sizeof where, "%s:%u", address, unsigned(port));
    const bool silent = lastEvent == 0;
    aDiag_Say(aDiagCauseSocketConnect, aDiagError, aDiagSubjectSocket, false, aErrConnection,
              silent ? ETIMEDOUT : 0, silent ? strerror(ETIMEDOUT) : "refused or closed by the peer", where, nullptr,
              "network server connection failed");
}

// Connects the server socket and waits until the connection is made, or has been refused, or
// the time is up: a client for a server that is not there fails at creation, as a socket link to
// a closed port does. Afterwards ZeroMQ keeps the connection up by itself.
bool sConnectAndConfirm(zsock_t* server, const char* address, uint16_t port) {
    char endpoint[96];
    zChannel_Endpoint(endpoint, sizeof endpoint, "aStream-client", "monitor");
    void* handle = zsock_resolve(server);
    if (zmq_socket_monitor(handle, endpoint, ZMQ_EVENT_CONNECTED | ZMQ_EVENT_CONNECT_RETRIED | ZMQ_EVENT_CLOSED) != 0)
        return false;
    zsock_t* monitor = zsock_new(ZMQ_PAIR);
    uint16_t id = 0;
    bool watched = monitor && zsock_connect(monitor, "%s", endpoint) == 0;
    if (watched && zsock_connect(server, "tcp://%s:%d", address, int(port)) == 0) {
        zsock_set_rcvtimeo(monitor, kConnectTimeoutMS);
        // Each event is two frames: 16-bit event and 32-bit value, then the endpoint.
        zmsg_t* event = zmsg_recv(monitor);
        zframe_t* head = event ? zmsg_first(event) : nullptr;
        if (head && zframe_size(head) >= 2) memcpy(&id, zframe_data(head), sizeof id);
        zmsg_destroy(&event);
        if (id != ZMQ_EVENT_CONNECTED) sSayNotConnected(address, port, id);
    }
    zmq_socket_monitor(handle, nullptr, 0);
    zsock_destroy(&monitor);
    return id == ZMQ_EVENT_CONNECTED;
}

void sDropFrame(ClientStream* c) {
    if (c->hasFrame) zmq_msg_close(&c->frame);
    c->hasFrame = false;
    c->position = 0;
}

aErr sClientGet(void* ref, uint8_t* byte) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck || !byte) return aErrParam;
    while (!c->hasFrame) {
        zmq_msg_init(&c->frame);
        int r;
        int e;
        {
            std::lock_guard<std::mutex> guard(c->server.lock());
            r = zmq_msg_recv(&c->frame, c->server.handle(), ZMQ_DONTWAIT);
            e = errno;
        }
        if (r < 0) {
            zmq_msg_close(&c->frame);
            return e == EAGAIN || e == EINTR ? aErrNotReady : aErrIO;
        }
        c->hasFrame = true;
        c->position = 0;
        // An empty frame carries nothing to read; it is no reason to fail the link.
        if (zmq_msg_size(&c->frame) == 0) sDropFrame(c);
    }
    *byte = static_cast<const uint8_t*>(zmq_msg_data(&c->frame))[c->position++];
    if (c->position >= zmq_msg_size(&c->frame)) sDropFrame(c);
    return aErrNone;
}

aErr sClientPut(void*, uint8_t) {
    return aErrUnimplemented;
}

// Sends one frame, retrying while ZeroMQ has no room (no connection at the moment) until the
// write time-out; the lock is not held between tries, so the reader is never held up.
aErr sSendFrame(ClientStream* c, const uint8_t* data, size_t size) {
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kWriteTimeoutMS;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(c->server.lock());
            int r = zmq_send(c->server.handle(), data, size, ZMQ_DONTWAIT);
            int e = errno;
            c->server.afterSendLocked();
            if (r >= 0) return aErrNone;
            if (e != EAGAIN && e != EINTR) return aErrIO;
        }
        if (aTime_GetMonotonicMSTicks() >= deadline) return aErrIO;
        // No room in-process means a full queue, or a server that has gone for good.
        if (c->local() && !aServerLocal_IsListed(c->address, c->port, c->endpoint)) return aErrConnection;
        aTime_MSSleep(kWriteRetryMS);
    }
}

// One frame per packet: the server reads every frame as one packet, so the batches of a pooled
// link are cut at the packet boundaries here.
aErr sClientWrite(void* ref, const uint8_t* data, size_t n) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck || (!data && n)) return aErrParam;
    size_t offset = 0;
    while (offset < n) {
        size_t left = n - offset;
        size_t size = left >= 2 ? std::min(left, size_t(data[offset + 1]) + 2) : left;
        aErr err = sSendFrame(c, data + offset, size);
        if (err != aErrNone) return err;
        offset += size;
    }
    return aErrNone;
}

aErr sClientWait(void* ref, uint32_t ms) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck) return aErrParam;
    if (c->hasFrame) return aErrNone;
    return c->server.awaitReadable(ms);
}

aErr sClientWake(void* ref) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck) return aErrParam;
    c->server.wake().signal();
    return aErrNone;
}

void sRelease(ClientStream* c) {
    sDropFrame(c);
    c->server.destroy();
    if (c->local()) aServerLocal_Left(c->address, c->port, c->endpoint, c->identity);
    c->check = 0;
    delete c;
}

aErr sClientDelete(void* ref) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck) return aErrParam;
    sRelease(c);
    return aErrNone;
}

aErr sCreateClient(uint32_t ipAddress, uint16_t port, bool mayBeLocal, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    sPrepareCzmq();
    ClientStream* c = new (std::nothrow) ClientStream;
    if (!c) return aErrMemory;
    zsock_t* server = zsock_new(ZMQ_DEALER);
    if (server) {
        zsock_set_linger(server, 0);
        zsock_set_maxmsgsize(server, kMaxServerMessage);
    }
    if (!c->server.adopt(server)) {
        if (!c->server.socket()) zsock_destroy(&server);
        sRelease(c);
        return aErrMemory;
    }
    c->address = ipAddress;
    c->port = port;
    if (mayBeLocal) {
        // In-process, what the server queues for a client that does not read and what the client
        // holds unread are one queue: it stays small, as it does for a client elsewhere.
        const int defaultQueue = zsock_rcvhwm(c->server.socket());
        zsock_set_rcvhwm(c->server.socket(), kLocalReceiveQueue);
        if (!aServerLocal_Connect(ipAddress, port, c->server.socket(), &c->identity, &c->endpoint))
            zsock_set_rcvhwm(c->server.socket(), defaultQueue);
    }
    char address[INET_ADDRSTRLEN + 1] = {};
    if (!c->local() && (aDiscovery_ConvertIPv4Interface(ipAddress, address, sizeof address) == 0 ||
                      !sConnectAndConfirm(c->server.socket(), address, port))) {
        sRelease(c);
        return aErrConnection;
    }
    aStream* stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, c);
    if (!stream) {
        sRelease(c);
        return aErrResource;
    }
    aStream_SetWaitProc(stream, sClientWait);
    aStream_SetWakeProc(stream, sClientWake);
    *out = stream;
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out) {
    return sCreateClient(ipAddress, port, true, out);
}

aErr aStream_CreateNetworkClient(uint32_t ipAddress, uint16_t port, aStream** out) {
    return sCreateClient(ipAddress, port, false, out);
}
