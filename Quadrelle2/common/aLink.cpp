#include "aLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "aDeadline.h"
#include "aLinkReceiver.h"
#include "aMutex.h"
#include "aServer_ZeroMQ.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "aThread.h"
#include "aTime.h"
#include "packetfifo.h"

namespace {

constexpr uint16_t kLinkCheck = 0xCEED;

// Link types as kept in the table (linkType values; 0 is a legacy stream link).
constexpr uint32_t kTypeLegacy = linkTypeInvalid;
constexpr uint32_t kTypeUSB = linkTypeUSB;
constexpr uint32_t kTypeTCPIP = linkTypeTCPIP;
constexpr uint32_t kTypeSerial = linkTypeSerial;
constexpr uint32_t kTypeClient = linkTypeAEther;

// Start and synchronisation give the pipes and the module 2 seconds.
constexpr auto kStartTimeout = std::chrono::milliseconds(2000);
constexpr auto kSyncTimeout = std::chrono::milliseconds(2000);
constexpr auto kStatusPoll = std::chrono::milliseconds(1);
// After a handshake the module still answers the surplus sync requests.
constexpr uint32_t kSyncSettleMS = 100;
// What a reply wait may still read from the stream once its deadline has passed.
constexpr uint32_t kReadPastDeadlineBytes = 4096;
// The writer sleeps until a packet is queued or it is woken on stop: an idle link
// costs no wake-ups.
constexpr uint64_t kOutPipeAwaitMS = UINT64_MAX;
// During a handshake, a line quiet for this long gets the sync requests again. It is
// the reader's only timer: otherwise it waits for input without a time limit and is
// woken (aStream_Wake) when it must look at its flags.
constexpr uint32_t kSyncQuietMS = 100;
// A stream that calls itself readable twice in a row and then has nothing is not
// waited on again before this pause (a stream that cannot wait must not make the
// reader spin).
constexpr uint32_t kEmptyReadablePauseMS = 100;
// A get procedure that took this long has waited by itself; such a stream is not waited
// on after it (every stream of the library returns at once and waits in its wait procedure).
constexpr auto kGetWaitedItself = std::chrono::milliseconds(20);
constexpr uint32_t kIOErrorPauseMS = 100;
// While callers wait for replies they read the stream themselves and the reader thread
// stays parked; it takes over again once no caller has waited for this long (and at
// once when the link leaves aLinkStatusRunning or stops). Packets that arrive while
// nobody waits are therefore read at most this late; heartbeats have seconds.
constexpr auto kCallerReadWindow = std::chrono::milliseconds(20);
// Pooled writes: one stream write of at most this many bytes.
constexpr size_t kPoolBatchSize = 4096;
constexpr size_t kMaxWireBytes = aPACKET_MAX_WIRE;
// Reset reopens the transport this many times, this far apart.
constexpr int kResetAttempts = 20;
constexpr uint32_t kResetRetryMS = 100;

// The ring of the packet log. One byte always stays free so that full and empty differ.
struct aPacketLog {
    uint8_t* ring;
    uint32_t size;
    uint32_t readPosition;
    uint32_t writePosition;
    bool enabled;
};

} // namespace

struct aLink {
    uint16_t check = 0;
    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> status{aLinkStatusNoStream};
    std::atomic<uint64_t> inboundFifo{0};
    std::atomic<uint64_t> outboundFifo{0};
    // The assembling packet, sync state and sync address live in the receiver.
    aLinkReceiver receiver{};
    aThread* inPipeThread = nullptr;
    aThread* outPipeThread = nullptr;
    aThreadProc inPipeProc = nullptr;
    aThreadProc outPipeProc = nullptr;
    std::atomic<bool> inPipeUp{false};
    std::atomic<bool> outPipeUp{false};
    aStream* stream = nullptr;
    std::atomic<uint32_t> heartbeatState{0};
    aPacketLog* packetLog = nullptr; // guarded by logLock
    uint32_t logSize = 0;            // guarded by logLock
    aMutex* logLock = nullptr;
    aPacketLogNotifyProc logNotify = nullptr; // guarded by logLock
    void* logNotifyRef = nullptr;
    aPacketFilterProc userFilter = nullptr; // guarded by filterLock
    const void* userFilterRef = nullptr;
    aMutex* filterLock = nullptr;
    // Whether a packet log or a user filter exists, changed under its lock: a packet
    // on a link with neither costs no lock.
    std::atomic<bool> logging{false};
    std::atomic<bool> filtering{false};
    std::atomic<bool> pooled{false};
    // Start, stop, reset and teardown of one link happen one at a time.
    std::mutex lifecycle;
    // Whoever writes to the stream holds this: the writer thread, or a caller whose
    // packet goes straight out because nothing is queued ahead of it (no thread hop on
    // the request path). directWrites, changed under the lock, says whether that is allowed.
    std::mutex writeLock;
    std::atomic<bool> directWrites{false};
    // Who reads the stream. The reader thread does while no caller waits for a reply;
    // a caller waiting in aLink_AwaitFirst reads it itself (so the reply reaches it with
    // no hand-off between threads) while the reader thread stays parked, and further
    // callers wait on the inbound FIFO for what the reading one finds. Only for streams
    // that wait and can be woken from the wait (sockets, serial ports, USB, network clients).
    // readLock is held by whoever reads: the stream's get and wait procedures and the
    // receiver belong to its holder. The stream pointer changes under readLock and roleLock.
    std::mutex readLock;
    std::mutex roleLock; // guards reader, callersWaiting, callerLeft
    std::condition_variable roleChanged; // the parked reader thread waits on it
    enum class Reader { None, Pipe, Caller } reader = Reader::None;
    int callersWaiting = 0;
    std::chrono::steady_clock::time_point callerLeft{};
    std::atomic<bool> callersMayRead{false};
    // Bumped whenever a reading caller is done, so that waiting callers look again.
    std::atomic<uint64_t> callerTurns{0};
    // Packets put on the inbound FIFO so far; a reading caller looks at the FIFO when it grows.
    std::atomic<uint64_t> packetsQueued{0};
};

