// Link services beside plain packets and UEI requests: the stream-sample cache and its
// callbacks, store slots, factory data and the packet log.

#include <condition_variable>
#include <cstring>
#include <thread>

#include "Link.h"
#include "LinkImpl.h"
#include "LocklessQueue_SPSC.h"
#include "aByteOrder.h"
#include "aUEI.h"

namespace Vantorix {
namespace Quadrelle {

namespace {

// Each awaited reply to a store-slot or factory-data request gets this long; opening a slot waits
// the longer kOpenTimeoutMS, and a timed-out open reads as aErrMedia.
constexpr uint64_t kReplyTimeoutMS = 1000;
constexpr uint64_t kOpenTimeoutMS = 3000;
// Size handed to the worker's queue; a push that fails makes post destroy the packet, so a slow
// callback loses samples rather than stalling the filter.
constexpr uint16_t kAsyncQueueCapacity = 500;

// Module addresses are non-zero and even: 2 and 4 pass, 0 and 3 are refused with aErrParam before
// anything is sent.
bool sValidModuleAddress(uint8_t address) {
    return address != 0 && (address & 1) == 0;
}

// --- stream commands and sample layout ---
constexpr uint8_t cmdSTREAM = 93;
// Option bytes of the stream command; the acknowledgement awaited is this byte ORed with
// ueiOPTION_ACK, e.g. 0x81 | 0xC0 = 0xC1 for an enable.
constexpr uint8_t kStreamEnable = 0x81;
constexpr uint8_t kStreamDisable = 0x82;
// Sent as a get (1 | 0x40 = 0x41); the reply is awaited with option 1, the value operation.
constexpr uint8_t kStreamState = 1;
// Sample payload: command, option, specifier, type, then for types 5-7 a subindex byte, an 8-byte
// timestamp, the value and a trailing zero byte.
constexpr size_t kSampleType = 3;     // payload byte holding the sample type
constexpr size_t kSampleSubindex = 4; // subindex of types 5-7
constexpr size_t kTimestampBytes = 8;

// Payload length of each sample type; 0 for types without a fixed layout.
size_t sSampleLength(uint8_t type) {
    // Each length is the header, the timestamp, the value and the trailing zero: an int sample is
    // 4 + 8 + 4 + 1 = 17, a subindexed byte 5 + 8 + 1 + 1 = 15.
    switch (type) {
    case Link::STREAM_PACKET_BYTE:
        return 14;
    case Link::STREAM_PACKET_SHORT:
        return 15;
    case Link::STREAM_PACKET_INT:
        return 17;
    case Link::STREAM_PACKET_SUBINDEX_BYTE:
        return 15;
    case Link::STREAM_PACKET_SUBINDEX_SHORT:
        return 16;
    case Link::STREAM_PACKET_SUBINDEX_INT:
        return 18;
    default:
        return 0;
    }
}

// Value width in bytes; the default of 4 covers both int types, and getStreamSample calls this
// only after refusing every other type.
size_t sValueBytes(uint8_t type) {
    switch (type) {
    case Link::STREAM_PACKET_BYTE:
    case Link::STREAM_PACKET_SUBINDEX_BYTE:
        return 1;
    case Link::STREAM_PACKET_SHORT:
    case Link::STREAM_PACKET_SUBINDEX_SHORT:
        return 2;
    default:
        return 4;
    }
}

} // namespace

// One callback to run on the worker: the packet is an owned copy.
struct asyncPacket {
    // Copied out of the registration under streamLock, so a later re-registration never changes a
    // callback already queued.
    Link::streamCallback callback;
    void* ref = nullptr;
    // Owned by the item: the worker destroys it after the callback, or post destroys it when the
    // queue refuses it.
    aPacket* packet = nullptr;
};

// Runs stream callbacks off the engine's reader thread. The filter produces, the worker
// thread consumes; the worker sleeps on its condition variable until either arrives.
struct StreamWorker {
    // Single producer, single consumer: post is only called from sStreamFilter with streamLock
    // held, so one producer pushes at a time, and only the worker thread pops.
    LocklessQueue_SPSC<asyncPacket> queue{kAsyncQueueCapacity};
    std::mutex lock;
    std::condition_variable wake;
    // Set once by retire; read by the thread between callbacks and in its wait predicate.
    bool stop = false; // guarded by lock
    std::thread thread;

    // Checked before each callback so that, once retire has begun, queued callbacks are skipped
    // while their packets are still freed.
    bool stopped() {
        std::lock_guard<std::mutex> guard(lock);
        return stop;
    }

    // Producer side (the filter): a full queue drops the packet.
    void post(asyncPacket& item) {
        // The packet is destroyed here because the queue did not take ownership of the item.
        if (!queue.push(item)) {
            aPacket_Destroy(&item.packet);
            return;
        }
        { std::lock_guard<std::mutex> guard(lock); }
        wake.notify_one();
    }

