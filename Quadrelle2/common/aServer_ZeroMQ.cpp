// Network server sharing one module's link.
//
// Threads and sockets (each ZeroMQ socket belongs to one thread):
//   broker task   the ROUTER frontend, the broker ends of the sync and streaming channels, the
//                 beacon actor (beacon mode). Matches clients, answers and subscribers.
//   sync task     the task end of the sync channel; runs one request at a time on the link.
//   link in-pipe  the filter end of the streaming channel (through the link's user filter).
//   responder     the loopback multicast discovery socket (local-only servers).
// The channels are inproc DEALER pairs: nothing outside this process can reach them.
//
// Every request the broker hands to the sync task carries the asking client's identity, and
// every request gets exactly one message back (answer packets or "dropped"). Answers therefore
// reach the client that asked whatever happens to other requests, e.g. a 3-byte answer packet
// cannot be taken for a command and a request that needs no answer cannot shift the answers of
// later requests onto the wrong clients.
//
// Nothing waits on a timer while idle: the tasks block in poll until a socket or their pipe
// speaks; only a running beacon burst and a pending request have time limits.
#include "aServer_ZeroMQ.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <czmq.h>
#include <list>
#include <mutex>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aMulticast.h"
#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"
#include "zBeaconInterface.h"
#include "zChannel.h"
#include "aServerDiscovery.h"

namespace {

constexpr uint16_t kServerCheck = 0x5E4F;
constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network order

// Frames from clients hold one packet wire image.
constexpr size_t kMinFrame = 2;
constexpr size_t kMaxFrame = aPACKET_MAX_DATA + 2;
// A peer sending a larger message is disconnected by ZeroMQ before it is ever buffered whole.
constexpr int64_t kFrontendMaxMessage = 256;

// A request's answer packets, each awaited this long.
constexpr uint64_t kAnswerTimeoutMS = 2000;
// Waits on the link are cut into slices so a stop is seen promptly.
constexpr uint64_t kAnswerSliceMS = 100;
// A module that keeps chaining chunks cannot make one answer grow without bound.
constexpr size_t kMaxAnswerPackets = 1024;

// Stream enable: the client wants the module's streamed values.
constexpr uint8_t kStreamEnableLength = 7;
constexpr uint8_t kStreamEnableCommand = 0x5D;
constexpr uint8_t kStreamEnableOption = 0x81;
constexpr size_t kMaxSubscribers = 64;

// Byte-transfer pooling: a client's chained chunks go to the module in one piece.
constexpr uint8_t kPoolOpeningLength = 28;
constexpr uint32_t kPoolTimeToLive = 2000;
constexpr size_t kMaxPools = 64;

// Streamed values are batched up to this size and flushed at every heartbeat.
constexpr size_t kStreamBufferSize = 4096;
constexpr size_t kStreamFlushAbove = kStreamBufferSize - kMaxFrame - 1; // 4065

// Beacon discovery.
constexpr uint64_t kBeaconBurstMS = 2000;
constexpr int kMaxInterfaces = 50;

// Broker pipe signal that forgets every waiting request.
constexpr uint8_t kSignalFlush = 5;


// CZMQ would otherwise install its own SIGINT/SIGTERM handlers on first use, which only set a
// flag: Ctrl-C would stop ending the program once a server had run.
void sPrepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] { zsys_handler_set(nullptr); });
}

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
    std::atomic<bool> stopping{false};

    zsock_t* frontend = nullptr;
    zsock_t* syncBroker = nullptr;
    zsock_t* syncTaskEnd = nullptr;
    zsock_t* streamBroker = nullptr;
    zsock_t* streamFilter = nullptr;
    zactor_t* brokerTask = nullptr;
    zactor_t* syncTask = nullptr;
    zactor_t* beacon = nullptr;
    zactor_t* multicastTask = nullptr;
    bool filterInstalled = false;
    // Guards the broker's pipe, used by FlushFIFO and by the stop.
    std::mutex pipeLock;

    // Belongs to the link's in-pipe (the streaming filter).
    uint8_t streamBuffer[kStreamBufferSize];
    uint16_t streamLength = 0;
};

