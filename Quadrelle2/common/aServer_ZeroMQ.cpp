// Network server sharing one module's link.
//
// Threads (each ZeroMQ socket is used by one thread at a time):
//   broker task   reads the ROUTER frontend, collects byte transfers, queues requests and starts
//                 them on the link one at a time; watches the frontend's connections (monitor) and
//                 the beacon actor (beacon mode).
//   link in-pipe  runs the link's user filter: it sends each answer straight to the client that
//                 asked and fans batches of streamed values out to the subscribers, through the
//                 frontend under the server's lock.
//   responder     the loopback multicast discovery socket (local-only servers).
//
// A request therefore costs two hand-offs inside the server (frontend to broker, module answer to
// the in-pipe) instead of passing through further tasks: each hand-off wakes a thread, and on an
// otherwise idle machine a sleeping core, which costs more than the work itself. The frontend is
// bound in-process too, for the clients of this process (aServerLocal.h): their frames skip
// ZeroMQ's I/O thread.
//
// Requests run strictly one at a time in arrival order: a client whose requests go unanswered
// delays everyone behind it by up to kAnswerTimeoutMS per request. Whatever clients do, the broker
// never blocks on a socket (every send gives up at once), so a stop always finishes promptly.
//
// Nothing waits on a timer while idle: the broker blocks in poll until a socket or its wake-up
// channel speaks; only a running beacon burst and a pending request have time limits. It polls the
// sockets' notification descriptors itself rather than through zmq_poll, and asks a socket for
// messages only when it may have some: every question to a ZeroMQ socket costs system calls, and
// on the request path they add up to more than the work.
#include "aServer_ZeroMQ.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <czmq.h>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aThread.h"
#include "aTime.h"
#include "aUEI.h"
#include "zBeaconInterface.h"
#include "zChannel.h"
#include "aServerDiscovery.h"
#include "aServerLocal.h"

namespace {

constexpr uint16_t kServerCheck = 0x5E4F;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network order

// Frames from clients hold one packet wire image (a frame of several packets: the first).
constexpr size_t kMinFrame = 2;
constexpr size_t kMaxFrame = aPACKET_MAX_WIRE;
// A peer sending a larger message is disconnected by ZeroMQ before it is ever buffered whole.
constexpr int64_t kFrontendMaxMessage = 256;
// What the server keeps queued for one client that does not read: this many frames (answers or
// stream batches of at most kStreamBufferSize bytes, so about 256 KB). More for that client is
// dropped, for that client only.
constexpr int kClientQueueFrames = 64;

// A request's answer packets, each awaited this long.
constexpr uint64_t kAnswerTimeoutMS = 2000;
// A module that keeps chaining chunks cannot make one answer last for ever.
constexpr size_t kMaxAnswerPackets = 1024;
// Requests read from the frontend but not yet run. When full, the broker stops reading and
// ZeroMQ (then TCP) holds back the clients.
constexpr size_t kMaxQueuedRequests = 256;
// Frontend messages handled in one turn, so the pipe and the other sockets are looked at often.
constexpr int kFrontendBatch = 64;

// Stream enable: the client wants the module's streamed values.
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kStreamEnableCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;

// Byte-transfer pooling: a client's chained chunks go to the module in one piece. The chunk
// sequence on the wire has 7 bits and wraps. A transfer with no chunk for kPoolTimeoutMS is given
// up; one longer than kMaxPoolChunks is refused (the link's outbound queue must hold it whole).
constexpr uint8_t kPoolOpeningLength = 28;
constexpr uint8_t kSequenceMask = 0x7F;
constexpr uint64_t kPoolTimeoutMS = 2000;
constexpr size_t kMaxPoolChunks = 900;
constexpr size_t kMaxPools = 64;

// Streamed values are batched up to this size and flushed at every heartbeat.
constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kStreamFlushAbove = kStreamBufferSize - kMaxFrame - 1; // 4065

// Beacon discovery.
constexpr uint64_t kBeaconBurstMS = 2000;
constexpr int kMaxInterfaces = 50;


// CZMQ would otherwise install its own SIGINT/SIGTERM handlers on first use, which only set a
// flag: Ctrl-C would stop ending the program once a server had run.
void sPrepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

// A client of the frontend: its ROUTER identity and the descriptor of its connection (-1 when
// unknown), by which the broker learns that it left.
struct Client {
    std::string identity;
    int connection = -1;
};

// One request: the wire images to put on the link in order (several for a collected byte
// transfer); the last one decides whether an answer is due.
struct Request {
    Client client;
    std::vector<std::string> packets;
};

} // namespace