    // Takes the shared pointer by value, so the worker's state outlives m->worker being reset or
    // moved out, and stays valid after a self-detach.
    static void run(std::shared_ptr<StreamWorker> self) {
        asyncPacket item;
        for (;;) {
            // Drains everything queued before sleeping; the packet is destroyed whether or not the
            // callback ran.
            while (self->queue.pop(item)) {
                if (!self->stopped() && item.callback) item.callback(item.packet, item.ref);
                aPacket_Destroy(&item.packet);
                // Resetting the item lets go of the callback's captured state and ref before the
                // thread sleeps.
                item = asyncPacket{};
            }
            // Sleeps until retire sets stop or post queues something; stop wins even with items
            // queued.
            std::unique_lock<std::mutex> guard(self->lock);
            self->wake.wait(guard, [&] { return self->stop || !self->queue.empty(); });
            if (self->stop) break;
        }
        // Packets queued after stop are only freed; their callbacks never run.
        while (self->queue.pop(item))
            aPacket_Destroy(&item.packet);
    }

    // Asks the thread to end and waits for it, unless called from the thread itself (a
    // callback that ends the last registration), which then ends when it returns.
    void retire() {
        {
            // Setting stop under the lock pairs with the wait predicate, so the worker cannot miss
            // it.
            std::lock_guard<std::mutex> guard(lock);
            stop = true;
        }
        wake.notify_one();
        // A thread that was never started, or was already joined or detached, has nothing to wait
        // for.
        if (!thread.joinable()) return;
        // A thread cannot join itself (std::thread::join throws resource_deadlock_would_occur), so
        // a callback that ends the last registration detaches it instead.
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
};

namespace {

// The engine's user packet filter while streams are registered: caches sample values, hands
// packets to registered callbacks and consumes every stream packet.
uint8_t sStreamFilter(const aPacket* packet, const void* ref) {
    // Returning 0 leaves non-stream packets to the engine's other waits.
    if (!Link::isStreamPacket(packet)) return 0;
    // ref is the impl passed to aLink_InstallUserPacketFilter in sUpdateFilter.
    Link::impl* m = static_cast<Link::impl*>(const_cast<void*>(ref));
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    // False for byte streams and for malformed samples: those still reach callbacks but never
    // touch the cached values.
    const bool sample = Link::getStreamSample(packet, &timestamp, &value, &subindex) == aErrNone;
    const uint8_t module = packet->address;
    const uint8_t command = packet->data[0];
    // Masking strips the operation bits from the option and the flags from the specifier, so keys
    // always carry the bare option and entity index.
    const uint8_t option = packet->data[1] & ueiOPTION_MASK;
    const uint8_t index = packet->data[2] & ueiSPECIFIER_INDEX_MASK;

    // Held for every lookup and post; callbacks themselves run later on the worker, so one that
    // calls getStreamValue takes this lock without deadlocking the filter.
    std::lock_guard<std::mutex> guard(m->streamLock);
    StreamWorker* worker = m->worker.get();
    // Entries without a callback (enableStream registrations and cached values) are skipped, as is
    // everything when no worker exists.
    auto queue = [&](const StreamEntry& entry) {
        if (!entry.callback || !worker) return;
        asyncPacket item{entry.callback, entry.ref, aPacket_Copy(packet)};
        if (item.packet) worker->post(item);
    };
    // The subindex is 0 for types without one, so a non-subindexed value is cached under subindex
    // 0.
    const uint64_t exactKey = Link::createStreamKey(module, command, option, index, subindex);
    auto exact = m->streams.find(exactKey);
    const bool hadExact = exact != m->streams.end();
    // An exact entry is either a cached value or a registration keyed with concrete fields; both
    // get their value refreshed and marked fresh.
    if (hadExact) {
        queue(exact->second);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool wildcardMatched = false;
    // The 15 masks put STREAM_ANY in every non-empty combination of index (1), option (2), command
    // (4) and subindex (8); the module is never wildcarded. A registration from
    // registerStreamCallback, e.g. (2, 10, 0, 3, ANY), is found at mask 8.
    for (unsigned mask = 1; mask < 16; ++mask) {
        const uint64_t key = Link::createStreamKey(
            module, (mask & 4) ? Link::STREAM_ANY : command, (mask & 2) ? Link::STREAM_ANY : option,
            (mask & 1) ? Link::STREAM_ANY : index, (mask & 8) ? Link::STREAM_ANY : subindex);
        auto it = m->streams.find(key);
        if (it == m->streams.end()) continue;
        wildcardMatched = true;
        queue(it->second);
    }
    // A value is cached only when some registration covers it, so unregistered streams and byte
    // streams never add entries; e.g. a registration (2, 10, 0, 3, ANY) and an int sample with
    // subindex 0 create key (2, 10, 0, 3, 0).
    if (!hadExact && wildcardMatched && sample) {
        StreamEntry entry;
        entry.key = exactKey;
        entry.fresh = true;
        entry.value = value;
        m->streams.emplace(exactKey, std::move(entry));
    }
    return 1;
}

// A STREAM_ANY in the wanted pattern matches any element, while a concrete wanted element never
// matches a key's 0xFF: a query for command 10 skips a registration made with command ANY.
bool sKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                 uint8_t subindex) {
    const uint8_t want[5] = {module, command, option, index, subindex};
    for (int e = 0; e < 5; ++e)
        if (want[e] != Link::STREAM_ANY && Link::getStreamKeyElement(key, e) != want[e]) return false;
    return true;
}

// The subindex is always wildcarded, so this removes the registration and every value cached under
// it; a wildcard argument also removes narrower registrations below it.
void sEraseMatching(Link::impl* m, uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    for (auto it = m->streams.begin(); it != m->streams.end();) {
        if (sKeyMatches(it->first, module, command, option, index, Link::STREAM_ANY))
            it = m->streams.erase(it);
        else
            ++it;
    }
}

// Installs the filter while the map has entries and removes it when it has none. Called
// with registrationLock held; returns a worker the caller retires after letting go of it.
std::shared_ptr<StreamWorker> sUpdateFilter(Link::impl* m) {
    // Read under streamLock alone; registrationLock, held by the caller, keeps the map from being
    // refilled between here and the installation.
    bool empty;
    {
        std::lock_guard<std::mutex> guard(m->streamLock);
        empty = m->streams.empty();
    }
    // Installs only when entries exist, no filter is in place and the link is connected (linkId
    // non-zero).
    if (!empty && m->filterLinkId == 0 && m->linkId != 0) {
        auto worker = std::make_shared<StreamWorker>();
        // std::thread throws std::system_error when no thread can be started; no filter is
        // installed, so the next registration tries again.
        try {
            worker->thread = std::thread(StreamWorker::run, worker);
        } catch (...) {
            return nullptr;
        }
        {
            std::lock_guard<std::mutex> guard(m->streamLock);
            // Published before installation so that the first packet the filter sees finds a
            // worker.
            m->worker = worker;
        }
        if (aLink_InstallUserPacketFilter(m->linkId, sStreamFilter, m) == aErrNone) {
            m->filterLinkId = m->linkId;
            return nullptr;
        }
        // Installation failed: the worker is taken back and handed to the caller to retire outside
        // the locks.
        std::lock_guard<std::mutex> guard(m->streamLock);
        m->worker.reset();
        return worker;
    }
    // Removes the filter when nothing is registered or the link has changed since installation, as
    // after a reconnect gives a new linkId.
    if ((empty || m->linkId != m->filterLinkId) && m->filterLinkId != 0) {
        // Once this returns the filter is not running, so the worker is ours to retire.
        aLink_InstallUserPacketFilter(m->filterLinkId, nullptr, nullptr);
        m->filterLinkId = 0;
        std::lock_guard<std::mutex> guard(m->streamLock);
        // Cached values are dropped because nothing feeds them once the filter is gone.
        m->streams.clear();
        // Moving leaves m->worker empty, so the filter can no longer find it.
        return std::move(m->worker);
    }
    return nullptr;
}

// Callers run this after releasing registrationLock: retire joins the thread, and a callback
// waiting on that lock would otherwise never return.
void sRetire(std::shared_ptr<StreamWorker> worker) {
    if (worker) worker->retire();
}

} // namespace

// --- keys and samples ---

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    // Bits 0-7 index, 8-15 option, 16-23 command, 24-31 module, 32-39 subindex: module 2, command
    // 10, option 0, index 3, subindex 0xFF give 0xFF020A0003.
    return uint64_t(index) | uint64_t(option) << 8 | uint64_t(command) << 16 | uint64_t(module) << 24 |
           uint64_t(subindex) << 32;
}

// Reverses createStreamKey; an element outside the five known ones reads as 0.
uint8_t Link::getStreamKeyElement(uint64_t key, int element) {
    switch (element) {
    case STREAM_KEY_MODULE:
        return uint8_t(key >> 24);
    case STREAM_KEY_COMMAND:
        return uint8_t(key >> 16);
    case STREAM_KEY_OPTION:
        return uint8_t(key >> 8);
    case STREAM_KEY_INDEX:
        return uint8_t(key);
    case STREAM_KEY_SUBINDEX:
        return uint8_t(key >> 32);
    default:
        return 0;
    }
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

uint8_t Link::getStreamPacketType(const aPacket* packet) {
    if (!isStreamPacket(packet)) return STREAM_PACKET_UNKNOWN;
    // Every sample layout ends in a zero byte, so a non-zero last byte marks a byte stream.
    if (packet->data[packet->dataSize - 1] != 0) return STREAM_PACKET_BYTES;
    return packet->data[kSampleType];
}

bool Link::isStreamSample(const aPacket* packet) {
    return getStreamSample(packet, nullptr, nullptr, nullptr) == aErrNone;
}

bool Link::isSubindexType(uint8_t type) {
    return type >= STREAM_PACKET_SUBINDEX_BYTE && type <= STREAM_PACKET_SUBINDEX_INT;
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex) {
    if (!isStreamPacket(packet)) return aErrPacket;
    const uint8_t type = getStreamPacketType(packet);
    if (type == STREAM_PACKET_BYTES) return aErrSize;
    // Types above 7 have no known layout.
    if (type == STREAM_PACKET_UNKNOWN || type > STREAM_PACKET_SUBINDEX_INT) return aErrUnknown;
    // The length must be exact: an int sample of 16 or 18 bytes is rejected as aErrPacket.
    if (packet->dataSize != sSampleLength(type)) return aErrPacket;
    const bool sub = isSubindexType(type);
    // Skips command, option, specifier, type and, for types 5-7, the subindex: an int sample's
    // timestamp is bytes 4-11 and its value bytes 12-15.
    const uint8_t* p = packet->data + kSampleType + 1 + (sub ? 1 : 0);
    // Timestamp big-endian: the first four bytes become the high half.
    const uint64_t ts = uint64_t(aByteOrder_GetBE32(p)) << 32 | aByteOrder_GetBE32(p + 4);
    const uint32_t v = aByteOrder_GetBE(p + kTimestampBytes, sValueBytes(type));
    if (timestamp) *timestamp = ts;
    if (value) *value = v;
    // Non-subindexed samples report subindex 0, which is also the subindex the filter caches them
    // under.
    if (subindex) *subindex = sub ? packet->data[kSampleSubindex] : 0;
    return aErrNone;
}

// Splits for callers that use 32-bit values: 0x0000000100000002 gives high 1, low 2.
void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high) *high = uint32_t(timestamp >> 32);
    if (low) *low = uint32_t(timestamp);
}

// --- stream registrations and the cache ---

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                  streamCallback callback, void* ref) {
    if (!sValidModuleAddress(module)) return aErrParam;
    if (!isConnected()) return aErrConnection;
    impl* m = m_impl;
    // The registration carries subindex STREAM_ANY, so one callback covers every subindex of the
    // stream.
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_ANY);
    std::shared_ptr<StreamWorker> retired;
    aErr err;
    {
        // Lock order is registrationLock then streamLock; the filter takes only streamLock and so
        // never waits on a registration.
        std::lock_guard<std::mutex> registration(m->registrationLock);
        {
            std::lock_guard<std::mutex> guard(m->streamLock);
            if (enable) {
                // operator[] reuses an existing entry, so registering the same key again replaces
                // its callback and ref.
                StreamEntry& entry = m->streams[key];
                entry.key = key;
                entry.callback = std::move(callback);
                entry.ref = ref;
            } else {
                // Disabling removes the registration and its cached values before the module is
                // told.
                sEraseMatching(m, module, command, option, index);
            }
        }
        // The filter is in place before the request goes out, so samples sent right after the
        // module's acknowledgement are caught.
        retired = sUpdateFilter(m);
        uei request;
        request.module = module;
        request.command = cmdSTREAM;
        request.option = enable ? kStreamEnable : kStreamDisable;
        request.specifier = ueiSPECIFIER_FROM_HOST;
        request.type = type_INT;
        // uint32_t drops the subindex byte: the module receives module, command, option and index
        // only.
        request.value.intVal = uint32_t(key);
        err = sendUEI(request);
        if (!err) {
            uei reply;
            err = receiveUEI(module, cmdSTREAM, uint8_t(request.option | ueiOPTION_ACK), 0, &reply);
            // An error reply carries the module's code in its byte value.
            if (!err && (reply.specifier & ueiREPLY_ERROR)) err = aErr(reply.value.byteVal);
        }
        // On failure the entries for this pattern are removed even for an enable, leaving no
        // registration that the module never accepted.
        if (err) {
            {
                std::lock_guard<std::mutex> guard(m->streamLock);
                sEraseMatching(m, module, command, option, index);
            }
            auto more = sUpdateFilter(m);
            // Keeps a worker from the first pass unless this pass hands one back.
            if (more) retired = std::move(more);
        }
    }
    // Retired after registrationLock is released; see sRetire.
    sRetire(std::move(retired));
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable) {
    // No callback: the stream's values are only cached, for getStreamValue.
    return registerStreamCallback(module, command, option, index, enable, nullptr, nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, uint8_t* streaming) {
    if (!streaming) return aErrParam;
    uei request;
    request.module = module;
    request.command = cmdSTREAM;
    request.option = uint8_t(kStreamState | ueiOPTION_GET);
    request.specifier = ueiSPECIFIER_FROM_HOST;
    aErr err = sendUEI(request);
    if (err) return err;
    uei reply;
    // Awaited with option 1, the value operation of a get reply.
    err = receiveUEI(module, cmdSTREAM, kStreamState, 0, &reply);
    if (err) return err;
    if (reply.specifier & ueiREPLY_ERROR) return aErr(reply.value.byteVal);
    // The state must come back as a single byte.
    if (reply.type != type_BYTE) return aErrUnknown;
    *streaming = reply.value.byteVal;
    return aErrNone;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                          uint32_t* value) {
    if (!value) return aErrParam;
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    // Exact key with a concrete subindex, 0 for non-subindexed streams.
    auto it = m_impl->streams.find(createStreamKey(module, command, option, index, subindex));
    if (it == m_impl->streams.end()) return aErrNotFound;
    *value = it->second.value;
    if (!it->second.fresh) return aErrStreamStale;
    it->second.fresh = false;
    return aErrNone;
}

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    // lock false lets a caller that already holds streamLock use this without deadlocking on it.
    std::unique_lock<std::mutex> guard(m_impl->streamLock, std::defer_lock);
    if (lock) guard.lock();
    std::vector<uint64_t> keys;
    for (const auto& e : m_impl->streams)
        if (sKeyMatches(e.first, module, command, option, index, subindex)) keys.push_back(e.first);
    return keys;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                           StreamStatusEntry* entries, size_t capacity, size_t* count) {
    if (!isConnected()) return aErrConnection;
    if (!entries || !count || capacity == 0) return aErrParam;
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    size_t written = 0;
    aErr err = aErrNone;
    for (const auto& e : m_impl->streams) {
        if (!sKeyMatches(e.first, module, command, option, index, subindex)) continue;
        bool registration = false;
        for (int el = 0; el < 5; ++el)
            if (getStreamKeyElement(e.first, el) == STREAM_ANY) registration = true;
        if (registration) continue;
        // A full array stops the walk with aErrSize; count still reports the entries written.
        if (written == capacity) {
            err = aErrSize;
            break;
        }
        entries[written++] = StreamStatusEntry{e.first, e.second.value};
    }
    *count = written;
    return err;
}