namespace {

// --- packets ---------------------------------------------------------------------------------

// One packet wire image whose length byte matches the frame; anything else is refused.
bool sFrameToPacket(const uint8_t* data, size_t size, aPacket* packet) {
    if (size < kMinFrame || size > kMaxFrame || size_t(data[1]) + 2 != size) return false;
    memset(packet, 0, sizeof *packet);
    packet->check = aPACKET_CHECK;
    packet->address = data[0];
    packet->dataSize = data[1];
    packet->byteCount = static_cast<uint8_t>(size);
    memcpy(packet->data, data + 2, packet->dataSize);
    return true;
}

size_t sWireImage(const aPacket* packet, uint8_t* out) {
    out[0] = packet->address;
    out[1] = packet->dataSize;
    memcpy(out + 2, packet->data, packet->dataSize);
    return packet->dataSize + 2u;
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

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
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

// --- sockets ---------------------------------------------------------------------------------


// Sends [identity][data] through the ROUTER without ever blocking; false when the client is gone.
bool sSendTo(zsock_t* frontend, const std::string& identity, const void* data, size_t size) {
    void* handle = zsock_resolve(frontend);
    if (zmq_send(handle, identity.data(), identity.size(), ZMQ_SNDMORE | ZMQ_DONTWAIT) < 0)
        return errno != EHOSTUNREACH;
    zmq_send(handle, data, size, ZMQ_DONTWAIT);
    return true;
}

std::string sFrameText(zframe_t* frame) {
    return frame ? std::string(reinterpret_cast<const char*>(zframe_data(frame)), zframe_size(frame)) : std::string();
}

// --- broker task -----------------------------------------------------------------------------

struct PacketPool {
    std::string identity;
    std::vector<std::string> packets;
    uint8_t count = 0;
    uint32_t timeToLive = kPoolTimeToLive;
};

struct Broker {
    aServer* server;
    std::vector<std::string> subscribers;
    std::list<PacketPool> pools;
    // Requests carry the generation they arrived in; a flush starts a new one.
    uint32_t generation = 0;
    bool publishing = false;
    uint64_t publishStart = 0;
};

// Hands one request to the sync task: [identity][generation][packet].
void sForward(Broker& b, const std::string& identity, const std::string& frame) {
    zmsg_t* msg = zmsg_new();
    if (!msg) return;
    zmsg_addmem(msg, identity.data(), identity.size());
    zmsg_addmem(msg, &b.generation, sizeof b.generation);
    zmsg_addmem(msg, frame.data(), frame.size());
    zmsg_send(&msg, b.server->syncBroker);
}

void _handleStreamEnable(Broker& b, const std::string& identity, const aPacket* p) {
    if (!_isStreamEnable(p)) return;
    if (std::find(b.subscribers.begin(), b.subscribers.end(), identity) != b.subscribers.end()) return;
    if (b.subscribers.size() < kMaxSubscribers) b.subscribers.push_back(identity);
}

// Collects a client's chained byte-transfer chunks and forwards them in one go. True when the
// packet was taken here (pooled, forwarded with its pool, or dropped as out of sequence).
bool _handleSetUEIBytes(Broker& b, const std::string& identity, const aPacket* p, const std::string& frame) {
    if (!sIsUEI(p)) return false;
    PacketPool* pool = nullptr;
    for (auto it = b.pools.begin(); it != b.pools.end();) {
        if (it->timeToLive == 0) {
            it = b.pools.erase(it);
            continue;
        }
        --it->timeToLive;
        if (it->identity == identity) pool = &*it;
        ++it;
    }
    uint8_t sequence = aUEI_getBytesSequence(p);
    bool continues = aUEI_getBytesFullPacket(p) && aUEI_getBytesContinue(p);
    if (!pool) {
        if (p->dataSize != kPoolOpeningLength || !continues || sequence != 0 || b.pools.size() >= kMaxPools)
            return false;
        b.pools.emplace_back();
        b.pools.back().identity = identity;
        b.pools.back().packets.push_back(frame);
        return true;
    }
    if (sequence != pool->count + 1) return true; // out of sequence: dropped; the pool runs out
    pool->packets.push_back(frame);
    if (continues) {
        ++pool->count;
        return true;
    }
    for (const std::string& packet : pool->packets)
        sForward(b, identity, packet);
    for (auto it = b.pools.begin(); it != b.pools.end(); ++it) {
        if (&*it == pool) {
            b.pools.erase(it);
            break;
        }
    }
    return true;
}

void _serverWorker_broker_frontend(Broker& b) {
    zmsg_t* msg = zmsg_recv(b.server->frontend);
    if (!msg) return;
    if (zmsg_size(msg) == 2) {
        zframe_t* idFrame = zmsg_first(msg);
        zframe_t* data = zmsg_next(msg);
        aPacket packet;
        if (sFrameToPacket(zframe_data(data), zframe_size(data), &packet)) {
            std::string identity = sFrameText(idFrame);
            std::string frame = sFrameText(data);
            _handleStreamEnable(b, identity, &packet);
            if (!_handleSetUEIBytes(b, identity, &packet, frame) && !_isBlacklistedPacket(&packet))
                sForward(b, identity, frame);
        }
    }
    zmsg_destroy(&msg);
}

// The sync task's answer to one request: [identity][generation][command][packets...].
void _serverWorker_broker_sync(Broker& b) {
    zmsg_t* msg = zmsg_recv(b.server->syncBroker);
    if (!msg) return;
    zframe_t* idFrame = zmsg_first(msg);
    zframe_t* generation = zmsg_next(msg);
    zframe_t* command = zmsg_next(msg);
    uint32_t gen = 0;
    if (generation && zframe_size(generation) == sizeof gen) memcpy(&gen, zframe_data(generation), sizeof gen);
    if (command && zframe_size(command) == 3 && zframe_data(command)[0] == SERVER_CMD_INCOMING_PACKETS &&
        generation && gen == b.generation) {
        std::string identity = sFrameText(idFrame);
        for (zframe_t* f = zmsg_next(msg); f; f = zmsg_next(msg))
            sSendTo(b.server->frontend, identity, zframe_data(f), zframe_size(f));
    }
    zmsg_destroy(&msg);
}

void _serverWorker_broker_streaming(Broker& b) {
    zframe_t* batch = zframe_recv(b.server->streamBroker);
    if (!batch) return;
    for (auto it = b.subscribers.begin(); it != b.subscribers.end();) {
        if (sSendTo(b.server->frontend, *it, zframe_data(batch), zframe_size(batch)))
            ++it;
        else
            it = b.subscribers.erase(it); // disconnected: nobody to send to any more
    }
    zframe_destroy(&batch);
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
        b.publishStart = aTime_GetMonotonicMSTicks();
    }
    zmsg_destroy(&msg);
}

void sEndBurstIfOld(Broker& b) {
    if (!b.publishing || aTime_GetMonotonicMSTicks() - b.publishStart < kBeaconBurstMS) return;
    zstr_sendx(b.server->beacon, "SILENCE", nullptr);
    b.publishing = false;
}

int sBrokerWaitMS(const Broker& b) {
    if (!b.publishing) return -1;
    uint64_t age = aTime_GetMonotonicMSTicks() - b.publishStart;
    return age >= kBeaconBurstMS ? 0 : int(kBeaconBurstMS - age);
}

// Returns false when the pipe asks the task to end.
bool _serverWorker_broker_pipe(Broker& b, zsock_t* pipe) {
    zmsg_t* msg = zmsg_recv(pipe);
    if (!msg) return false;
    bool flush = zmsg_signal(msg) == kSignalFlush;
    zmsg_destroy(&msg);
    if (!flush) return false;
    ++b.generation;
    return true;
}

void _serverWorker_broker(zsock_t* pipe, void* arg) {
    Broker b;
    b.server = static_cast<aServer*>(arg);
    aServer* server = b.server;
    zpoller_t* poller = zpoller_new(pipe, server->syncBroker, server->frontend, server->streamBroker, nullptr);
    if (poller && server->beacon) zpoller_add(poller, server->beacon);
    zsock_signal(pipe, poller ? 0 : 1);
    bool running = poller != nullptr;
    while (running) {
        void* which = zpoller_wait(poller, sBrokerWaitMS(b));
        try {
            if (which == pipe)
                running = _serverWorker_broker_pipe(b, pipe);
            else if (which == server->frontend)
                _serverWorker_broker_frontend(b);
            else if (which == server->syncBroker)
                _serverWorker_broker_sync(b);
            else if (which == server->streamBroker)
                _serverWorker_broker_streaming(b);
            else if (server->beacon && which == server->beacon)
                _serverWorker_broker_beacon(b);
            else if (!which && zpoller_terminated(poller))
                running = false;
        } catch (...) {
            // Out of memory for one message: it is lost, the server goes on.
        }
        if (server->beacon) sEndBurstIfOld(b);
    }
    if (server->beacon && b.publishing) zstr_sendx(server->beacon, "SILENCE", nullptr);
    zpoller_destroy(&poller);
}

// --- sync task ---------------------------------------------------------------------------------

// The next packet from the module within timeoutMS, or null; gives up at once on a stop.
aPacket* sAwaitAnswer(aServer* server, uint64_t timeoutMS) {
    uint64_t deadline = aTime_GetMonotonicMSTicks() + timeoutMS;
    while (!server->stopping) {
        uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) return nullptr;
        uint64_t slice = std::min(deadline - now, kAnswerSliceMS);
        aPacket* p = aLink_AwaitPacket(server->linkId, slice);
        if (p) return p;
        if (aLink_GetStatus(server->linkId) == aLinkStatusNoStream) return nullptr; // the link is gone
        // A link that is not running returns at once; the rest of the slice is slept, not spun.
        uint64_t spent = aTime_GetMonotonicMSTicks() - now;
        if (spent < slice) aTime_MSSleep(static_cast<uint32_t>(slice - spent));
    }
    return nullptr;
}