namespace {

struct linkEntry {
    uint32_t id = 0;
    uint32_t parentId = 0;
    aServer* server = nullptr; // network server sharing this link, guarded by the table lock
    uint32_t identifier = 0;
    uint32_t port = 0;
    uint32_t clientIndex = 0;
    uint32_t type = 0;
    int16_t useCount = 0;
    aLink link;
};

using EntryRef = std::shared_ptr<linkEntry>;

// Process-wide link table. Callers keep their own reference to an entry while they use
// it, so an entry outlives its removal for as long as a call is still inside it.
struct linkTable {
    std::list<EntryRef> entries; // newest first
    uint32_t nextId = 1;
    uint32_t clientCounter = 0;
    aMutex* lock;
};

linkTable& sTable() {
    static linkTable* table = [] {
        auto* t = new linkTable;
        t->lock = aMutex_Create("aLink_Managed");
        return t;
    }();
    return *table;
}

class TableGuard {
  public:
    TableGuard() { aMutex_Lock(sTable().lock); }
    ~TableGuard() { aMutex_Unlock(sTable().lock); }
    TableGuard(const TableGuard&) = delete;
    TableGuard& operator=(const TableGuard&) = delete;
};

class MutexGuard {
  public:
    explicit MutexGuard(aMutex* m) : mMutex(m) { aMutex_Lock(mMutex); }
    ~MutexGuard() { aMutex_Unlock(mMutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    aMutex* mMutex;
};

EntryRef sCreateEntry(uint32_t type, uint32_t identifier, uint32_t port, uint32_t clientIndex = 0) {
    try {
        auto entry = std::make_shared<linkEntry>();
        entry->type = type;
        entry->identifier = identifier;
        entry->port = port;
        entry->clientIndex = clientIndex;
        TableGuard guard;
        entry->id = sTable().nextId++;
        entry->link.id = entry->id;
        sTable().entries.push_front(entry);
        return entry;
    } catch (...) {
        return nullptr;
    }
}

EntryRef sFindById(uint32_t id) {
    if (id == 0) return nullptr;
    TableGuard guard;
    for (const EntryRef& e : sTable().entries)
        if (e->id == id) return e;
    return nullptr;
}

// Finds a link of this kind to this module and takes one more use of it. A USB link
// that already serves a network server is refused (it must be reached as a client).
enum class Reuse { None, Taken, Refused };
// port: when given, the entry must have that port too.
Reuse sReuse(uint32_t type, uint32_t identifier, uint32_t* id, const uint16_t* port = nullptr) {
    TableGuard guard;
    for (const EntryRef& e : sTable().entries) {
        if (e->type != type || e->identifier != identifier) continue;
        if (port && e->port != *port) continue;
        if (e->server) return Reuse::Refused;
        ++e->useCount;
        *id = e->id;
        return Reuse::Taken;
    }
    return Reuse::None;
}

void sChangeUses(const EntryRef& entry, int16_t delta) {
    TableGuard guard;
    entry->useCount = static_cast<int16_t>(entry->useCount + delta);
}

// Drops one use; the entry leaves the table when it was the last one (returned then).
EntryRef sReleaseUse(uint32_t id, bool* found) {
    TableGuard guard;
    auto& entries = sTable().entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->id != id) continue;
        *found = true;
        EntryRef entry = *it;
        if (--entry->useCount > 0) return nullptr;
        entries.erase(it);
        return entry;
    }
    *found = false;
    return nullptr;
}

aLink* sLink(const EntryRef& entry) {
    return entry && entry->link.check == kLinkCheck ? &entry->link : nullptr;
}

// --- packet log -------------------------------------------------------------------

uint32_t sLogUsed(const aPacketLog* log) {
    return (log->writePosition + log->size - log->readPosition) % log->size;
}

uint8_t sLogByte(const aPacketLog* log, uint32_t offset) {
    return log->ring[(log->readPosition + offset) % log->size];
}

void sLogDropOldest(aPacketLog* log) {
    uint32_t length = sLogByte(log, 1);
    log->readPosition = (log->readPosition + 2 + length) % log->size;
}

aErr sLogAdd(aPacketLog* log, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    if (length > 0xFF) return aErrSize; // the record keeps its length in one byte
    if (length + 2 >= log->size) return aErrOverrun;
    while (log->size - 1 - sLogUsed(log) < length + 2)
        sLogDropOldest(log);
    uint32_t w = log->writePosition;
    log->ring[w] = direction;
    log->ring[(w + 1) % log->size] = static_cast<uint8_t>(length);
    for (uint32_t i = 0; i < length; ++i)
        log->ring[(w + 2 + i) % log->size] = bytes[i];
    log->writePosition = (w + 2 + length) % log->size;
    return aErrNone;
}

void sLogDestroy(aPacketLog** log) {
    if (!*log) return;
    delete[](*log)->ring;
    delete *log;
    *log = nullptr;
}

void sLogPacket(aLink* link, uint8_t direction, const aPacket* packet) {
    if (!link->logging) return;
    MutexGuard guard(link->logLock);
    if (!link->packetLog) return;
    uint8_t wire[kMaxWireBytes];
    size_t n = aPacket_WireImage(packet, wire);
    if (sLogAdd(link->packetLog, direction, static_cast<uint32_t>(n), wire) == aErrNone && link->logNotify)
        link->logNotify(link->logNotifyRef);
}

// --- pipes --------------------------------------------------------------------------

aErr sPutControl(aLink* link, uint8_t address, uint8_t length, uint8_t byte) {
    aPacket* packet = aPacket_CreateWithData(address, length, &byte);
    if (!packet) return aErrMemory;
    aErr err = aPacketFifo_Put(link->outboundFifo, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr sSendSyncRequest(void* ref) {
    return sPutControl(static_cast<aLink*>(ref), cmdLINKSYNC, 0, 0);
}

aErr sHandlePacket(void* ref, const aPacket* packet) {
    aLink* link = static_cast<aLink*>(ref);
    sLogPacket(link, aPACKETLOG_FROM_MODULE, packet);
    if (link->filtering) {
        MutexGuard guard(link->filterLock);
        if (link->userFilter && link->userFilter(packet, link->userFilterRef)) return aErrNone;
    }
    if (packet->dataSize == 2 && packet->data[0] == 0) {
        // Heartbeat: 0 = up, 1 = down. The module expects it echoed with 2 added.
        uint8_t answer[2] = {0, static_cast<uint8_t>(packet->data[1] + 2)};
        link->heartbeatState = answer[1];
        aPacket* reply = aPacket_CreateWithData(packet->address, 2, answer);
        aErr err = reply ? aPacketFifo_Put(link->outboundFifo, reply) : aErrMemory;
        aPacket_Destroy(&reply);
        link->heartbeatState = 0;
        return err;
    }
    aErr err = aPacketFifo_Put(link->inboundFifo, packet);
    link->packetsQueued.fetch_add(1, std::memory_order_relaxed);
    return err;
}

// The reader thread parks here while callers read the stream themselves (see aLink).
void sParkWhileCallersRead(aLink* link) {
    using Clock = std::chrono::steady_clock;
    std::unique_lock<std::mutex> role(link->roleLock);
    if (link->reader == aLink::Reader::Pipe) link->reader = aLink::Reader::None;
    while (link->running && link->status == aLinkStatusRunning && link->callersMayRead) {
        if (link->callersWaiting > 0) {
            link->roleChanged.wait_for(role, kCallerReadWindow);
            continue;
        }
        auto until = link->callerLeft + kCallerReadWindow;
        if (Clock::now() >= until) break;
        link->roleChanged.wait_until(role, until);
    }
    link->reader = aLink::Reader::Pipe;
}

void sKickParkedReader(aLink* link) {
    { std::lock_guard<std::mutex> role(link->roleLock); }
    link->roleChanged.notify_all();
}

// One turn of the reader thread, holding readLock: every byte there is, then one wait
// for more. Returns true when a read error calls for the pause (taken without the lock).
bool sInPipeTurn(aLink* link, bool& readableButEmpty) {
    for (;;) {
        if (!link->running) return false;
        aLinkReceiver_PickUpSyncRequest(&link->receiver);
        uint8_t byte = 0;
        auto before = std::chrono::steady_clock::now();
        aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNone) {
            readableButEmpty = false;
            aLinkReceiver_Byte(&link->receiver, byte);
            continue;
        }
        if (err != aErrNotReady) {
            link->status = aLinkStatusIOError;
            return true;
        }
        if (std::chrono::steady_clock::now() - before < kGetWaitedItself) {
            uint32_t limit = link->status == aLinkStatusSyncing ? kSyncQuietMS : aSTREAM_WAIT_FOREVER;
            aErr wait = aStream_WaitReadable(link->stream, limit);
            if (wait == aErrNone && !readableButEmpty) {
                readableButEmpty = true;
                return false;
            }
            if (wait == aErrNone) aTime_MSSleep(kEmptyReadablePauseMS);
        }
        readableButEmpty = false;
        aLinkReceiver_Quiet(&link->receiver);
        return false;
    }
}

void sInPipeProcess(void* arg) {
    aLink* link = static_cast<aLink*>(arg);
    {
        std::lock_guard<std::mutex> reading(link->readLock);
        link->heartbeatState = 0;
        aLinkReceiver_Restart(&link->receiver);
    }
    link->inPipeUp = true;
    link->status = aLinkStatusRunning;

    // Set when a wait said "readable" but the next get still had nothing: a stream
    // that cannot wait (or a closed peer) must not make this loop spin.
    bool readableButEmpty = false;
    while (link->running) {
        sParkWhileCallersRead(link);
        bool failed;
        {
            std::lock_guard<std::mutex> reading(link->readLock);
            failed = sInPipeTurn(link, readableButEmpty);
        }
        if (failed) aTime_MSSleep(kIOErrorPauseMS);
    }
    std::lock_guard<std::mutex> role(link->roleLock);
    if (link->reader == aLink::Reader::Pipe) link->reader = aLink::Reader::None;
}

aErr sWritePacket(aLink* link, const aPacket* packet) {
    uint8_t wire[kMaxWireBytes];
    size_t n = aPacket_WireImage(packet, wire);
    return aStream_Write(link->stream, wire, n);
}

// Takes what is queued and writes it: one packet, or in pooled mode one batch. The caller
// holds writeLock, so a direct write can never overtake a packet queued before it. False
// when nothing was queued.
bool sWriteQueued(aLink* link, uint8_t* batch) {
    aPacket* packet = aPacketFifo_Get(link->outboundFifo);
    if (!packet) return false;
    // Logged before the write, so a record exists for everything the module may have seen.
    sLogPacket(link, aPACKETLOG_TO_MODULE, packet);
    if (!link->pooled) {
        sWritePacket(link, packet); // a failed write loses the packet; nobody waits on it
    } else {
        size_t used = aPacket_WireImage(packet, batch);
        while (used + kMaxWireBytes <= kPoolBatchSize) {
            aPacket* more = aPacketFifo_Get(link->outboundFifo);
            if (!more) break;
            used += aPacket_WireImage(more, batch + used);
            sLogPacket(link, aPACKETLOG_TO_MODULE, more);
            aPacket_Destroy(&more);
        }
        aStream_Write(link->stream, batch, used);
    }
    aPacket_Destroy(&packet);
    return true;
}

void sOutPipeProcess(void* arg) {
    aLink* link = static_cast<aLink*>(arg);
    link->outPipeUp = true;
    uint8_t batch[kPoolBatchSize];
    while (link->running) {
        if (!aPacketFifo_AwaitNotEmpty(link->outboundFifo, kOutPipeAwaitMS, &link->running)) continue;
        std::lock_guard<std::mutex> writing(link->writeLock);
        sWriteQueued(link, batch);
    }
    // Whatever was queued before the stop still goes out, the route release included.
    std::lock_guard<std::mutex> writing(link->writeLock);
    while (aPacket* packet = aPacketFifo_Get(link->outboundFifo)) {
        sLogPacket(link, aPACKETLOG_TO_MODULE, packet);
        sWritePacket(link, packet);
        aPacket_Destroy(&packet);
    }
}

void sSetDirectWrites(aLink* link, bool allowed) {
    std::lock_guard<std::mutex> writing(link->writeLock);
    link->directWrites = allowed;
}

// --- lifecycle (callers hold link->lifecycle) ---------------------------------------

bool sWaitForStatus(aLink* link, std::chrono::milliseconds limit, bool needPipes) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        bool pipes = !needPipes || (link->inPipeUp && link->outPipeUp);
        if (pipes && link->status == aLinkStatusRunning) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kStatusPoll);
    }
}