// --- store slots ---

namespace {

// Store sub-commands, sent as the first data byte after command 4.
constexpr uint8_t cmdSTORE = 4;
constexpr uint8_t kSlotCapacity = 1;
constexpr uint8_t kSlotSize = 2;
constexpr uint8_t kSlotOpenRead = 3;
constexpr uint8_t kSlotOpenWrite = 4;
constexpr uint8_t kSlotRead = 6;
constexpr uint8_t kSlotWrite = 7;
constexpr uint8_t kSlotClose = 8;
constexpr uint8_t kReplyErrorBit = 0x80;
// 2 header bytes + 25 data bytes = 27, the most sendPacket carries.
constexpr size_t kSlotChunk = 25;

struct SlotMatch {
    uint8_t module;
    uint8_t subcommand;
    // Handle-based replies echo only the handle, so several open slots on one module are told
    // apart by it.
    bool byHandle; // sub-commands 5-8 echo the handle, the others store and slot
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

uint8_t sSlotReply(const aPacket* packet, const void* ref) {
    const SlotMatch* m = static_cast<const SlotMatch*>(ref);
    if (packet->address != m->module || packet->dataSize < 2 || packet->data[0] != cmdSTORE) return 0;
    // The error bit is cleared before comparing, so failure replies match the same wait as
    // successes.
    if ((packet->data[1] & ~kReplyErrorBit) != m->subcommand) return 0;
    if (m->byHandle) return packet->dataSize >= 3 && packet->data[2] == m->handle;
    return packet->dataSize >= 4 && packet->data[2] == m->store && packet->data[3] == m->slot;
}

bool sIsError(const aPacket* packet) {
    return (packet->data[1] & kReplyErrorBit) != 0;
}

// The code after the echoed fields of an error reply. The error bit alone makes a failure: a reply
// too short to carry a code, or carrying 0, still never reads as success.
aErr sErrorCode(const aPacket* packet, size_t echoed) {
    // The code follows the echoed fields: for a size query echoing command, sub-command, store and
    // slot, it is byte 4.
    aErr code = packet->dataSize > echoed ? aErr(packet->data[echoed]) : aErrUnknown;
    return code == aErrNone ? aErrUnknown : code;
}

// Sum modulo 256: {200, 100} gives 44.
uint8_t sSum(const uint8_t* data, size_t n) {
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum = uint8_t(sum + data[i]);
    return sum;
}

} // namespace

aErr Link::storeSlotValue(uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot, size_t* value) {
    if (!value) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const uint8_t request[3] = {subcommand, store, slot};
    aErr err = sendPacket(module, cmdSTORE, sizeof(request), request);
    if (err) return err;
    SlotMatch match{module, subcommand, false, store, slot, 0};
    aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sSlotReply, &match, kReplyTimeoutMS);
    if (!reply) return aErrTimeout;
    // A success reply is six bytes: command, sub-command, store, slot and a 16-bit big-endian
    // value.
    if (sIsError(reply))
        err = sErrorCode(reply, 4);
    else if (reply->dataSize == 6)
        *value = aByteOrder_GetBE16(reply->data + 4);
    else
        err = aErrUnknown;
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity) {
    return storeSlotValue(module, kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size) {
    return storeSlotValue(module, kSlotSize, store, slot, size);
}

// Every failure, including a timeout or an error reply, reads as aErrMedia; the handle is byte 4
// of the reply.
aErr Link::openStoreSlot(uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot, uint8_t* handle) {
    const uint8_t request[3] = {subcommand, store, slot};
    aErr err = sendPacket(module, cmdSTORE, sizeof(request), request);
    if (err) return err;
    SlotMatch match{module, subcommand, false, store, slot, 0};
    aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sSlotReply, &match, kOpenTimeoutMS);
    if (!reply) return aErrMedia;
    err = aErrMedia;
    if (!sIsError(reply) && reply->dataSize >= 5) {
        *handle = reply->data[4];
        err = aErrNone;
    }
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::closeStoreSlot(uint8_t module, uint8_t handle) {
    const uint8_t request[2] = {kSlotClose, handle};
    aErr err = sendPacket(module, cmdSTORE, sizeof(request), request);
    if (err) return err;
    SlotMatch match{module, kSlotClose, true, 0, 0, handle};
    aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sSlotReply, &match, kReplyTimeoutMS);
    // No reply counts as a clean close; a reply's status byte becomes the result.
    if (!reply) return aErrNone;
    if (sIsError(reply))
        err = sErrorCode(reply, 3);
    else
        err = reply->dataSize == 4 ? aErr(reply->data[3]) : aErrIO;
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length) {
    // Zero length with a null pointer is allowed: the slot is opened and closed with nothing
    // written.
    if (length && !data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    uint8_t handle = 0;
    aErr err = openStoreSlot(module, kSlotOpenWrite, store, slot, &handle);
    if (err) return err;
    for (size_t sent = 0; sent < length && !err;) {
        // 60 bytes go out as 25, 25 and 10.
        const size_t chunk = length - sent < kSlotChunk ? length - sent : kSlotChunk;
        uint8_t request[2 + kSlotChunk] = {kSlotWrite, handle};
        memcpy(request + 2, data + sent, chunk);
        err = sendPacket(module, cmdSTORE, uint8_t(2 + chunk), request);
        if (err) break;
        SlotMatch match{module, kSlotWrite, true, 0, 0, handle};
        aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sSlotReply, &match, kReplyTimeoutMS);
        if (!reply) {
            err = aErrTimeout;
            break;
        }
        if (sIsError(reply))
            err = sErrorCode(reply, 3);
        else if (reply->dataSize == 4 && reply->data[3] != sSum(data + sent, chunk))
            err = aErrIO;
        aPacket_Destroy(&reply);
        sent += chunk;
    }
    // Closed even after a failed write; the write's error takes precedence over the close's.
    aErr closed = closeStoreSlot(module, handle);
    return err ? err : closed;
}