struct aServer {
    uint16_t check = 0;
    uint32_t linkId = 0;
    uint32_t serialNumber = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    bool localOnly = false;
    uint32_t interfaceAddress = 0;
    bool beaconMode = false;
    uint32_t beaconHost = 0;
    uint16_t frontendPort = 0;
    bool started = false;

    // Used by the broker and the link's in-pipe; its lock also guards the state below it.
    zSharedSocket frontend;
    std::deque<Request> queue;
    bool inFlight = false;       // a request waits for its answer
    Client answerTo;             // its client
    bool answerDiscarded = false; // forgotten by a flush: its answer goes nowhere
    size_t answers = 0;
    uint64_t answerDeadline = 0; // monotonic ms
    std::vector<Client> subscribers;

    zsock_t* monitor = nullptr; // the frontend's connection events (broker)
    // Listed for the clients of this process (aServerLocal); those that left, for the broker.
    bool listedLocally = false;
    std::mutex departedLock;
    std::vector<std::string> departed;
    aThread* brokerTask = nullptr;
    std::atomic<bool> stopping{false}; // the broker ends at its next turn (woken through frontend.wake())
    zactor_t* beacon = nullptr;
    zactor_t* multicastTask = nullptr;
    bool filterInstalled = false;

    // Belongs to the link's in-pipe (the user filter).
    uint8_t streamBuffer[kStreamBufferSize];
    uint16_t streamLength = 0;
};

