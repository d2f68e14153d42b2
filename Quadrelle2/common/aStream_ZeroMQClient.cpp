// Client stream to a network server.
//
// A ZeroMQ socket may be used by one thread at a time, but a link reads its stream on one thread
// and writes it on another. So the DEALER socket to the server belongs to a forwarding task, and
// the stream talks to that task through two in-process pairs: the writers (one at a time, under
// the link's write lock) send into the bound end of the outgoing pair, the readers (one at a time,
// under the link's read lock) take frames from the bound end of the incoming pair.
//
// The reader waits in poll on the incoming pair and a wake-up channel together, with no time
// limit; the forwarding task waits on its sockets and its pipe. An idle client costs nothing.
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
#include <unistd.h>

#include "aDiscovery.h"
#include "aStream.h"
#include "aWakeChannel.h"
#include "zChannel.h"

namespace {

constexpr uint16_t kClientCheck = 0xC11E;
// Frames from the server are one packet or one batch of streamed packets (about 4 KB); a server
// sending more than this is disconnected before the message is ever buffered whole.
constexpr int kMaxServerMessage = 65536;
// A write that cannot be queued within this time reports an error instead of blocking the link.
constexpr int kWriteTimeoutMS = 1000;
// How long creation waits to learn whether the server accepts the connection.
constexpr int kConnectTimeoutMS = 2000;


void sPrepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

struct ClientStream {
    uint16_t check = kClientCheck;
    zsock_t* server = nullptr;       // forwarding task
    zsock_t* outBound = nullptr;     // writers
    zsock_t* outConnected = nullptr; // forwarding task
    zsock_t* inBound = nullptr;      // readers
    zsock_t* inConnected = nullptr;  // forwarding task
    zactor_t* task = nullptr;
    aWakeChannel wake;
    // The frame being read (readers only).
    zmq_msg_t frame;
    bool hasFrame = false;
    size_t position = 0;
};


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
    bool connected = false;
    if (monitor && zsock_connect(monitor, "%s", endpoint) == 0 &&
        zsock_connect(server, "tcp://%s:%d", address, int(port)) == 0) {
        zsock_set_rcvtimeo(monitor, kConnectTimeoutMS);
        // Each event is two frames: 16-bit event and 32-bit value, then the endpoint.
        zmsg_t* event = zmsg_recv(monitor);
        zframe_t* head = event ? zmsg_first(event) : nullptr;
        if (head && zframe_size(head) >= 2) {
            uint16_t id;
            memcpy(&id, zframe_data(head), sizeof id);
            connected = id == ZMQ_EVENT_CONNECTED;
        }
        zmsg_destroy(&event);
    }
    zmq_socket_monitor(handle, nullptr, 0);
    zsock_destroy(&monitor);
    return connected;
}

// Moves every frame of one message from one socket to another without blocking; a frame the other
// side has no room for is lost (the link's own time-outs deal with a lost answer).
void sPassOn(zsock_t* from, zsock_t* to) {
    zmq_msg_t part;
    zmq_msg_init(&part);
    void* source = zsock_resolve(from);
    void* target = zsock_resolve(to);
    for (;;) {
        if (zmq_msg_recv(&part, source, ZMQ_DONTWAIT) < 0) break;
        bool more = zmq_msg_more(&part);
        if (zmq_msg_size(&part) > 0) zmq_msg_send(&part, target, ZMQ_DONTWAIT);
        if (!more) break;
    }
    zmq_msg_close(&part);
}