aErr sJoinPipes(aLink* link) {
    aErr err = aErrNone;
    if (link->inPipeThread && aThread_Destroy(&link->inPipeThread) != aErrNone) err = aErrUnknown;
    if (link->outPipeThread && aThread_Destroy(&link->outPipeThread) != aErrNone) err = aErrUnknown;
    link->inPipeUp = false;
    link->outPipeUp = false;
    return err;
}

// Both pipes wait without a time limit; this makes them look at their flags now. A
// caller reading the stream is woken the same way.
void sWakePipes(aLink* link) {
    aPacketFifo_WakeWaiters(link->outboundFifo);
    if (link->stream) aStream_Wake(link->stream);
    sKickParkedReader(link);
}

// Nobody reads the stream any more once this returns: a caller still inside finishes
// first (it has been woken and sees the link stopped).
void sSetStream(aLink* link, aStream* stream) {
    std::lock_guard<std::mutex> reading(link->readLock);
    std::lock_guard<std::mutex> role(link->roleLock);
    link->stream = stream;
}

void sDestroyStream(aLink* link) {
    aStream* stream = link->stream;
    sSetStream(link, nullptr);
    if (stream) aStream_Destroy(&stream);
}

aErr sForceRoute(aLink* link, uint8_t on) {
    return sPutControl(link, cmdFORCEROUTE, 1, on);
}