aErr Link::unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                           size_t* read) {
    if (!read || (capacity && !buffer)) return aErrParam;
    size_t size = 0;
    // The size query also checks that the link is connected.
    aErr err = storeSlotSize(module, store, slot, &size);
    if (err) return err;
    uint8_t handle = 0;
    err = openStoreSlot(module, kSlotOpenRead, store, slot, &handle);
    if (err) return err;
    // The read stops at the smaller of slot size and capacity: size 60, capacity 40 reads 25 then
    // 15 and returns aErrOverrun with 40 read.
    const size_t wanted = size < capacity ? size : capacity;
    size_t got = 0;
    while (got < wanted) {
        const uint8_t request[2] = {kSlotRead, handle};
        err = sendPacket(module, cmdSTORE, sizeof(request), request);
        if (err) break;
        SlotMatch match{module, kSlotRead, true, 0, 0, handle};
        aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sSlotReply, &match, kReplyTimeoutMS);
        if (!reply) {
            err = aErrTimeout;
            break;
        }
        if (sIsError(reply))
            err = sErrorCode(reply, 3);
        else if (reply->dataSize <= 3)
            err = aErrUnknown;
        if (!err) {
            // A module that sends more than was asked for never writes past the buffer.
            size_t n = size_t(reply->dataSize) - 3;
            if (n > wanted - got) n = wanted - got;
            memcpy(buffer + got, reply->data + 3, n);
            got += n;
        }
        aPacket_Destroy(&reply);
        if (err) break;
    }
    // Closed whatever happened; a read error wins over a close error.
    aErr closed = closeStoreSlot(module, handle);
    if (err) return err;
    if (closed) return closed;
    *read = got;
    return size > capacity ? aErrOverrun : aErrNone;
}