void _broker_task(zsock_t* pipe, void* arg) {
    ClientStream* c = static_cast<ClientStream*>(arg);
    zpoller_t* poller = zpoller_new(pipe, c->server, c->outConnected, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    while (poller) {
        void* which = zpoller_wait(poller, -1);
        if (which == c->server)
            sPassOn(c->server, c->inConnected);
        else if (which == c->outConnected)
            sPassOn(c->outConnected, c->server);
        else if (which == pipe || zpoller_terminated(poller))
            break;
    }
    zpoller_destroy(&poller);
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
        if (zmq_msg_recv(&c->frame, zsock_resolve(c->inBound), ZMQ_DONTWAIT) < 0) {
            int e = errno;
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

// One frame per packet: the server reads every frame as exactly one packet, so the batches of a
// pooled link are cut at the packet boundaries here instead of being dropped there.
aErr sClientWrite(void* ref, const uint8_t* data, size_t n) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck || (!data && n)) return aErrParam;
    void* socket = zsock_resolve(c->outBound);
    size_t offset = 0;
    while (offset < n) {
        size_t left = n - offset;
        size_t size = left >= 2 ? std::min(left, size_t(data[offset + 1]) + 2) : left;
        if (zmq_send(socket, data + offset, size, 0) < 0) return aErrIO;
        offset += size;
    }
    return aErrNone;
}

aErr sClientWait(void* ref, uint32_t ms) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck) return aErrParam;
    if (c->hasFrame) return aErrNone;
    zmq_pollitem_t items[2] = {{zsock_resolve(c->inBound), 0, ZMQ_POLLIN, 0},
                               {nullptr, c->wake.descriptor(), ZMQ_POLLIN, 0}};
    long timeout = ms == aSTREAM_WAIT_FOREVER ? -1 : long(ms);
    int r = zmq_poll(items, 2, timeout);
    if (r < 0) return errno == EINTR ? aErrNotReady : aErrNone;
    if (items[1].revents) c->wake.drain();
    return items[0].revents ? aErrNone : aErrNotReady;
}

aErr sClientWake(void* ref) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck) return aErrParam;
    c->wake.signal();
    return aErrNone;
}

void sRelease(ClientStream* c) {
    zactor_destroy(&c->task);
    sDropFrame(c);
    zsock_destroy(&c->server);
    zsock_destroy(&c->outBound);
    zsock_destroy(&c->outConnected);
    zsock_destroy(&c->inBound);
    zsock_destroy(&c->inConnected);
    c->check = 0;
    delete c;
}

aErr sClientDelete(void* ref) {
    ClientStream* c = static_cast<ClientStream*>(ref);
    if (!c || c->check != kClientCheck) return aErrParam;
    sRelease(c);
    return aErrNone;
}

} // namespace

aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    sPrepareCzmq();
    ClientStream* c = new (std::nothrow) ClientStream;
    if (!c) return aErrMemory;
    c->server = zChannel_NewSocket(ZMQ_DEALER);
    c->outBound = zChannel_NewSocket(ZMQ_DEALER);
    c->outConnected = zChannel_NewSocket(ZMQ_DEALER);
    c->inBound = zChannel_NewSocket(ZMQ_DEALER);
    c->inConnected = zChannel_NewSocket(ZMQ_DEALER);
    if (!c->server || !c->outBound || !c->outConnected || !c->inBound || !c->inConnected || !c->wake.valid()) {
        sRelease(c);
        return aErrMemory;
    }
    zsock_set_maxmsgsize(c->server, kMaxServerMessage);
    zsock_set_sndtimeo(c->outBound, kWriteTimeoutMS);
    char address[INET_ADDRSTRLEN + 1] = {};
    if (!zChannel_Open("aStream-client", "out", c->outBound, c->outConnected) || !zChannel_Open("aStream-client", "in", c->inBound, c->inConnected) ||
        aDiscovery_ConvertIPv4Interface(ipAddress, address, sizeof address) == 0 ||
        !sConnectAndConfirm(c->server, address, port)) {
        sRelease(c);
        return aErrConnection;
    }
    c->task = zactor_new(_broker_task, c);
    aStream* stream = c->task ? aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, c) : nullptr;
    if (!stream) {
        sRelease(c);
        return aErrResource;
    }
    aStream_SetWaitProc(stream, sClientWait);
    aStream_SetWakeProc(stream, sClientWake);
    *out = stream;
    return aErrNone;
}