namespace {

// --- packets ---------------------------------------------------------------------------------

// The first packet of a frame that holds one or more whole packets, and its wire image; anything
// else is refused.
bool sFirstPacket(const uint8_t* data, size_t size, aPacket* packet, std::string* wire) {
    if (size < kMinFrame || size > kMaxFrame) return false;
    for (size_t at = 0; at < size;) {
        if (size - at < 2 || size_t(data[at + 1]) + 2 > size - at) return false;
        at += size_t(data[at + 1]) + 2;
    }
    memset(packet, 0, sizeof *packet);
    packet->check = aPACKET_CHECK;
    packet->address = data[0];
    packet->dataSize = data[1];
    packet->byteCount = static_cast<uint8_t>(data[1] + 2);
    memcpy(packet->data, data + 2, packet->dataSize);
    wire->assign(reinterpret_cast<const char*>(data), packet->byteCount);
    return true;
}

bool sIsUEI(const aPacket* p) {
    return p->dataSize > 0 && aUEI_isUEIPayload(p);
}

// A full chunk of a byte transfer with more to come: the module answers only the last one.
bool _doesPacketContinue(const aPacket* p) {
    return sIsUEI(p) && aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
}

bool _isResponseRequired(const aPacket* p) {
    return p->address != cmdFORCEROUTE && !_doesPacketContinue(p);
}

// Remote clients may not change the module's routing.
bool _isBlacklistedPacket(const aPacket* p) {
    return p->address == cmdFORCEROUTE;
}

bool _isStreamEnable(const aPacket* p) {
    return p->dataSize == kStreamEnableLength && p->data[0] == kStreamEnableCommand &&
           p->data[1] == kStreamEnableOption;
}

bool sIsHeartbeat(const aPacket* p) {
    return p->dataSize == 2 && p->data[0] == 0;
}

linkSpec _createNetworkSpec(const aServer* server) {
    linkSpec spec;
    memset(&spec, 0, sizeof spec);
    spec.type = linkTypeAEther;
    spec.serialNumber = server->serialNumber;
    spec.model = server->model;
    spec.ipAddress = server->beaconHost;
    spec.ipPort = server->frontendPort;
    return spec;
}

// --- frontend (server lock held) ------------------------------------------------------------------

enum class Sent { Yes, Full, Gone };

// Sends [identity][data] without ever blocking: Full when the client's queue is full (the frame
// is dropped for it), Gone when it has disconnected.
Sent sSendTo(aServer* server, const std::string& identity, const void* data, size_t size) {
    void* handle = server->frontend.handle();
    if (zmq_send(handle, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return errno == EHOSTUNREACH ? Sent::Gone : Sent::Full;
    zmq_send(handle, data, size, ZMQ_DONTWAIT);
    return Sent::Yes;
}

// --- link in-pipe: answers and streamed values -------------------------------------------------------

void sFanOut(aServer* server) {
    if (server->streamLength == 0) return;
    {
        std::lock_guard<std::mutex> guard(server->frontend.lock());
        auto& subscribers = server->subscribers;
        for (auto it = subscribers.begin(); it != subscribers.end();) {
            if (sSendTo(server, it->identity, server->streamBuffer, server->streamLength) == Sent::Gone)
                it = subscribers.erase(it);
            else
                ++it;
        }
        server->frontend.afterSendLocked();
    }
    server->streamLength = 0;
}

// The answer to the request in flight goes straight to its client. The server owns the link's
// input: a packet nobody waits for (a late answer) is dropped here.
void sAnswer(aServer* server, const aPacket* packet) {
    bool wakeBroker = false;
    {
        std::lock_guard<std::mutex> guard(server->frontend.lock());
        if (!server->inFlight) return;
        if (!server->answerDiscarded) {
            uint8_t wire[kMaxFrame];
            sSendTo(server, server->answerTo.identity, wire, aPacket_WireImage(packet, wire));
            server->frontend.afterSendLocked();
        }
        ++server->answers;
        if (_doesPacketContinue(packet) && server->answers < kMaxAnswerPackets) {
            server->answerDeadline = aTime_GetMonotonicMSTicks() + kAnswerTimeoutMS;
        } else {
            server->inFlight = false;
            wakeBroker = !server->queue.empty(); // the next request can start
        }
    }
    if (wakeBroker) server->frontend.wake().signal();
}

uint8_t _streamingPacketFilter(const aPacket* packet, const void* ref) {
    aServer* server = const_cast<aServer*>(static_cast<const aServer*>(ref));
    if (aUEI_isStreamPacket(packet)) {
        server->streamLength = static_cast<uint16_t>(server->streamLength +
                                                     aPacket_WireImage(packet, server->streamBuffer + server->streamLength));
        if (server->streamLength > kStreamFlushAbove) sFanOut(server);
        return 1;
    }
    if (sIsHeartbeat(packet)) {
        sFanOut(server);
        return 0; // the link answers it
    }
    sAnswer(server, packet);
    return 1;
}

// --- broker task -----------------------------------------------------------------------------

struct PacketPool {
    Client client;
    std::vector<std::string> packets;
    uint8_t next = 1; // sequence number the next chunk must carry
    uint64_t lastChunk = 0;
};

struct Broker {
    aServer* server;
    std::list<PacketPool> pools;
    // The frontend had more than one turn takes, or more than the queue had room for.
    bool frontendPending = false;
    bool publishing = false;
    // A send to the beacon actor may take in its news (its descriptor then stays quiet): after
    // one, the actor is asked whether it has a message.
    bool askBeacon = false;
    int monitorNotifier = -1;
    uint64_t publishStart = 0;
};

void sEnqueue(Broker& b, const Client& client, std::vector<std::string> packets) {
    std::lock_guard<std::mutex> guard(b.server->frontend.lock());
    b.server->queue.push_back(Request{client, std::move(packets)});
}

void _handleStreamEnable(Broker& b, const Client& client, const aPacket* p) {
    if (!_isStreamEnable(p)) return;
    std::lock_guard<std::mutex> guard(b.server->frontend.lock());
    auto& subscribers = b.server->subscribers;
    auto known = std::find_if(subscribers.begin(), subscribers.end(),
                              [&](const Client& s) { return s.identity == client.identity; });
    if (known == subscribers.end())
        subscribers.push_back(client);
    else
        known->connection = client.connection;
}

// Collects a client's chained byte-transfer chunks and queues them as one request. True when the
// packet was taken here (pooled, queued with its pool, or dropped with a broken transfer).
//
// A transfer ends when its last chunk comes, when the client starts a new one, when a chunk breaks
// the sequence (the transfer and that chunk are dropped; a shorter packet is a request of its
// own) or when no chunk came for kPoolTimeoutMS: a broken transfer never swallows later requests.
bool _handleSetUEIBytes(Broker& b, const Client& client, const aPacket* p, const std::string& frame) {
    if (!sIsUEI(p)) return false;
    const uint64_t now = aTime_GetMonotonicMSTicks();
    PacketPool* pool = nullptr;
    for (auto it = b.pools.begin(); it != b.pools.end();) {
        if (now - it->lastChunk >= kPoolTimeoutMS) {
            it = b.pools.erase(it);
            continue;
        }
        if (it->client.identity == client.identity) pool = &*it;
        ++it;
    }
    auto drop = [&b](PacketPool* gone) {
        b.pools.remove_if([gone](const PacketPool& x) { return &x == gone; });
    };
    const uint8_t sequence = aUEI_getBytesSequence(p);
    const bool continues = aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
    const bool opening = p->dataSize == kPoolOpeningLength && continues && sequence == 0;
    if (pool && sequence == pool->next && pool->packets.size() < kMaxPoolChunks) {
        pool->packets.push_back(frame);
        pool->lastChunk = now;
        if (continues) {
            pool->next = uint8_t((pool->next + 1) & kSequenceMask);
            return true;
        }
        sEnqueue(b, client, std::move(pool->packets));
        drop(pool);
        return true;
    }
    if (pool) {
        drop(pool);
        if (!opening) return aUEI_getBytesFullPacket(p);
    }
    if (!opening || b.pools.size() >= kMaxPools) return false;
    b.pools.emplace_back();
    b.pools.back().client = client;
    b.pools.back().packets.push_back(frame);
    b.pools.back().lastChunk = now;
    return true;
}

// A client left: its subscription, queued requests and unfinished transfer go.
template <typename Leaving> void sForget(Broker& b, Leaving leaving) {
    {
        std::lock_guard<std::mutex> guard(b.server->frontend.lock());
        auto& subscribers = b.server->subscribers;
        subscribers.erase(std::remove_if(subscribers.begin(), subscribers.end(), leaving), subscribers.end());
        auto& queue = b.server->queue;
        queue.erase(std::remove_if(queue.begin(), queue.end(), [&](const Request& r) { return leaving(r.client); }),
                    queue.end());
    }
    b.pools.remove_if([&](const PacketPool& x) { return leaving(x.client); });
}

// A TCP connection closed.
void sForgetConnection(Broker& b, int connection) {
    if (connection >= 0) sForget(b, [=](const Client& c) { return c.connection == connection; });
}

// Clients of this process that said they left (they have no connection ZeroMQ reports on).
void sForgetDepartedLocals(Broker& b, const std::vector<std::string>& departed) {
    for (const std::string& identity : departed)
        sForget(b, [&](const Client& c) { return c.identity == identity; });
}

// Takes in the monitor's connection events, until it has no more.
void sReadMonitor(Broker& b) {
    void* handle = zsock_resolve(b.server->monitor);
    for (;;) {
        zmq_msg_t part;
        zmq_msg_init(&part);
        if (zmq_msg_recv(&part, handle, ZMQ_DONTWAIT) < 0) {
            zmq_msg_close(&part);
            return;
        }
        // [16-bit event, 32-bit value][endpoint]
        uint16_t event = 0;
        uint32_t value = 0;
        bool isEvent = zmq_msg_size(&part) == 6;
        if (isEvent) {
            memcpy(&event, zmq_msg_data(&part), sizeof event);
            memcpy(&value, static_cast<const uint8_t*>(zmq_msg_data(&part)) + 2, sizeof value);
        }
        while (zmq_msg_more(&part) && zmq_msg_recv(&part, handle, ZMQ_DONTWAIT) >= 0) {
        }
        zmq_msg_close(&part);
        if (isEvent && event == ZMQ_EVENT_DISCONNECTED) sForgetConnection(b, int(value));
    }
}

// Connection events come before any message of a later connection that reuses the descriptor, so
// they are taken in before each frontend message. Asking the socket costs more than a look at its
// notification descriptor, which speaks once an event waits (the monitor is read only by the
// broker, always until it has no more).
void sDrainMonitor(Broker& b) {
    if (!b.server->monitor) return;
    pollfd news = {b.monitorNotifier, POLLIN, 0};
    if (poll(&news, 1, 0) > 0) sReadMonitor(b);
}

void sHandleClientPacket(Broker& b, const Client& client, const uint8_t* data, size_t size) {
    aPacket packet;
    std::string frame;
    if (!sFirstPacket(data, size, &packet, &frame)) return;
    _handleStreamEnable(b, client, &packet);
    if (_handleSetUEIBytes(b, client, &packet, frame) || _isBlacklistedPacket(&packet)) return;
    sEnqueue(b, client, {frame});
}

// Takes one message [identity][frame] off the frontend (lock held); false when none is there. A
// message of another shape is read and dropped (frame left empty).
bool sReceiveClientMessage(aServer* server, Client* client, std::string* frame) {
    void* handle = server->frontend.handle();
    zmq_msg_t part;
    zmq_msg_init(&part);
    if (zmq_msg_recv(&part, handle, ZMQ_DONTWAIT) < 0) {
        zmq_msg_close(&part);
        return false;
    }
    client->identity.assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
    frame->clear();
    for (int index = 1; zmq_msg_more(&part); ++index) {
        if (zmq_msg_recv(&part, handle, ZMQ_DONTWAIT) < 0) break;
        if (index == 1 && !zmq_msg_more(&part)) {
            frame->assign(static_cast<const char*>(zmq_msg_data(&part)), zmq_msg_size(&part));
            client->connection = zmq_msg_get(&part, ZMQ_SRCFD);
        }
    }
    zmq_msg_close(&part);
    return true;
}

// Reads what the frontend has, up to one turn's worth and as far as the queue has room. It reads
// until the frontend has nothing more, which also re-arms its notification descriptor.
void _serverWorker_broker_frontend(Broker& b) {
    aServer* server = b.server;
    b.frontendPending = false;
    for (int n = 0; n < kFrontendBatch && !server->stopping; ++n) {
        sDrainMonitor(b);
        Client client;
        std::string frame;
        {
            std::lock_guard<std::mutex> guard(server->frontend.lock());
            if (server->queue.size() >= kMaxQueuedRequests) {
                b.frontendPending = true;
                return;
            }
            if (!sReceiveClientMessage(server, &client, &frame)) return;
        }
        try {
            sHandleClientPacket(b, client, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
        } catch (...) {
            // Out of memory for one message: it is lost, the server goes on.
        }
    }
    b.frontendPending = true;
}

// A request whose answer did not come in time is given up; its client gets nothing.
void sExpireRequest(aServer* server) {
    std::lock_guard<std::mutex> guard(server->frontend.lock());
    if (server->inFlight && aTime_GetMonotonicMSTicks() >= server->answerDeadline) server->inFlight = false;
}

// Puts the queued requests on the link, one at a time: the next one only once the previous one
// has its answer, or needs none.
void sStartRequests(aServer* server) {
    for (;;) {
        Request request;
        bool answered = false;
        {
            std::lock_guard<std::mutex> guard(server->frontend.lock());
            if (server->inFlight || server->queue.empty()) return;
            request = std::move(server->queue.front());
            server->queue.pop_front();
            aPacket last;
            std::string wire;
            const std::string& l = request.packets.back();
            if (!sFirstPacket(reinterpret_cast<const uint8_t*>(l.data()), l.size(), &last, &wire)) continue;
            answered = _isResponseRequired(&last);
            if (answered) {
                // Set before the put: the answer may come before the put returns.
                server->inFlight = true;
                server->answerTo = request.client;
                server->answerDiscarded = false;
                server->answers = 0;
                server->answerDeadline = aTime_GetMonotonicMSTicks() + kAnswerTimeoutMS;
            }
        }
        for (const std::string& wire : request.packets) {
            aPacket packet;
            std::string unused;
            if (sFirstPacket(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), &packet, &unused) &&
                aLink_PutPacket(server->linkId, &packet) == aErrNone)
                continue;
            std::lock_guard<std::mutex> guard(server->frontend.lock());
            server->inFlight = false; // nothing will answer it
            break;
        }
    }
}

void _serverWorker_broker_beacon(Broker& b) {
    zmsg_t* msg = zmsg_recv(b.server->beacon);
    if (!msg) return;
    zframe_t* sender = zmsg_first(msg);
    zframe_t* payload = zmsg_next(msg);
    (void)sender;
    if (b.server->model != 0 && !b.publishing && payload && zframe_size(payload) >= kBeaconDiscoveryLength &&
        memcmp(zframe_data(payload), kBeaconDiscovery, kBeaconDiscoveryLength) == 0) {
        linkSpec spec = _createNetworkSpec(b.server);
        zsock_send(b.server->beacon, "sbi", "PUBLISH", reinterpret_cast<const byte*>(&spec), sizeof spec,
                   kBeaconIntervalMS);
        b.publishing = true;
        b.askBeacon = true;
        b.publishStart = aTime_GetMonotonicMSTicks();
    }
    zmsg_destroy(&msg);
}

void sEndBurstIfOld(Broker& b) {
    if (!b.publishing || aTime_GetMonotonicMSTicks() - b.publishStart < kBeaconBurstMS) return;
    zstr_sendx(b.server->beacon, "SILENCE", nullptr);
    b.publishing = false;
    b.askBeacon = true;
}

// How long the broker may sleep: until the request in flight or the beacon burst runs out.
long sBrokerWaitMS(Broker& b) {
    aServer* server = b.server;
    const uint64_t now = aTime_GetMonotonicMSTicks();
    long wait = -1;
    auto until = [&](uint64_t deadline) {
        long left = deadline > now ? long(deadline - now) : 0;
        if (wait < 0 || left < wait) wait = left;
    };
    {
        std::lock_guard<std::mutex> guard(server->frontend.lock());
        if (b.frontendPending && server->queue.size() < kMaxQueuedRequests) return 0;
        if (server->inFlight) until(server->answerDeadline);
    }
    if (b.publishing) until(b.publishStart + kBeaconBurstMS);
    return wait;
}

// A ZeroMQ socket's notification descriptor.
int sNotifier(void* socket) {
    int fd = -1;
    size_t size = sizeof fd;
    return zmq_getsockopt(zsock_resolve(socket), ZMQ_FD, &fd, &size) == 0 ? fd : -1;
}

// Takes what the beacon actor has for us.
void sReadBeacon(Broker& b) {
    while (zsock_events(b.server->beacon) & ZMQ_POLLIN) _serverWorker_broker_beacon(b);
}

// The broker waits in poll on the frontend's and the monitor's notification descriptors, the
// wake-up channel and (beacon mode) the beacon actor's descriptor. A notification descriptor only
// says that its socket has news, and says it once: each turn reads a socket that spoke until it
// has nothing more. The frontend is read every turn, since the link's in-pipe sends on it too and
// may take in its news (it wakes the broker then).
void _serverWorker_broker(void* arg) {
    Broker b;
    b.server = static_cast<aServer*>(arg);
    aServer* server = b.server;
    pollfd items[4] = {
        {server->frontend.descriptor(), POLLIN, 0},
        {server->frontend.wake().descriptor(), POLLIN, 0},
    };
    nfds_t count = 2;
    const int monitorItem = server->monitor ? int(count) : -1;
    if (server->monitor) {
        b.monitorNotifier = sNotifier(server->monitor);
        items[count++] = {b.monitorNotifier, POLLIN, 0};
    }
    const int beaconItem = server->beacon ? int(count) : -1;
    if (server->beacon) items[count++] = {sNotifier(server->beacon), POLLIN, 0};
    bool firstTurn = true;
    std::vector<std::string> departed;
    while (!server->stopping) {
        if (items[1].revents) {
            server->frontend.wake().drain();
            // Taken before the frontend is read: what such a client sent before it left is in
            // the frontend by now, and is forgotten with it.
            std::lock_guard<std::mutex> guard(server->departedLock);
            departed.swap(server->departed);
        }
        // Read on the first turn whatever it holds: a socket's descriptor only speaks of messages
        // that come after it was once found empty.
        if (monitorItem >= 0 && (firstTurn || items[monitorItem].revents)) sReadMonitor(b);
        _serverWorker_broker_frontend(b);
        if (!departed.empty()) {
            sForgetDepartedLocals(b, departed);
            departed.clear();
        }
        sExpireRequest(server);
        sStartRequests(server);
        if (beaconItem >= 0) {
            if (firstTurn || items[beaconItem].revents) b.askBeacon = true;
            sEndBurstIfOld(b);
            while (b.askBeacon) {
                b.askBeacon = false;
                sReadBeacon(b);
            }
        }
        firstTurn = false;
        if (server->stopping) break;
        if (poll(items, count, int(sBrokerWaitMS(b))) < 0 && errno != EINTR) break;
    }
    if (server->beacon && b.publishing) zstr_sendx(server->beacon, "SILENCE", nullptr);
}

// --- multicast responder -------------------------------------------------------------------------

void _serverWorker_multicastDiscovery(zsock_t* pipe, void* arg) {
    aServer* server = static_cast<aServer*>(arg);
    in_addr group{};
    inet_pton(AF_INET, kServerGroup, &group);
    aMulticastSocket* receiver = nullptr;
    aMulticastSocket* sender = nullptr;
    for (int n = 0; n < kServerPortOffsets && !sender; ++n) {
        receiver = aMulticast_Create(kLoopback, group.s_addr, uint16_t(kServerRequestPortBase + n), false);
        if (!receiver) continue;
        sender = aMulticast_Create(kLoopback, group.s_addr, uint16_t(kServerReplyPortBase + n), true);
        if (!sender) aMulticast_Destroy(&receiver);
    }
    zsock_signal(pipe, sender ? 0 : 1);
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, receiver ? aMulticast_GetDescriptor(receiver) : -1, ZMQ_POLLIN, 0}};
    int count = receiver ? 2 : 1;
    for (;;) {
        if (zmq_poll(items, count, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (items[0].revents) break; // any message on the pipe ends the responder
        if (count < 2 || !items[1].revents) continue;
        uint8_t request[sizeof kServerRequest];
        int64_t length = aMulticast_Receive(receiver, request, sizeof request);
        if (length == int64_t(sizeof request) && memcmp(request, kServerRequest, sizeof request) == 0 &&
            server->model != 0) {
            linkSpec spec = _createNetworkSpec(server);
            aMulticast_Send(sender, &spec, sizeof spec);
        }
    }
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
}

// --- start and stop ------------------------------------------------------------------------------

std::string sDotted(uint32_t address) {
    char text[INET_ADDRSTRLEN + 1] = {};
    aDiscovery_ConvertIPv4Interface(address, text, sizeof text);
    return text;
}

// Beacon mode: a beacon actor on the interface, configured under the interface lock because the
// beacon reads the process-wide interface setting while it configures itself.
bool sStartBeacon(aServer* server) {
    std::string interfaceText = sDotted(server->interfaceAddress);
    if (interfaceText.empty() || !zBeaconInterface_setAndLock(interfaceText.c_str())) return false;
    server->beacon = zactor_new(zbeacon, nullptr);
    char* host = nullptr;
    if (server->beacon) {
        zBeaconInterface_pin();
        zsock_send(server->beacon, "si", "CONFIGURE", kBeaconPort);
        host = zstr_recv(server->beacon);
    }
    zBeaconInterface_unlock();
    in_addr address{};
    bool ok = host && *host && inet_pton(AF_INET, host, &address) == 1;
    zstr_free(&host);
    if (!ok) return false;
    server->beaconHost = address.s_addr;
    zsock_send(server->beacon, "sb", "SUBSCRIBE", kBeaconDiscovery, kBeaconDiscoveryLength);
    return true;
}

bool _configureInterface(aServer* server) {
    uint32_t interfaces[kMaxInterfaces];
    int32_t count = server->localOnly ? 0 : aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    if (count > 0) {
        server->beaconMode = true;
        if (server->interfaceAddress == 0 || server->interfaceAddress == kLoopback)
            server->interfaceAddress = interfaces[0];
        return sStartBeacon(server);
    }
    server->beaconMode = false;
    server->beaconHost = kLoopback;
    if (server->localOnly) server->interfaceAddress = kLoopback;
    server->multicastTask = zactor_new(_serverWorker_multicastDiscovery, server);
    return server->multicastTask != nullptr;
}

void sLocalClientLeft(void* ref, const std::string& identity) {
    aServer* server = static_cast<aServer*>(ref);
    {
        std::lock_guard<std::mutex> guard(server->departedLock);
        server->departed.push_back(identity);
    }
    server->frontend.wake().signal();
}

uint32_t sListeningAddress(const aServer* server) {
    return server->localOnly ? kLoopback : server->interfaceAddress;
}

// Clients of this process connect in-process (aServerLocal.h). Without that they still reach
// the server over TCP, so a failure here does not stop the start.
void sListLocally(aServer* server) {
    char endpoint[96];
    zChannel_Endpoint(endpoint, sizeof endpoint, "aServer", "local");
    if (zsock_bind(server->frontend.socket(), "%s", endpoint) != 0) return;
    server->listedLocally =
        aServerLocal_Add(sListeningAddress(server), server->frontendPort, endpoint, sLocalClientLeft, server);
}

bool _findPortAndBindSocket(aServer* server) {
    std::string address = server->localOnly ? std::string("127.0.0.1") : sDotted(server->interfaceAddress);
    if (address.empty()) return false;
    int port = zsock_bind(server->frontend.socket(), "tcp://%s:*", address.c_str());
    if (port <= 0) return false;
    server->frontendPort = static_cast<uint16_t>(port);
    sListLocally(server);
    return true;
}

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
}

void _deinitServer(aServer* server) {
    if (server->filterInstalled) {
        // Once this returns the filter runs no more.
        aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
        server->filterInstalled = false;
    }
    if (server->listedLocally) {
        aServerLocal_Remove(sListeningAddress(server), server->frontendPort);
        server->listedLocally = false;
    }
    // The broker never blocks on a socket, so it sees the flag within one turn.
    if (server->brokerTask) {
        server->stopping = true;
        server->frontend.wake().signal();
        aThread_Destroy(&server->brokerTask);
    }
    server->stopping = false;
    zactor_destroy(&server->multicastTask);
    if (server->beacon) {
        zactor_destroy(&server->beacon);
        zBeaconInterface_unpin();
    }
    if (server->monitor) {
        zmq_socket_monitor(server->frontend.handle(), nullptr, 0);
        zsock_destroy(&server->monitor);
    }
    server->frontend.destroy();
    server->queue.clear();
    server->subscribers.clear();
    server->departed.clear();
    server->inFlight = false;
    server->streamLength = 0;
    server->frontendPort = 0;
    server->started = false;
}

// Watches the frontend's connections: a client that leaves is forgotten at once.
bool sMonitorFrontend(aServer* server) {
    char endpoint[96];
    zChannel_Endpoint(endpoint, sizeof endpoint, "aServer", "monitor");
    if (zmq_socket_monitor(server->frontend.handle(), endpoint, ZMQ_EVENT_DISCONNECTED) != 0) return false;
    server->monitor = zsock_new(ZMQ_PAIR);
    return server->monitor && zsock_connect(server->monitor, "%s", endpoint) == 0;
}

bool _initServer(aServer* server) {
    sPrepareCzmq();
    zsock_t* frontend = zsock_new(ZMQ_ROUTER);
    if (frontend) {
        zsock_set_linger(frontend, 0);
        zsock_set_maxmsgsize(frontend, kFrontendMaxMessage);
        zsock_set_router_mandatory(frontend, 1);
        zsock_set_sndhwm(frontend, kClientQueueFrames);
    }
    if (!server->frontend.adopt(frontend) || !sMonitorFrontend(server) || !_configureInterface(server) ||
        !_findPortAndBindSocket(server))
        return false;
    server->brokerTask = aThread_Create(_serverWorker_broker, server);
    if (!server->brokerTask) return false;
    if (aLink_InstallUserPacketFilter(server->linkId, _streamingPacketFilter, server) != aErrNone) return false;
    server->filterInstalled = true;
    aLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    return true;
}

} // namespace

// --- interface -----------------------------------------------------------------------------------

aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly) {
    uint32_t identifier = 0;
    if (aLink_GetIdentifier(linkId, &identifier) != aErrNone) return nullptr;
    aServer* server = new (std::nothrow) aServer;
    if (!server) return nullptr;
    server->check = kServerCheck;
    server->linkId = linkId;
    server->serialNumber = identifier;
    server->localOnly = localOnly;
    server->interfaceAddress = interfaceAddress == 0 ? kLoopback : interfaceAddress;
    return server;
}