// --- factory data ---

namespace {

constexpr uint8_t cmdFACTORY = 94;
// Option bits: 0x40 marks the first request of a session, 0x10 a write.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryWrite = 0x10;
// Masked to 0 by kFactoryOptionMask, so the close's reply is matched with option 0.
constexpr uint8_t kFactoryClose = 32;
constexpr uint8_t kFactoryOptionMask = 0x0F;
// 1 option byte + 26 data bytes = 27, the most sendPacket carries.
constexpr size_t kFactoryChunk = 26;

struct FactoryMatch {
    uint8_t module;
    uint8_t option; // low four bits of the request's option
};

uint8_t sFactoryReply(const aPacket* packet, const void* ref) {
    const FactoryMatch* m = static_cast<const FactoryMatch*>(ref);
    if (packet->address != m->module || packet->dataSize < 1 || packet->data[0] != cmdFACTORY) return 0;
    // A reply too short to echo the option still answers (and is refused by the caller).
    return packet->dataSize < 2 || (packet->data[1] & ~kReplyErrorBit) == m->option;
}

} // namespace

aErr Link::factoryClose(uint8_t module, size_t count) {
    // The byte count goes as its low 16 bits, high byte first: 300 becomes 0x01, 0x2C.
    const uint8_t request[3] = {kFactoryClose, uint8_t(count >> 8), uint8_t(count)};
    aErr err = sendPacket(module, cmdFACTORY, sizeof(request), request);
    if (err) return err;
    FactoryMatch match{module, uint8_t(kFactoryClose & kFactoryOptionMask)};
    aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sFactoryReply, &match, kReplyTimeoutMS);
    if (!reply) return aErrTimeout;
    if (reply->dataSize >= 2 && sIsError(reply)) err = sErrorCode(reply, 2);
    aPacket_Destroy(&reply);
    return err;
}

