/*
 * Keeps a process-wide map from numeric ids to packet queues, each a deque of owned packet copies
 * tagged with rising sequence ids and guarded by its own mutex and condition variable. Every
 * public call looks its queue up by id and holds a shared_ptr to it, so a concurrent destroy
 * cannot free the queue mid-call, then works only under that queue's lock. A taker gets a copy
 * while the entry is erased; filtered scans use the sequence ids and windowStart to offer each
 * packet to a filter once. A put notifies only when a waiter is counted, and destroy marks the
 * queue dead and wakes every waiter.
 */
#include "packetfifo.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

namespace {

// Lets unique_ptr release packets through aPacket_Destroy, which takes the pointer's address.
struct aPacketDeleter {
    void operator()(aPacket* packet) const { aPacket_Destroy(&packet); }
};
using aPacketPtr = std::unique_ptr<aPacket, aPacketDeleter>;

// One queued packet with its sequence id.
class SerialPacket {
  public:
    SerialPacket(int64_t id, aPacketPtr packet) : mId(id), mPacket(std::move(packet)) {}
    SerialPacket(SerialPacket&&) = default;
    SerialPacket& operator=(SerialPacket&&) = default;
    SerialPacket(const SerialPacket&) = delete;
    SerialPacket& operator=(const SerialPacket&) = delete;

    int64_t getId() const { return mId; }
    const aPacket* getPacket() const { return mPacket.get(); }

  private:
    int64_t mId;
    aPacketPtr mPacket;
};

class packetFifo {
  public:
    using Queue = std::deque<SerialPacket>;

    Queue packets;
    std::condition_variable changed;
    std::mutex lock;
    // Cleared only by aPacketFifo_Destroy; every wait predicate checks it, so waiters leave once
    // the queue is gone.
    std::atomic<bool> alive{true};
    // Threads asleep on `changed` (under lock): a put nobody waits for wakes nobody.
    int waiters = 0;
    // Id of the front packet, or nextId when empty. Lets a filtered waiter remember
    // which packets it has already been offered.
    std::atomic<int64_t> windowStart{0};
    // Sequence id of the next put. Ids only grow, so a larger id means a later packet, which the
    // lastSeen cursors rely on.
    std::atomic<int64_t> nextId{0};

    // The only two ways packets leave the queue; both keep windowStart in step.
    void clearAndSyncWindow() {
        packets.clear();
        // With the queue empty the window starts at nextId, so a scan starting from windowStart -
        // 1 still sees every later packet.
        windowStart = nextId.load();
    }
    void eraseAndSyncWindow(Queue::iterator first, Queue::iterator last) {
        packets.erase(first, last);
        syncWindow();
    }
    void eraseAndSyncWindow(Queue::iterator position) {
        packets.erase(position);
        syncWindow();
    }

  private:
    void syncWindow() { windowStart = packets.empty() ? nextId.load() : packets.front().getId(); }
};

using FifoRef = std::shared_ptr<packetFifo>;

// Holds one reference per live FIFO; each call keeps its own reference while it works.
std::map<uint64_t, FifoRef> gpPacketFifoDictionary;
std::mutex gpPacketFifoDictionaryMutex;
// Starts at 1 so that 0 never names a FIFO.
std::atomic<uint64_t> gpSequentialId{1};

// Looks the FIFO up and keeps it alive for the caller's operation; the dictionary
// lock is never held together with a FIFO lock.
FifoRef sLookup(uint64_t id) {
    std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
    auto it = gpPacketFifoDictionary.find(id);
    return it == gpPacketFifoDictionary.end() ? FifoRef() : it->second;
}

// Far enough to mean "forever" without overflowing the clock.
constexpr uint64_t kMaxWaitMS = 365ull * 24 * 3600 * 1000;

std::chrono::steady_clock::time_point sDeadline(uint64_t timeoutMS) {
    // Clamps the time-out to a year so that now() plus it cannot overflow; a UINT64_MAX time-out
    // therefore waits one year.
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(timeoutMS, kMaxWaitMS));
}

// Hands the caller a copy of the entry and removes it; on a failed copy the entry stays.
aPacket* _stealPacketFromFifo(packetFifo& fifo, packetFifo::Queue::iterator entry) {
    // The copy comes first: if it fails, null is returned and the entry stays queued.
    aPacket* copy = aPacket_Copy(entry->getPacket());
    if (copy) fifo.eraseAndSyncWindow(entry);
    return copy;
}

// Predicate state of a filtered wait: each entry is offered to proc at most once.
struct ProcScan {
    aPacketFilterProc proc;
    const void* ref;
    int64_t lastSeen;
    packetFifo::Queue::iterator found;