aErr sStart(aLink* link) {
    if (link->running) return aErrNone;
    if (!link->stream) return aErrNotReady;
    link->callersMayRead = aStream_CanWaitAndWake(link->stream);
    link->running = true;
    link->status = aLinkStatusInitializing;
    link->heartbeatState = 0;
    link->inPipeUp = false;
    link->outPipeUp = false;
    link->inPipeThread = aThread_Create(link->inPipeProc, link);
    if (link->inPipeThread) link->outPipeThread = aThread_Create(link->outPipeProc, link);
    if (!link->inPipeThread || !link->outPipeThread) {
        link->running = false;
        sWakePipes(link);
        sJoinPipes(link);
        link->status = aLinkStatusStopped;
        return aErrResource;
    }
    if (!sWaitForStatus(link, kStartTimeout, true)) return aErrIndexRange;
    aErr err = sForceRoute(link, 1);
    sSetDirectWrites(link, true);
    return err;
}

aErr sStop(aLink* link) {
    // From here on every packet goes through the queue, so the route release stays last;
    // a direct write still in progress finishes before this returns.
    sSetDirectWrites(link, false);
    uint32_t status = link->status;
    if (status == aLinkStatusStopped || status == aLinkStatusStopping) return aErrNone;
    link->status = aLinkStatusStopping;
    aErr err = aErrNone;
    if (link->inPipeThread || link->outPipeThread) {
        // Queued before the flag drops, so the writer's final flush sends it last.
        sForceRoute(link, 0);
        link->running = false;
        sWakePipes(link);
        err = sJoinPipes(link);
        std::lock_guard<std::mutex> reading(link->readLock);
        aPacket_Reset(link->receiver.packet);
    }
    link->running = false;
    link->status = link->stream ? aLinkStatusStopped : aLinkStatusNoStream;
    link->heartbeatState = 0;
    return err;
}

void sDestroyFifos(aLink* link) {
    uint64_t in = link->inboundFifo.exchange(0);
    uint64_t out = link->outboundFifo.exchange(0);
    if (in) aPacketFifo_Destroy(&in);
    if (out) aPacketFifo_Destroy(&out);
}

aErr sInit(aLink* link, uint32_t id, aStream* stream) {
    if (link->running) return aErrBusy;
    link->check = kLinkCheck;
    link->id = id;
    sSetStream(link, stream);
    link->status = stream ? aLinkStatusStopped : aLinkStatusNoStream;
    sDestroyFifos(link);
    link->inboundFifo = aPacketFifo_Create();
    link->outboundFifo = aPacketFifo_Create();
    link->inPipeProc = sInPipeProcess;
    link->outPipeProc = sOutPipeProcess;
    link->inPipeUp = false;
    link->outPipeUp = false;
    link->heartbeatState = 0;
    link->pooled = false;
    char name[64];
    if (!link->logLock) {
        snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(link));
        link->logLock = aMutex_Create(name);
    }
    if (!link->filterLock) {
        snprintf(name, sizeof(name), "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->filterLock = aMutex_Create(name);
    }
    if (!link->logLock || !link->filterLock || !link->inboundFifo || !link->outboundFifo) return aErrResource;
    {
        MutexGuard guard(link->logLock);
        sLogDestroy(&link->packetLog);
        link->logging = false;
        link->logSize = 0;
    }
    {
        MutexGuard guard(link->filterLock);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
        link->filtering = false;
    }
    return aLinkReceiver_Init(&link->receiver, &link->status, {link, sSendSyncRequest, sHandlePacket});
}

// Frees everything the link owns; the entry is already out of the table.
void sTeardown(const EntryRef& entry) {
    aLink* link = &entry->link;
    std::lock_guard<std::mutex> lifecycle(link->lifecycle);
    if (link->filterLock) {
        MutexGuard guard(link->filterLock);
        link->userFilter = nullptr;
        link->filtering = false;
    }
    // The server goes first: its tasks use the link until they are stopped.
    aServer* server = nullptr;
    {
        TableGuard guard;
        std::swap(server, entry->server);
    }
    if (server) aServer_Destroy(&server);
    sStop(link);
    if (entry->parentId) {
        uint32_t parent = entry->parentId;
        aLink_Destroy(&parent);
    }
    sDestroyFifos(link);
    aLinkReceiver_Release(&link->receiver);
    if (link->logLock) {
        {
            MutexGuard guard(link->logLock);
            sLogDestroy(&link->packetLog);
            link->logging = false;
        }
        aMutex_Destroy(&link->logLock);
    }
    if (link->filterLock) aMutex_Destroy(&link->filterLock);
    sDestroyStream(link);
    link->status = aLinkStatusNoStream;
    link->check = 0;
}

// The entry leaves the table and everything it holds is freed.
void sDiscard(const EntryRef& entry) {
    {
        TableGuard guard;
        sTable().entries.remove(entry);
    }
    sTeardown(entry);
}

aErr sInitAndStart(const EntryRef& entry, aStream* stream) {
    aLink* link = &entry->link;
    std::lock_guard<std::mutex> lifecycle(link->lifecycle);
    aErr err = sInit(link, entry->id, stream);
    if (err == aErrNone) err = sStart(link);
    return err;
}

// Shared tail of the creation paths that own a fresh entry: attach the stream, start,
// synchronise when asked, and take the first use. On failure nothing is left behind.
uint32_t sFinishCreation(const EntryRef& entry, aErr streamErr, aStream* stream, bool sync) {
    if (streamErr != aErrNone || !stream) {
        if (stream) aStream_Destroy(&stream);
        sDiscard(entry);
        return 0;
    }
    aErr err = sInitAndStart(entry, stream);
    if (err == aErrNone && sync) err = aLink_Sync(entry->id);
    if (err != aErrNone) {
        sDiscard(entry);
        return 0;
    }
    sChangeUses(entry, 1);
    return entry->id;
}