aErr Link::getFactoryData(uint8_t module, uint8_t option, uint8_t* buffer, size_t capacity, size_t* count) {
    if (!buffer || !count) return aErrParam;
    if (!isConnected()) return aErrConnection;
    FactoryMatch match{module, uint8_t(option & kFactoryOptionMask)};
    size_t total = 0;
    bool first = true;
    aErr err = aErrNone;
    for (;;) {
        // Only the first request carries 0x40; the module continues the same session for the later
        // ones.
        const uint8_t request = uint8_t(option | (first ? kFactoryFirst : 0));
        first = false;
        err = sendPacket(module, cmdFACTORY, 1, &request);
        if (err) break;
        aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sFactoryReply, &match, kReplyTimeoutMS);
        if (!reply) {
            err = aErrTimeout;
            break;
        }
        if (reply->dataSize < 2)
            err = aErrUnknown;
        else if (sIsError(reply))
            err = sErrorCode(reply, 2);
        // The data follows command and option; a short reply contributes nothing.
        const size_t n = reply->dataSize < 2 ? 0 : size_t(reply->dataSize) - 2;
        // Nothing of a chunk is copied when it would pass capacity.
        if (!err && total + n > capacity) err = aErrOverrun;
        if (!err) {
            memcpy(buffer + total, reply->data + 2, n);
            total += n;
        }
        // A reply filling the packet means more may follow; a shorter one ends the read.
        const bool full = reply->dataSize == aPACKET_MAX_DATA;
        aPacket_Destroy(&reply);
        if (err || !full) break;
    }
    // The module's read session is closed whatever happened, so the next session starts afresh.
    aErr closed = factoryClose(module, total);
    if (err) return err;
    if (closed) return closed;
    *count = total;
    return aErrNone;
}

