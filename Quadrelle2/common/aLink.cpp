#include "aLink.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "aLinkReceiver.h"
#include "aMutex.h"
#include "aStream.h"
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
// The writer looks at the running flag at least this often (it is also woken on stop).
constexpr uint64_t kOutPipeAwaitMS = 1000;
// How long the reader waits for input before it counts the line as quiet; also bounds
// how late it notices a stop on streams that wait in poll.
constexpr uint32_t kInPipeWaitMS = 100;
// A get procedure that took this long has waited by itself (USB blocks up to 1000 ms).
constexpr auto kGetWaitedItself = std::chrono::milliseconds(20);
constexpr uint32_t kIOErrorPauseMS = 100;
// Pooled writes: one stream write of at most this many bytes.
constexpr size_t kPoolBatchSize = 4096;
constexpr size_t kMaxWireBytes = aPACKET_MAX_DATA + 2;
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
    aPacketFilterProc userFilter = nullptr; // guarded by filterLock
    const void* userFilterRef = nullptr;
    aMutex* filterLock = nullptr;
    std::atomic<bool> pooled{false};
    // Start, stop, reset and teardown of one link happen one at a time.
    std::mutex lifecycle;
};

namespace {

struct linkEntry {
    uint32_t id = 0;
    uint32_t parentId = 0;
    void* server = nullptr; // network server sharing this USB link; none are made yet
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
Reuse sReuse(uint32_t type, uint32_t identifier, uint32_t* id) {
    TableGuard guard;
    for (const EntryRef& e : sTable().entries) {
        if (e->type != type || e->identifier != identifier) continue;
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
    while (log->size - 1 - sLogUsed(log) < length + 2) sLogDropOldest(log);
    uint32_t w = log->writePosition;
    log->ring[w] = direction;
    log->ring[(w + 1) % log->size] = static_cast<uint8_t>(length);
    for (uint32_t i = 0; i < length; ++i) log->ring[(w + 2 + i) % log->size] = bytes[i];
    log->writePosition = (w + 2 + length) % log->size;
    return aErrNone;
}

void sLogDestroy(aPacketLog** log) {
    if (!*log) return;
    delete[] (*log)->ring;
    delete *log;
    *log = nullptr;
}

size_t sWireImage(const aPacket* packet, uint8_t* out) {
    out[0] = packet->address;
    out[1] = packet->dataSize;
    memcpy(out + 2, packet->data, packet->dataSize);
    return packet->dataSize + 2u;
}

void sLogPacket(aLink* link, uint8_t direction, const aPacket* packet) {
    MutexGuard guard(link->logLock);
    if (!link->packetLog) return;
    uint8_t wire[kMaxWireBytes];
    size_t n = sWireImage(packet, wire);
    sLogAdd(link->packetLog, direction, static_cast<uint32_t>(n), wire);
}

// --- pipes --------------------------------------------------------------------------

aErr sPutControl(aLink* link, uint8_t address, uint8_t length, uint8_t byte) {
    aPacket* packet = aPacket_CreateWithData(address, length, &byte);
    if (!packet) return aErrMemory;
    aErr err = aPacketFifo_Put(link->outboundFifo, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr sSendSyncRequest(void* ref) { return sPutControl(static_cast<aLink*>(ref), cmdLINKSYNC, 0, 0); }

aErr sHandlePacket(void* ref, const aPacket* packet) {
    aLink* link = static_cast<aLink*>(ref);
    sLogPacket(link, aPACKETLOG_FROM_MODULE, packet);
    {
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
    return aPacketFifo_Put(link->inboundFifo, packet);
}

void sInPipeProcess(void* arg) {
    aLink* link = static_cast<aLink*>(arg);
    link->heartbeatState = 0;
    aLinkReceiver_Restart(&link->receiver);
    link->inPipeUp = true;
    link->status = aLinkStatusRunning;

    // Set when a wait said "readable" but the next get still had nothing: a stream
    // that cannot wait (or a closed peer) must not make this loop spin.
    bool readableButEmpty = false;
    while (link->running) {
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
            aTime_MSSleep(kIOErrorPauseMS);
            continue;
        }
        if (std::chrono::steady_clock::now() - before < kGetWaitedItself) {
            aErr wait = aStream_WaitReadable(link->stream, kInPipeWaitMS);
            if (wait == aErrNone && !readableButEmpty) {
                readableButEmpty = true;
                continue;
            }
            if (wait == aErrNone) aTime_MSSleep(kInPipeWaitMS);
        }
        readableButEmpty = false;
        aLinkReceiver_Quiet(&link->receiver);
    }
}

aErr sWritePacket(aLink* link, const aPacket* packet) {
    uint8_t wire[kMaxWireBytes];
    size_t n = sWireImage(packet, wire);
    return aStream_Write(link->stream, wire, n);
}

void sOutPipeProcess(void* arg) {
    aLink* link = static_cast<aLink*>(arg);
    link->outPipeUp = true;
    uint8_t batch[kPoolBatchSize];
    while (link->running) {
        aPacket* packet = aPacketFifo_AwaitWhile(link->outboundFifo, kOutPipeAwaitMS, &link->running);
        if (!packet) continue;
        if (!link->pooled) {
            sWritePacket(link, packet); // a failed write loses the packet; nobody waits on it
        } else {
            size_t used = sWireImage(packet, batch);
            while (used + kMaxWireBytes <= kPoolBatchSize) {
                aPacket* more = aPacketFifo_Get(link->outboundFifo);
                if (!more) break;
                used += sWireImage(more, batch + used);
                sLogPacket(link, aPACKETLOG_TO_MODULE, more);
                aPacket_Destroy(&more);
            }
            aStream_Write(link->stream, batch, used);
        }
        sLogPacket(link, aPACKETLOG_TO_MODULE, packet);
        aPacket_Destroy(&packet);
    }
    // Whatever was queued before the stop still goes out, the route release included.
    while (aPacket* packet = aPacketFifo_Get(link->outboundFifo)) {
        sWritePacket(link, packet);
        sLogPacket(link, aPACKETLOG_TO_MODULE, packet);
        aPacket_Destroy(&packet);
    }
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

aErr sForceRoute(aLink* link, uint8_t on) { return sPutControl(link, cmdFORCEROUTE, 1, on); }

aErr sStart(aLink* link) {
    if (link->running) return aErrNone;
    if (!link->stream) return aErrNotReady;
    link->running = true;
    link->status = aLinkStatusInitializing;
    link->heartbeatState = 0;
    link->inPipeUp = false;
    link->outPipeUp = false;
    link->inPipeThread = aThread_Create(link->inPipeProc, link);
    if (link->inPipeThread) link->outPipeThread = aThread_Create(link->outPipeProc, link);
    if (!link->inPipeThread || !link->outPipeThread) {
        link->running = false;
        aPacketFifo_WakeWaiters(link->outboundFifo);
        sJoinPipes(link);
        link->status = aLinkStatusStopped;
        return aErrResource;
    }
    if (!sWaitForStatus(link, kStartTimeout, true)) return aErrIndexRange;
    return sForceRoute(link, 1);
}

aErr sStop(aLink* link) {
    uint32_t status = link->status;
    if (status == aLinkStatusStopped || status == aLinkStatusStopping) return aErrNone;
    link->status = aLinkStatusStopping;
    aErr err = aErrNone;
    if (link->inPipeThread || link->outPipeThread) {
        // Queued before the flag drops, so the writer's final flush sends it last.
        sForceRoute(link, 0);
        link->running = false;
        aPacketFifo_WakeWaiters(link->outboundFifo);
        err = sJoinPipes(link);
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
    link->stream = stream;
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
        link->logSize = 0;
    }
    {
        MutexGuard guard(link->filterLock);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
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
    }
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
        }
        aMutex_Destroy(&link->logLock);
    }
    if (link->filterLock) aMutex_Destroy(&link->filterLock);
    if (link->stream) aStream_Destroy(&link->stream);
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

// The network client stream and the server come with the network server.
aErr sOpenClientStream(uint32_t, uint16_t, aStream** out) {
    *out = nullptr;
    return aErrUnimplemented;
}

aErr sOpenStreamFor(const linkEntry& entry, aStream** out) {
    switch (entry.type) {
    case kTypeUSB: return aStream_CreateUSB(entry.identifier, out);
    case kTypeTCPIP: return aStream_CreateSocket(entry.identifier, static_cast<uint16_t>(entry.port), out);
    case kTypeClient: return sOpenClientStream(entry.identifier, static_cast<uint16_t>(entry.port), out);
    default: *out = nullptr; return aErrParam; // serial and legacy streams cannot be reopened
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

uint8_t sAcceptAll(const aPacket*, const void*) { return 1; }

} // namespace

// --- creation and lifetime ---------------------------------------------------------

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    uint32_t id = 0;
    switch (sReuse(kTypeUSB, serialNumber, &id)) {
    case Reuse::Taken: return id;
    case Reuse::Refused: return 0;
    case Reuse::None: break;
    }
    EntryRef entry = sCreateEntry(kTypeUSB, serialNumber, 0);
    if (!entry) return 0;
    aStream* stream = nullptr;
    aErr err = aStream_CreateUSB(serialNumber, &stream);
    return sFinishCreation(entry, err, stream, true);
}

uint32_t aLink_CreateTCPIP(uint32_t ipAddress, uint16_t port) {
    uint32_t id = 0;
    if (sReuse(kTypeTCPIP, ipAddress, &id) == Reuse::Taken) return id;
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

uint32_t aLink_CreateServer(uint32_t, uint16_t* port, uint32_t* interfaceAddress, bool) {
    // Sharing a module needs the network server, which is not part of this library yet.
    if (!port || !interfaceAddress) return 0;
    return 0;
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
    if (link->stream) aStream_Destroy(&link->stream);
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

aLinkStatus aLink_GetStatus(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    return link ? link->status.load() : aLinkStatusNoStream;
}

// --- packet traffic -------------------------------------------------------------------

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return aErrParam;
    return aPacketFifo_Put(link->outboundFifo, packet);
}

aPacket* aLink_GetPacket(uint32_t id) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    return link ? aPacketFifo_Get(link->inboundFifo) : nullptr;
}

aPacket* aLink_AwaitPacket(uint32_t id, uint64_t timeoutMS) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    return link ? aPacketFifo_Await(link->inboundFifo, timeoutMS) : nullptr;
}

aPacket* aLink_GetFirst(uint32_t id, aPacketFilterProc proc, const void* ref) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    return link ? aPacketFifo_GetFirst(link->inboundFifo, proc, ref) : nullptr;
}

aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS) {
    EntryRef entry = sFindById(id);
    aLink* link = sLink(entry);
    if (!link) return nullptr;
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::min<uint64_t>(timeoutMS, 1ull << 40));
    aPacket* packet = nullptr;
    // At least one look, so a packet that is already queued is found even with time-out 0.
    while (!packet && link->running && link->status == aLinkStatusRunning) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        packet = aPacketFifo_AwaitFirst(link->inboundFifo, proc, ref, left > 0 ? static_cast<uint64_t>(left) : 0);
        if (left <= 0) break;
    }
    return packet;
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
    return sLogAdd(link->packetLog, direction, length, bytes);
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
    for (uint32_t i = 0; i < recordLength; ++i) buffer[i] = sLogByte(log, 2 + i);
    sLogDropOldest(log);
    return aErrNone;
}