aErr sOpenClientStream(uint32_t ipAddress, uint16_t port, aStream** out) {
    return aStream_CreateClient(ipAddress, port, out);
}

aErr sOpenStreamFor(const linkEntry& entry, aStream** out) {
    switch (entry.type) {
    case kTypeUSB:
        return aStream_CreateUSB(entry.identifier, out);
    case kTypeTCPIP:
        return aStream_CreateSocket(entry.identifier, static_cast<uint16_t>(entry.port), out);
    case kTypeClient:
        return sOpenClientStream(entry.identifier, static_cast<uint16_t>(entry.port), out);
    default:
        *out = nullptr;
        return aErrParam; // serial and legacy streams cannot be reopened
    }
}

bool sSerialSpeedIndex(uint32_t baudRate, uint32_t* index) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (uint32_t i = 0; i < sizeof(kRates) / sizeof(kRates[0]); ++i) {
        if (kRates[i] == baudRate) {
            *index = i;
            return true;
        }
    }
    return false;
}

uint8_t sAcceptAll(const aPacket*, const void*) {
    return 1;
}

// --- network server -------------------------------------------------------------------------

// Asking the module for its address and model over the client link, through the server.
constexpr int kServerDetailsAttempts = 5;
constexpr uint32_t kServerDetailsRetryMS = 10;
constexpr uint64_t kServerDetailsTimeoutMS = 1000;
constexpr uint8_t kModelQuery[3] = {0x03, 0x48, 0x20};
constexpr uint8_t kModelAnswerLength = 4;

uint8_t sIsAddressAnswer(const aPacket* p, const void*) {
    return p->dataSize == 0;
}

uint8_t sIsModelAnswer(const aPacket* p, const void* ref) {
    uint8_t address = *static_cast<const uint8_t*>(ref);
    return p->address == address && p->dataSize == kModelAnswerLength && p->data[0] == kModelQuery[0];
}

aErr _aLink_GetModuleAddress(uint32_t clientId, uint8_t* address) {
    const uint8_t none = 0;
    aPacket* request = aPacket_CreateWithData(cmdLINKSYNC, 0, &none);
    if (!request) return aErrMemory;
    aErr err = aLink_PutPacket(clientId, request);
    aPacket_Destroy(&request);
    if (err != aErrNone) return err;
    aPacket* answer = aLink_AwaitFirst(clientId, sIsAddressAnswer, nullptr, kServerDetailsTimeoutMS);
    if (!answer) return aErrTimeout;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return *address != 0 ? aErrNone : aErrIO;
}

aErr _aLink_GetModel(uint32_t clientId, uint8_t address, uint8_t* model) {
    aPacket* query = aPacket_CreateWithData(address, sizeof kModelQuery, kModelQuery);
    if (!query) return aErrMemory;
    aErr err = aLink_PutPacket(clientId, query);
    aPacket_Destroy(&query);
    if (err != aErrNone) return err;
    aPacket* answer = aLink_AwaitFirst(clientId, sIsModelAnswer, &address, kServerDetailsTimeoutMS);
    if (!answer) return aErrTimeout;
    *model = answer->data[3];
    aPacket_Destroy(&answer);
    return aErrNone;
}

aErr _aLink_ConfigureServerDetails(uint32_t clientId, aServer* server) {
    uint8_t address = 0;
    uint8_t model = 0;
    aErr err = _aLink_GetModuleAddress(clientId, &address);
    if (err == aErrNone) err = aServer_SetModuleAddress(server, address);
    if (err == aErrNone) err = _aLink_GetModel(clientId, address, &model);
    if (err == aErrNone) err = aServer_SetModel(server, model);
    if (err != aErrNone) aServer_FlushFIFO(server);
    return err;
}

// Takes the server off its link and stops it; the link itself stays as it is.
void sUnserve(const EntryRef& entry) {
    aServer* server = nullptr;
    {
        TableGuard guard;
        std::swap(server, entry->server);
    }
    if (server) aServer_Destroy(&server);
}

// Shares the link (one use of which the caller hands over) through a new server and returns a
// client link to it, which holds that use. On failure the use is released and 0 returned.
uint32_t sServeLink(uint32_t linkId, uint16_t* port, uint32_t* interfaceAddress, bool localOnly) {
    EntryRef entry = sFindById(linkId);
    aServer* server = entry ? aServer_Create(linkId, *interfaceAddress, localOnly) : nullptr;
    bool attached = false;
    if (server) {
        TableGuard guard;
        attached = entry->server == nullptr;
        if (attached) entry->server = server;
    }
    if (!attached) {
        if (server) aServer_Destroy(&server);
        aLink_Destroy(&linkId);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    uint32_t clientId = 0;
    if (aServer_Start(server) == aErrNone && aServer_GetPort(server, &serverPort) == aErrNone &&
        aServer_GetInterface(server, &serverInterface) == aErrNone)
        clientId = aLink_CreateClient(serverInterface, serverPort, 0);
    EntryRef client = sFindById(clientId);
    if (!client) {
        sUnserve(entry);
        aLink_Destroy(&linkId);
        return 0;
    }
    {
        TableGuard guard;
        client->parentId = linkId;
    }
    aErr err = aErrTimeout;
    for (int attempt = 0; attempt < kServerDetailsAttempts && err != aErrNone; ++attempt) {
        if (attempt > 0) aTime_MSSleep(kServerDetailsRetryMS);
        err = _aLink_ConfigureServerDetails(clientId, server);
    }
    if (err != aErrNone) {
        // The link may have other users: it is left without its server.
        sUnserve(entry);
        aLink_Destroy(&clientId);
        return 0;
    }
    *port = serverPort;
    *interfaceAddress = serverInterface;
    return clientId;
}

} // namespace

// --- creation and lifetime ---------------------------------------------------------

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    uint32_t id = 0;
    switch (sReuse(kTypeUSB, serialNumber, &id)) {
    case Reuse::Taken:
        return id;
    case Reuse::Refused:
        return 0;
    case Reuse::None:
        break;
    }
    EntryRef entry = sCreateEntry(kTypeUSB, serialNumber, 0);
    if (!entry) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    return sFinishCreation(entry, err, stream, true);
}