aErr Link::setFactoryData(uint8_t module, uint8_t option, const uint8_t* data, size_t length) {
    if (length && !data) return aErrParam;
    if (!isConnected()) return aErrConnection;
    FactoryMatch match{module, uint8_t(option & kFactoryOptionMask)};
    size_t sent = 0;
    bool first = true;
    // do-while: a zero length still sends one first-write request with no data before the close
    // with count 0.
    do {
        // 60 bytes go out as 26, 26 and 8.
        const size_t chunk = length - sent < kFactoryChunk ? length - sent : kFactoryChunk;
        uint8_t request[1 + kFactoryChunk];
        request[0] = uint8_t(option | kFactoryWrite | (first ? kFactoryFirst : 0));
        first = false;
        if (chunk) memcpy(request + 1, data + sent, chunk);
        aErr err = sendPacket(module, cmdFACTORY, uint8_t(1 + chunk), request);
        if (err) return err;
        aPacket* reply = aLink_AwaitFirst(m_impl->linkId, sFactoryReply, &match, kReplyTimeoutMS);
        if (!reply) return aErrTimeout;
        if (reply->dataSize >= 2 && sIsError(reply))
            err = sErrorCode(reply, 2);
        else if (reply->dataSize != 2)
            err = aErrSize;
        aPacket_Destroy(&reply);
        if (err) return err;
        sent += chunk;
    } while (sent < length);
    // The close reports how many bytes were sent, which is all of length once the loop ends.
    return factoryClose(module, sent);
}