    bool operator()(packetFifo& fifo) {
        for (auto it = fifo.packets.begin(); it != fifo.packets.end(); ++it) {
            // Ids rise along the deque, so skipping ids at or below lastSeen leaves only packets
            // this cursor has not yet offered.
            if (it->getId() <= lastSeen) continue;
            lastSeen = it->getId();
            // The first accepted entry ends the pass; entries after it stay unoffered and are
            // offered on a later pass.
            if (proc(it->getPacket(), ref)) {
                found = it;
                return true;
            }
        }
        return false;
    }
};

// The condition-variable wait of every waiter, counted so that a put knows whether
// anybody needs waking.
template <typename Ready>
bool sWaitUntil(packetFifo& fifo, std::unique_lock<std::mutex>& guard,
                std::chrono::steady_clock::time_point deadline, Ready ready) {
    // Checking first means a satisfied caller returns without counting itself as a waiter.
    if (ready()) return true;
    // A wait whose time is already up would still enter the kernel (and may lose the CPU).
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ++fifo.waiters;
    // wait_until re-evaluates ready after every wake-up, spurious ones included, and returns
    // ready's last value when the deadline passes.
    bool met = fifo.changed.wait_until(guard, deadline, ready);
    --fifo.waiters;
    return met;
}

// Waits with the lock held on return; true when a packet is queued.
bool _waitUntilNotEmpty(packetFifo& fifo, std::unique_lock<std::mutex>& guard, uint64_t timeoutMS,
                        const std::atomic<bool>* keepWaiting) {
    auto deadline = sDeadline(timeoutMS);
    auto ready = [&] {
        return !fifo.packets.empty() || !fifo.alive || (keepWaiting && !keepWaiting->load());
    };
    // ready also turns true when the FIFO dies or keepWaiting clears, so only the emptiness test
    // decides the result.
    return sWaitUntil(fifo, guard, deadline, ready) && !fifo.packets.empty();
}

// lastSeen carries the scan across calls: a packet offered once is not offered again.
aPacket* _waitUntilProcIsSatisfied(packetFifo& fifo, aPacketFilterProc proc, const void* ref,
                                   uint64_t timeoutMS, int64_t* lastSeen, aPacketFifoStopProc stop,
                                   const void* stopRef) {
    auto deadline = sDeadline(timeoutMS);
    std::unique_lock<std::mutex> guard(fifo.lock);
    // Without a caller cursor the scan starts just before the front packet, so every queued packet
    // is offered: a front id of 7 gives lastSeen 6.
    ProcScan scan{proc, ref, lastSeen ? *lastSeen : fifo.windowStart - 1, fifo.packets.end()};
    bool accepted = false;
    auto ready = [&] {
        accepted = scan(fifo);
        // The scan runs inside the predicate, so each wake-up offers only the packets that arrived
        // since the previous pass.
        return accepted || !fifo.alive || (stop && stop(stopRef));
    };
    bool met = sWaitUntil(fifo, guard, deadline, ready);
    // The cursor is written back even after a time-out or a stop, so the next call skips packets
    // already rejected.
    if (lastSeen) *lastSeen = scan.lastSeen;
    if (!met || !accepted) return nullptr;
    return _stealPacketFromFifo(fifo, scan.found);
}

} // namespace

uint64_t aPacketFifo_Create() {
    try {
        auto fifo = std::make_shared<packetFifo>();
        // Post-increment hands out the current value; the second draw skips 0 if the counter ever
        // wraps.
        uint64_t id = gpSequentialId++;
        if (id == 0) id = gpSequentialId++;
        std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
        gpPacketFifoDictionary.emplace(id, std::move(fifo));
        return id;
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Destroy(uint64_t* id) {
    if (!id) return aErrParam;
    try {
        FifoRef fifo;
        {
            std::lock_guard<std::mutex> guard(gpPacketFifoDictionaryMutex);
            auto it = gpPacketFifoDictionary.find(*id);
            if (it == gpPacketFifoDictionary.end()) return aErrNotFound;
            // The FIFO leaves the map first, so no new lookup finds it; calls that already hold a
            // reference keep the object alive.
            fifo = std::move(it->second);
            gpPacketFifoDictionary.erase(it);
        }
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            fifo->clearAndSyncWindow();
            // alive is cleared under the lock, so a waiter between its predicate check and its
            // sleep cannot miss the change.
            fifo->alive = false;
        }
        // notify_all runs after the lock is released, so woken waiters do not block straight away
        // on the mutex.
        fifo->changed.notify_all();
        *id = 0;
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

size_t aPacketFifo_GetLength(uint64_t id) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        return fifo->packets.size();
    } catch (...) {
        return 0;
    }
}

aErr aPacketFifo_Put(uint64_t id, const aPacket* packet) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo || !aVALIDPACKET(packet)) return aErrParam;
        bool wake;
        {
            std::lock_guard<std::mutex> guard(fifo->lock);
            // The id is drawn before the copy, so a failed copy leaves a gap in the ids; scans
            // only compare order, so a gap changes nothing.
            int64_t entryId = fifo->nextId++;
            aPacketPtr copy(aPacket_Copy(packet));
            if (!copy) return aErrParam;
            try {
                fifo->packets.emplace_back(entryId, std::move(copy));
            } catch (const std::bad_alloc&) {
                return aErrResource;
            }
            // windowStart follows the front packet, which is the new entry when the queue was
            // empty.
            fifo->windowStart = fifo->packets.front().getId();
            // Example: the 1001st queued packet throws away all 1001 and the put still reports
            // success; nobody is woken because the queue is now empty.
            if (fifo->packets.size() > aPACKETFIFO_MAX_DEPTH) {
                fifo->clearAndSyncWindow();
                return aErrNone;
            }
            // waiters is read under the lock, and a waiter counts itself under the same lock
            // before sleeping, so a waiter that is counted here is either asleep or about to sleep
            // and will be woken.
            wake = fifo->waiters > 0;
        }
        if (wake) fifo->changed.notify_all();
        return aErrNone;
    } catch (...) {
        return aErrUnknown;
    }
}