uint32_t aLink_CreateTCPIP(uint32_t ipAddress, uint16_t port) {
    uint32_t id = 0;
    // Modules can share an address and differ by port (a gateway, or one host serving
    // several); each port is a module of its own.
    if (sReuse(kTypeTCPIP, ipAddress, &id, &port) == Reuse::Taken) return id;
    EntryRef entry = sCreateEntry(kTypeTCPIP, ipAddress, port);
    if (!entry) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateSocket(ipAddress, port, &stream);
    return sFinishCreation(entry, err, stream, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate) {
    uint32_t speedIndex = 0;
    if (!portName || !sSerialSpeedIndex(baudRate, &speedIndex)) return 0;
    uint32_t id = 0;
    if (sReuse(kTypeSerial, serialNumber, &id) == Reuse::Taken) return id;
    EntryRef entry = sCreateEntry(kTypeSerial, serialNumber, 0);
    if (!entry) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateSerial(portName, speedIndex, false, 0, 0, &stream);
    return sFinishCreation(entry, err, stream, false);
}

uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t existingId) {
    if (existingId != 0) {
        EntryRef existing = sFindById(existingId);
        if (!existing) return 0;
        sChangeUses(existing, 1);
        return existingId;
    }
    EntryRef entry;
    {
        TableGuard guard;
        linkTable& table = sTable();
        for (const EntryRef& e : table.entries) {
            if (e->type == kTypeClient && e->identifier == ipAddress && e->port == port &&
                e->clientIndex == table.clientCounter) {
                ++e->useCount;
                return e->id;
            }
        }
    }
    uint32_t clientIndex;
    {
        TableGuard guard;
        clientIndex = sTable().clientCounter++;
    }
    entry = sCreateEntry(kTypeClient, ipAddress, port, clientIndex);
    if (!entry) return 0;
    aStream* stream = nullptr;
    aErr err = sOpenClientStream(ipAddress, port, &stream);
    return sFinishCreation(entry, err, stream, false);
}

uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly) {
    if (!port || !interfaceAddress) return 0;
    uint32_t usbId = aLink_CreateUSB(serialNumber);
    if (!usbId) return 0;
    return sServeLink(usbId, port, interfaceAddress, localOnly);
}

uint32_t aLink_Create(void* stream) {
    aStream* s = static_cast<aStream*>(stream);
    if (!s) return 0;
    EntryRef entry = sCreateEntry(kTypeLegacy, 0, 0);
    if (!entry) {
        aStream_Destroy(&s);
        return 0;
    }
    return sFinishCreation(entry, aErrNone, s, false);
}

aErr aLink_Destroy(uint32_t* id) {
    if (!id) return aErrParam;
    uint32_t which = *id;
    *id = 0;
    bool found = false;
    EntryRef last = sReleaseUse(which, &found);
    if (!found) return aErrParam;
    if (!last) return aErrNone;
    aErr err = last->link.check == kLinkCheck ? aErrNone : aErrUnknown;
    sTeardown(last);
    return err;
}

uint32_t aLink_Init(uint32_t id, aStream* stream) {
    EntryRef entry = sFindById(id);
    if (!entry) return 0;
    std::lock_guard<std::mutex> lifecycle(entry->link.lifecycle);
    return sInit(&entry->link, id, stream) == aErrNone ? id : 0;
}

aErr aLink_Start(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    std::lock_guard<std::mutex> lifecycle(link->lifecycle);
    return sStart(link);
}

aErr aLink_Sync(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    if (!link->running) return aErrNotReady;
    // The reader does the handshake; this only asks for it and watches.
    link->status = aLinkStatusSyncing;
    {
        // An idle reader waits for input without a time limit: make it see the request.
        std::lock_guard<std::mutex> lifecycle(link->lifecycle);
        if (link->running && link->stream) aStream_Wake(link->stream);
    }
    sKickParkedReader(link);
    aErr err = sWaitForStatus(link, kSyncTimeout, false) ? aErrNone : aErrNotReady;
    aPacketFifo_DrainPackets(link->outboundFifo, sAcceptAll, nullptr);
    aTime_MSSleep(kSyncSettleMS);
    aPacketFifo_DrainPackets(link->inboundFifo, sAcceptAll, nullptr);
    return err;
}

aErr aLink_Reset(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    // Refused before anything is torn down: a serial or legacy link could not be
    // brought back, and a reset must not leave it dead.
    if (entry->type == kTypeSerial || entry->type == kTypeLegacy) return aErrParam;
    std::lock_guard<std::mutex> lifecycle(link->lifecycle);
    sStop(link);
    sDestroyFifos(link);
    sDestroyStream(link);
    link->status = aLinkStatusNoStream;

    aStream* stream = nullptr;
    aErr err = aErrNone;
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        err = sOpenStreamFor(*entry, &stream);
        if (err == aErrNone && stream) break;
        if (err == aErrNone) err = aErrResource;
        aTime_MSSleep(kResetRetryMS);
    }
    if (!stream) return err;
    err = sInit(link, entry->id, stream);
    if (err == aErrNone) err = sStart(link);
    return err;
}

aErr aLink_ForceRoute(uint32_t id, uint8_t on) {
    EntryRef entry = sFindById(id);
    if (!entry) return aErrNotFound;
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    return sForceRoute(link, on);
}

aErr aLink_GetIdentifier(uint32_t id, uint32_t* identifier) {
    if (!identifier) return aErrParam;
    EntryRef entry = sFindById(id);
    if (!entry) return aErrNotFound;
    *identifier = entry->identifier;
    return aErrNone;
}

aLinkStatus aLink_GetStatus(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    return link ? link->status.load() : aLinkStatusNoStream;
}

bool aLink_PeerHungUp(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return false;
    // The stream is replaced only under roleLock (and readLock), so it stays valid here.
    std::lock_guard<std::mutex> role(link->roleLock);
    return link->stream && aStream_PeerHungUp(link->stream);
}

// --- packet traffic -------------------------------------------------------------------

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    if (!link->pooled && link->directWrites && aVALIDPACKET(packet)) {
        // Never waits for the lock: when someone is writing, the packet simply queues.
        std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
        if (writing.owns_lock() && link->directWrites && aPacketFifo_GetLength(link->outboundFifo) == 0) {
            sLogPacket(link, aPACKETLOG_TO_MODULE, packet);
            sWritePacket(link, packet); // as from the writer thread: a failed write loses the packet
            return aErrNone;
        }
    }
    return aPacketFifo_Put(link->outboundFifo, packet);
}