void _serverWorker_syncCommands_syncBackend(aServer* server, zsock_t* channel) {
    zmsg_t* request = zmsg_recv(channel);
    if (!request) return;
    zmsg_t* reply = zmsg_new();
    zframe_t* identity = zmsg_pop(request);
    zframe_t* generation = zmsg_pop(request);
    zframe_t* frame = zmsg_pop(request);
    zmsg_destroy(&request);
    aPacket packet;
    if (!reply || !identity || !generation || !frame ||
        !sFrameToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
        zframe_destroy(&identity);
        zframe_destroy(&generation);
        zframe_destroy(&frame);
        zmsg_destroy(&reply);
        return;
    }
    zframe_destroy(&frame);
    zmsg_append(reply, &identity);
    zmsg_append(reply, &generation);

    std::vector<aPacket*> answers;
    // An answer that came too late for an earlier request must not pass for this one's.
    aLink_DrainPackets(server->linkId, sAcceptAll, nullptr);
    aErr err = aLink_PutPacket(server->linkId, &packet);
    if (err == aErrNone && _isResponseRequired(&packet)) {
        while (answers.size() < kMaxAnswerPackets) {
            aPacket* answer = sAwaitAnswer(server, kAnswerTimeoutMS);
            if (!answer) break;
            answers.push_back(answer);
            if (!_doesPacketContinue(answer)) break;
        }
    }
    uint8_t command[3] = {SERVER_CMD_DROPPED_PACKET, 0, 0};
    if (!answers.empty()) {
        command[0] = SERVER_CMD_INCOMING_PACKETS;
        command[1] = static_cast<uint8_t>(answers.size() >> 8);
        command[2] = static_cast<uint8_t>(answers.size() & 0xFF);
    }
    zmsg_addmem(reply, command, sizeof command);
    for (aPacket*& answer : answers) {
        uint8_t wire[kMaxFrame];
        zmsg_addmem(reply, wire, sWireImage(answer, wire));
        aPacket_Destroy(&answer);
    }
    zmsg_send(&reply, channel);
}