aPacket* aPacketFifo_Get(uint64_t id) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> guard(fifo->lock);
        if (fifo->packets.empty()) return nullptr;
        // The front entry is the oldest one.
        return _stealPacketFromFifo(*fifo, fifo->packets.begin());
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_Await(uint64_t id, uint64_t timeoutMS) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return nullptr;
        std::unique_lock<std::mutex> guard(fifo->lock);
        // The lock is still held on return, so no other thread can take the front packet before it
        // is stolen.
        if (!_waitUntilNotEmpty(*fifo, guard, timeoutMS, nullptr)) return nullptr;
        return _stealPacketFromFifo(*fifo, fifo->packets.begin());
    } catch (...) {
        return nullptr;
    }
}

bool aPacketFifo_AwaitNotEmpty(uint64_t id, uint64_t timeoutMS, const std::atomic<bool>* keepWaiting) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return false;
        std::unique_lock<std::mutex> guard(fifo->lock);
        return _waitUntilNotEmpty(*fifo, guard, timeoutMS, keepWaiting);
    } catch (...) {
        return false;
    }
}

void aPacketFifo_WakeWaiters(uint64_t id) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return;
        // Taking the lock orders the wake after any waiter's predicate check, so a
        // flag cleared before this call cannot be missed.
        { std::lock_guard<std::mutex> guard(fifo->lock); }
        fifo->changed.notify_all();
    } catch (...) {
    }
}

aPacket* aPacketFifo_GetFirst(uint64_t id, aPacketFilterProc proc, const void* ref) {
    if (!proc) return nullptr;
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return nullptr;
        std::lock_guard<std::mutex> guard(fifo->lock);
        // A single pass without waiting, offering every queued packet.
        ProcScan scan{proc, ref, fifo->windowStart - 1, fifo->packets.end()};
        if (!scan(*fifo)) return nullptr;
        return _stealPacketFromFifo(*fifo, scan.found);
    } catch (...) {
        return nullptr;
    }
}

aPacket* aPacketFifo_AwaitFirst(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS) {
    if (!proc) return nullptr;
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return nullptr;
        return _waitUntilProcIsSatisfied(*fifo, proc, ref, timeoutMS, nullptr, nullptr, nullptr);
    } catch (...) {
        return nullptr;
    }
}

int64_t aPacketFifo_ScanStart(uint64_t id) {
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return -1;
        std::lock_guard<std::mutex> guard(fifo->lock);
        // Example: a front packet with id 12 gives 11, so a first scan using this cursor starts at
        // packet 12; an unknown id gives -1.
        return fifo->windowStart - 1;
    } catch (...) {
        return -1;
    }
}

aPacket* aPacketFifo_AwaitFirstFrom(uint64_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS,
                                    int64_t* lastSeen, aPacketFifoStopProc stop, const void* stopRef) {
    // Unlike AwaitFirst, this call needs the caller's cursor.
    if (!proc || !lastSeen) return nullptr;
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return nullptr;
        return _waitUntilProcIsSatisfied(*fifo, proc, ref, timeoutMS, lastSeen, stop, stopRef);
    } catch (...) {
        return nullptr;
    }
}

size_t aPacketFifo_DrainPackets(uint64_t id, aPacketFilterProc proc, const void* ref) {
    if (!proc) return 0;
    try {
        FifoRef fifo = sLookup(id);
        if (!fifo) return 0;
        std::lock_guard<std::mutex> guard(fifo->lock);
        size_t before = fifo->packets.size();
        // remove_if keeps the order of the packets it retains; the filter sees every packet once,
        // and matched packets are destroyed without being copied.
        auto rest = std::remove_if(fifo->packets.begin(), fifo->packets.end(),
                                   [&](const SerialPacket& p) { return proc(p.getPacket(), ref) != 0; });
        fifo->eraseAndSyncWindow(rest, fifo->packets.end());
        // The count removed is the size difference across the erase.
        return before - fifo->packets.size();
    } catch (...) {
        return 0;
    }
}