aErr aLink_PutPackets(uint32_t id, const aPacket* const* packets, size_t count) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link || (count && !packets)) return aErrParam;
    for (size_t i = 0; i < count; ++i)
        if (!aVALIDPACKET(packets[i])) return aErrParam;
    if (count && link->directWrites) {
        std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
        if (writing.owns_lock() && link->directWrites && aPacketFifo_GetLength(link->outboundFifo) == 0) {
            // Straight out, as the writer thread would send them: pooled, in batches of at
            // most kPoolBatchSize bytes; otherwise one write per packet.
            uint8_t batch[kPoolBatchSize];
            size_t used = 0;
            const bool pooled = link->pooled;
            for (size_t i = 0; i < count; ++i) {
                sLogPacket(link, aPACKETLOG_TO_MODULE, packets[i]);
                if (!pooled) {
                    sWritePacket(link, packets[i]);
                    continue;
                }
                if (used + kMaxWireBytes > kPoolBatchSize) {
                    aStream_Write(link->stream, batch, used);
                    used = 0;
                }
                used += aPacket_WireImage(packets[i], batch + used);
            }
            if (used) aStream_Write(link->stream, batch, used);
            return aErrNone;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        aErr err = aPacketFifo_Put(link->outboundFifo, packets[i]);
        if (err != aErrNone) return err;
    }
    return aErrNone;
}

namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point sDeadlineIn(uint64_t timeoutMS) {
    return Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeoutMS, 1ull << 40));
}


bool sRunning(const aLink* link) {
    return link->running && link->status == aLinkStatusRunning;
}

// A caller inside aLink_AwaitFirst on a link whose callers may read the stream.
class CallerVisit {
  public:
    explicit CallerVisit(aLink* link) : mLink(link) {
        std::lock_guard<std::mutex> role(mLink->roleLock);
        ++mLink->callersWaiting;
    }
    ~CallerVisit() {
        {
            std::lock_guard<std::mutex> role(mLink->roleLock);
            --mLink->callersWaiting;
            mLink->callerLeft = Clock::now();
        }
        // The reader thread must not stay parked while the link is out of step.
        if (!sRunning(mLink)) mLink->roleChanged.notify_all();
    }
    CallerVisit(const CallerVisit&) = delete;
    CallerVisit& operator=(const CallerVisit&) = delete;

  private:
    aLink* mLink;
};

struct TurnWatch {
    const aLink* link;
    uint64_t seen;
};

bool sTurnChanged(const void* ref) {
    const TurnWatch* w = static_cast<const TurnWatch*>(ref);
    return w->link->callerTurns.load() != w->seen;
}

// Takes the reading role for this caller, or returns false when another caller has it
// (*turn then tells when that one is done). The reader thread, which may be waiting for
// input holding readLock, is woken so that it lets go and parks.
bool sClaimReading(aLink* link, uint64_t* turn) {
    std::lock_guard<std::mutex> role(link->roleLock);
    if (link->reader == aLink::Reader::Caller) {
        *turn = link->callerTurns.load();
        return false;
    }
    if (link->reader == aLink::Reader::Pipe && link->running && link->stream) aStream_Wake(link->stream);
    link->reader = aLink::Reader::Caller;
    return true;
}

void sReleaseReading(aLink* link) {
    bool others;
    {
        std::lock_guard<std::mutex> role(link->roleLock);
        if (link->reader == aLink::Reader::Caller) link->reader = aLink::Reader::None;
        link->callerTurns.fetch_add(1);
        others = link->callersWaiting > 1;
    }
    if (others) aPacketFifo_WakeWaiters(link->inboundFifo);
}

// The reading caller (holding readLock): reads and handles packets as the reader thread
// would, until one that proc accepts is queued, the time is up or the link leaves
// aLinkStatusRunning. Waits for input first, so no read is spent on an empty socket.
aPacket* sReadUntilFound(aLink* link, aPacketFilterProc proc, const void* ref, int64_t* lastSeen,
                         Clock::time_point deadline) {
    bool readableButEmpty = false;
    uint32_t bytesPastDeadline = 0;
    uint64_t queued = link->packetsQueued.load(std::memory_order_relaxed);
    // Whoever read before (the reader thread, until it let go of the lock) may have
    // queued the reply meanwhile.
    if (aPacket* packet = aPacketFifo_AwaitFirstFrom(link->inboundFifo, proc, ref, 0, lastSeen, nullptr, nullptr))
        return packet;
    while (sRunning(link) && link->stream) {
        uint64_t left = aDeadline_MSLeft(deadline);
        // A peer that never pauses (packets that match nothing, heartbeats) keeps the stream
        // readable, so the deadline is checked on every byte, not only when the input runs
        // dry. Past it, what is already buffered may still be read up to a small budget, so a
        // look without waiting (time-out 0) still finds a reply that has arrived.
        if (left == 0 && ++bytesPastDeadline > kReadPastDeadlineBytes) return nullptr;
        aErr wait = aStream_WaitReadable(link->stream, static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX - 1)));
        if (wait != aErrNone) {
            if (left == 0) return nullptr;
            continue; // woken: look at the flags again
        }
        uint8_t byte = 0;
        aErr err = aStream_Read(link->stream, &byte, 1);
        if (err == aErrNotReady) {
            // Readable twice in a row with nothing to read: do not spin on it.
            if (readableButEmpty) aTime_MSSleep(static_cast<uint32_t>(std::min<uint64_t>(left, kEmptyReadablePauseMS)));
            readableButEmpty = !readableButEmpty;
            if (left == 0) return nullptr;
            continue;
        }
        readableButEmpty = false;
        if (err != aErrNone) {
            link->status = aLinkStatusIOError; // the reader thread takes over from here
            return nullptr;
        }
        aLinkReceiver_Byte(&link->receiver, byte);
        uint64_t now = link->packetsQueued.load(std::memory_order_relaxed);
        if (now == queued) continue;
        queued = now;
        aPacket* packet = aPacketFifo_AwaitFirstFrom(link->inboundFifo, proc, ref, 0, lastSeen, nullptr, nullptr);
        if (packet) return packet;
    }
    return nullptr;
}