void _serverWorker_syncCommands(zsock_t* pipe, void* arg) {
    aServer* server = static_cast<aServer*>(arg);
    zpoller_t* poller = zpoller_new(pipe, server->syncTaskEnd, nullptr);
    zsock_signal(pipe, poller ? 0 : 1);
    while (poller) {
        void* which = zpoller_wait(poller, -1);
        if (which == server->syncTaskEnd) {
            try {
                _serverWorker_syncCommands_syncBackend(server, server->syncTaskEnd);
            } catch (...) {
            }
            continue;
        }
        if (which == pipe || zpoller_terminated(poller)) break;
    }
    zpoller_destroy(&poller);
}

// --- streaming filter (link in-pipe) -------------------------------------------------------------

void sFlushStreamBuffer(aServer* server) {
    if (server->streamLength == 0) return;
    // Never blocks the link's reader: a batch nobody can take now is lost, like any stale value.
    zmq_send(zsock_resolve(server->streamFilter), server->streamBuffer, server->streamLength, ZMQ_DONTWAIT);
    server->streamLength = 0;
}

uint8_t _streamingPacketFilter(const aPacket* packet, const void* ref) {
    aServer* server = const_cast<aServer*>(static_cast<const aServer*>(ref));
    if (aUEI_isStreamPacket(packet)) {
        server->streamLength = static_cast<uint16_t>(server->streamLength +
                                                     sWireImage(packet, server->streamBuffer + server->streamLength));
        if (server->streamLength > kStreamFlushAbove) sFlushStreamBuffer(server);
        return 1;
    }
    if (sIsHeartbeat(packet)) sFlushStreamBuffer(server);
    return 0;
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

bool _findPortAndBindSocket(aServer* server) {
    std::string address = server->localOnly ? std::string("127.0.0.1") : sDotted(server->interfaceAddress);
    if (address.empty()) return false;
    int port = zsock_bind(server->frontend, "tcp://%s:*", address.c_str());
    if (port <= 0) return false;
    server->frontendPort = static_cast<uint16_t>(port);
    return true;
}

void sDestroyActor(aServer* server, zactor_t** actor) {
    if (!*actor) return;
    std::lock_guard<std::mutex> guard(server->pipeLock);
    zactor_destroy(actor);
}

void _deinitServer(aServer* server) {
    server->stopping = true;
    if (server->filterInstalled) {
        // Once this returns the filter runs no more, so its socket can go.
        aLink_InstallUserPacketFilter(server->linkId, nullptr, nullptr);
        server->filterInstalled = false;
    }
    sDestroyActor(server, &server->syncTask);
    sDestroyActor(server, &server->brokerTask);
    sDestroyActor(server, &server->multicastTask);
    if (server->beacon) {
        zactor_destroy(&server->beacon);
        zBeaconInterface_unpin();
    }
    zsock_destroy(&server->streamFilter);
    zsock_destroy(&server->streamBroker);
    zsock_destroy(&server->syncTaskEnd);
    zsock_destroy(&server->syncBroker);
    zsock_destroy(&server->frontend);
    server->streamLength = 0;
    server->frontendPort = 0;
    server->started = false;
}

bool _initServer(aServer* server) {
    sPrepareCzmq();
    server->stopping = false;
    server->frontend = zChannel_NewSocket(ZMQ_ROUTER);
    server->syncBroker = zChannel_NewSocket(ZMQ_DEALER);
    server->syncTaskEnd = zChannel_NewSocket(ZMQ_DEALER);
    server->streamBroker = zChannel_NewSocket(ZMQ_DEALER);
    server->streamFilter = zChannel_NewSocket(ZMQ_DEALER);
    if (!server->frontend || !server->syncBroker || !server->syncTaskEnd || !server->streamBroker ||
        !server->streamFilter)
        return false;
    zsock_set_maxmsgsize(server->frontend, kFrontendMaxMessage);
    zsock_set_router_mandatory(server->frontend, 1);
    if (!_configureInterface(server) || !_findPortAndBindSocket(server) ||
        !zChannel_Open("aServer", "streaming", server->streamBroker, server->streamFilter) ||
        !zChannel_Open("aServer", "sync", server->syncBroker, server->syncTaskEnd))
        return false;
    server->brokerTask = zactor_new(_serverWorker_broker, server);
    if (!server->brokerTask) return false;
    server->syncTask = zactor_new(_serverWorker_syncCommands, server);
    if (!server->syncTask) return false;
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
    std::lock_guard<std::mutex> guard(server->pipeLock);
    if (!server->brokerTask) return aErrNotReady;
    return zsock_signal(server->brokerTask, kSignalFlush) == 0 ? aErrNone : aErrIO;
}