aErr aServer_Start(aServer* server) {
    if (!server || server->check != kServerCheck) return aErrParam;
    if (server->started) return aErrBusy;
    if (!_initServer(server)) {
        _deinitServer(server);
        return aErrResource;
    }
    server->started = true;
    return aErrNone;
}

aErr aServer_Destroy(aServer** server) {
    if (!server || !*server || (*server)->check != kServerCheck) return aErrParam;
    _deinitServer(*server);
    (*server)->check = 0;
    delete *server;
    *server = nullptr;
    return aErrNone;
}

aErr aServer_GetPort(const aServer* server, uint16_t* port) {
    if (!server || !port || server->check != kServerCheck) return aErrParam;
    *port = server->frontendPort;
    return aErrNone;
}

aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress) {
    if (!server || !interfaceAddress || server->check != kServerCheck) return aErrParam;
    *interfaceAddress = server->interfaceAddress;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServer* server, uint8_t address) {
    if (!server || server->check != kServerCheck) return aErrParam;
    server->moduleAddress = address;
    return aErrNone;
}

aErr aServer_SetModel(aServer* server, uint8_t model) {
    if (!server || server->check != kServerCheck) return aErrParam;
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServer* server) {
    if (!server || server->check != kServerCheck) return aErrParam;
    if (!server->started) return aErrNotReady;
    std::lock_guard<std::mutex> guard(server->frontend.lock());
    server->queue.clear();
    if (server->inFlight) server->answerDiscarded = true;
    return aErrNone;
}