// --- packet log ---

namespace {

// A record longer than this is cut to 64 bytes in the log.
constexpr uint32_t kLogRecordMax = 64;
// sizeof counts the terminating zero, so the note is six bytes long.
const char kLogStart[] = "START";

// One record per call; anything but aErrNone tells the logger there was nothing to write.
aErr sPacketLogProc(aFile* file, uint32_t linkId) {
    uint8_t bytes[kLogRecordMax];
    uint32_t length = sizeof(bytes);
    int32_t direction = 0;
    aErr err = aLink_PacketDebug_Read(linkId, &direction, &length, bytes);
    if (err) return err;
    // Clamped so a reported length beyond the buffer never reads past it.
    if (length > sizeof(bytes)) length = sizeof(bytes);
    // Line format: length, direction, bytes; a three-byte packet to the module reads "3 > 0x4 0x2
    // 0x1". Anything not sent to the module, notes included, is marked "<".
    aFile_Printf(file, "%d %s ", int(length), direction == aPACKETLOG_TO_MODULE ? ">" : "<");
    for (uint32_t i = 0; i < length; ++i) {
        // Notes are text and print as characters; packets print in hex.
        if (direction == aPACKETLOG_NOTE)
            aFile_Printf(file, "%c", bytes[i]);
        else
            aFile_Printf(file, "0x%X ", bytes[i]);
    }
    aFile_Printf(file, "\r\n");
    return aErrNone;
}

// Given to the engine as its notify callback, with the logger as ref.
void sWakeLogger(void* ref) {
    aLogger_Wake(static_cast<aLogger*>(ref));
}

} // namespace

aErr Link::enablePacketLog(const char* path) {
    // Needs a connected link; aErrConfiguration when linkId is 0.
    if (!m_impl->linkId) return aErrConfiguration;
    if (!path) return aErrParam;
    aErr err = aLink_PacketDebug_Enable(m_impl->linkId);
    if (err) return err;
    // The logger is created once and reused: later calls with another path keep writing to the
    // first file.
    if (!m_impl->logger) {
        m_impl->logger = aLogger_Create(m_impl->linkId, sPacketLogProc, path);
        if (!m_impl->logger) return aErrIO;
        // The logger sleeps until the engine adds a record: an idle log costs nothing.
        aLogger_RestUntilWoken(m_impl->logger);
        aLink_PacketDebug_SetNotify(m_impl->linkId, sWakeLogger, m_impl->logger);
    }
    // Enabled on every call, including after disablePacketLog.
    err = aLogger_Enable(m_impl->logger);
    if (err) return err;
    // A START note marks where each logging session begins in the file.
    return aLink_PacketDebug_Write(m_impl->linkId, aPACKETLOG_NOTE, sizeof(kLogStart),
                                   reinterpret_cast<const uint8_t*>(kLogStart));
}

aErr Link::disablePacketLog() {
    if (!m_impl->linkId) return aErrConfiguration;
    // The logger is kept, not destroyed, so a later enable resumes into the same file.
    if (m_impl->logger) aLogger_Disable(m_impl->logger);
    return aLink_PacketDebug_Disable(m_impl->linkId);
}

void Link::stopServices() {
    std::shared_ptr<StreamWorker> retired;
    {
        std::lock_guard<std::mutex> registration(m_impl->registrationLock);
        {
            std::lock_guard<std::mutex> guard(m_impl->streamLock);
            // With the map empty, sUpdateFilter removes the filter and hands back its worker.
            m_impl->streams.clear();
        }
        retired = sUpdateFilter(m_impl);
    }
    // Retired outside registrationLock, so a callback waiting on that lock cannot deadlock the
    // join.
    sRetire(std::move(retired));
    if (m_impl->logger) {
        // The notify is cleared before the logger is destroyed, so the engine never wakes a logger
        // that is gone.
        aLink_PacketDebug_SetNotify(m_impl->linkId, nullptr, nullptr);
        aLogger_Destroy(&m_impl->logger);
    }
}

} // namespace Quadrelle
} // namespace Vantorix