// A caller about to wait for a reply sends what is still queued itself (pooled links queue
// every packet) instead of waiting for the writer thread to wake up and do it. Nothing
// happens when someone else is writing: that one sends the queue.
void sFlushBeforeWaiting(aLink* link) {
    if (!link->pooled || !link->directWrites || aPacketFifo_GetLength(link->outboundFifo) == 0) return;
    std::unique_lock<std::mutex> writing(link->writeLock, std::try_to_lock);
    if (!writing.owns_lock() || !link->directWrites) return;
    uint8_t batch[kPoolBatchSize];
    while (sWriteQueued(link, batch)) {
    }
}

// aLink_AwaitFirst's wait. Each queued packet is offered to proc at most once per call;
// lastSeen (optional) continues a scan the caller began.
aPacket* sAwaitFirst(aLink* link, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS,
                     const int64_t* scanned = nullptr) {
    auto deadline = sDeadlineIn(timeoutMS);
    int64_t lastSeen = scanned ? *scanned : aPacketFifo_ScanStart(link->inboundFifo);
    aPacket* packet = nullptr;
    if (timeoutMS > 0) sFlushBeforeWaiting(link);
    if (!link->callersMayRead || link->filtering) {
        // The reader thread reads; this only waits on the FIFO. At least one look, so a
        // packet that is already queued is found even with time-out 0.
        while (!packet && sRunning(link)) {
            uint64_t left = aDeadline_MSLeft(deadline);
            packet = aPacketFifo_AwaitFirstFrom(link->inboundFifo, proc, ref, left, &lastSeen, nullptr, nullptr);
            if (left == 0) break;
        }
        return packet;
    }
    CallerVisit visit(link);
    while (!packet && sRunning(link)) {
        packet = aPacketFifo_AwaitFirstFrom(link->inboundFifo, proc, ref, 0, &lastSeen, nullptr, nullptr);
        if (packet) break;
        uint64_t turn = 0;
        if (!sClaimReading(link, &turn)) {
            // Another caller reads; it queues what it finds and says when it is done.
            TurnWatch watch{link, turn};
            uint64_t left = aDeadline_MSLeft(deadline);
            packet = aPacketFifo_AwaitFirstFrom(link->inboundFifo, proc, ref, left, &lastSeen, sTurnChanged, &watch);
            if (left == 0) break;
            continue;
        }
        {
            std::lock_guard<std::mutex> reading(link->readLock);
            packet = sReadUntilFound(link, proc, ref, &lastSeen, deadline);
        }
        sReleaseReading(link);
        if (aDeadline_MSLeft(deadline) == 0) break;
    }
    return packet;
}

} // namespace

aPacket* aLink_GetPacket(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return nullptr;
    aPacket* packet = aPacketFifo_Get(link->inboundFifo);
    // While callers have been reading, the reader thread may be parked: look at the stream.
    if (!packet && link->callersMayRead && sRunning(link)) packet = sAwaitFirst(link, sAcceptAll, nullptr, 0);
    return packet;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint64_t timeoutMS) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return nullptr;
    if (link->callersMayRead && sRunning(link)) return sAwaitFirst(link, sAcceptAll, nullptr, timeoutMS);
    return aPacketFifo_Await(link->inboundFifo, timeoutMS);
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilterProc proc, const void* ref) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link || !proc) return nullptr;
    int64_t lastSeen = aPacketFifo_ScanStart(link->inboundFifo);
    aPacket* packet = aPacketFifo_AwaitFirstFrom(link->inboundFifo, proc, ref, 0, &lastSeen, nullptr, nullptr);
    if (!packet && link->callersMayRead && sRunning(link)) packet = sAwaitFirst(link, proc, ref, 0, &lastSeen);
    return packet;
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link || !proc) return nullptr;
    return sAwaitFirst(link, proc, ref, timeoutMS);
}

size_t aLink_DrainPackets(uint32_t id, aPacketFilterProc proc, const void* ref) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    return link ? aPacketFifo_DrainPackets(link->inboundFifo, proc, ref) : 0;
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilterProc proc, const void* ref) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    MutexGuard guard(link->filterLock);
    link->userFilter = proc;
    link->userFilterRef = proc ? ref : nullptr;
    link->filtering = proc != nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool enable) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    link->pooled = enable;
    return aErrNone;
}

// --- packet log ------------------------------------------------------------------------

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link || size > aPACKETLOG_MAX_SIZE) return aErrParam;
    MutexGuard guard(link->logLock);
    if (link->packetLog) return aErrBusy;
    link->logSize = size < 0 ? 0 : static_cast<uint32_t>(size);
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    MutexGuard guard(link->logLock);
    if (link->packetLog) {
        link->packetLog->enabled = true;
        return aErrNone;
    }
    uint32_t size = link->logSize ? link->logSize : aPACKETLOG_DEFAULT_SIZE;
    aPacketLog* log = new (std::nothrow) aPacketLog{nullptr, size, 0, 0, true};
    if (log) log->ring = new (std::nothrow) uint8_t[size];
    if (!log || !log->ring) {
        sLogDestroy(&log);
        return aErrResource;
    }
    link->logSize = size;
    link->packetLog = log;
    link->logging = true;
    return aErrNone;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    MutexGuard guard(link->logLock);
    if (!link->packetLog) return aErrNotReady;
    link->packetLog->enabled = false;
    return aErrNone;
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link || (length && !bytes)) return aErrParam;
    MutexGuard guard(link->logLock);
    if (!link->packetLog) return aErrNotReady;
    aErr err = sLogAdd(link->packetLog, direction, length, bytes);
    if (err == aErrNone && link->logNotify) link->logNotify(link->logNotifyRef);
    return err;
}

aErr aLink_PacketDebug_SetNotify(uint32_t id, aPacketLogNotifyProc proc, void* ref) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    MutexGuard guard(link->logLock);
    link->logNotify = proc;
    link->logNotifyRef = proc ? ref : nullptr;
    return aErrNone;
}

aErr aLink_PacketDebug_Read(uint32_t id, int32_t* direction, uint32_t* length, uint8_t* buffer) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link || !direction || !length || !buffer) return aErrParam;
    MutexGuard guard(link->logLock);
    aPacketLog* log = link->packetLog;
    if (!log) return aErrNotReady;
    if (sLogUsed(log) == 0) return aErrNotFound;
    uint32_t recordLength = sLogByte(log, 1);
    if (*length < recordLength) return aErrOverrun;
    *direction = sLogByte(log, 0);
    *length = recordLength;
    for (uint32_t i = 0; i < recordLength; ++i)
        buffer[i] = sLogByte(log, 2 + i);
    sLogDropOldest(log);
    return aErrNone;
}
