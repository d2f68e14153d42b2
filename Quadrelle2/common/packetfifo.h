#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aPacket.h"

// More queued packets than this and the whole backlog is thrown away: a link nobody
// reads must not grow without bound, and the producer (a pipe thread) must not block.
#define aPACKETFIFO_MAX_DEPTH 1000

// Thread-safe packet queues addressed by id (0 is never a FIFO). Every packet put in
// is copied; every packet taken out is a fresh copy the caller must aPacket_Destroy.
uint64_t aPacketFifo_Create();
aErr aPacketFifo_Destroy(uint64_t* fifo);
size_t aPacketFifo_GetLength(uint64_t fifo);
aErr aPacketFifo_Put(uint64_t fifo, const aPacket* packet);
aPacket* aPacketFifo_Get(uint64_t fifo);
aPacket* aPacketFifo_Await(uint64_t fifo, uint64_t timeoutMS);
aPacket* aPacketFifo_GetFirst(uint64_t fifo, aPacketFilterProc proc, const void* ref);
// Offers each queued packet to proc at most once per call, however often it wakes.
aPacket* aPacketFifo_AwaitFirst(uint64_t fifo, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS);
size_t aPacketFifo_DrainPackets(uint64_t fifo, aPacketFilterProc proc, const void* ref);

// For the link engine's writer thread: waits up to timeoutMS until a packet is queued,
// without taking it, and gives up as soon as *keepWaiting (optional) is false. True when
// a packet is there. Whoever clears the flag calls aPacketFifo_WakeWaiters afterwards so
// a waiter that is already asleep sees it at once.
bool aPacketFifo_AwaitNotEmpty(uint64_t fifo, uint64_t timeoutMS, const std::atomic<bool>* keepWaiting);
void aPacketFifo_WakeWaiters(uint64_t fifo);

// A filtered wait that spans several calls (the link engine's callers, which read the
// stream themselves between waits). *lastSeen starts as aPacketFifo_ScanStart(fifo) and
// is carried from call to call, so each packet is offered to proc at most once in all.
// The wait also ends, with null, as soon as stop(stopRef) (optional, evaluated under the
// FIFO's lock) is true; whoever makes it true calls aPacketFifo_WakeWaiters afterwards.
typedef bool (*aPacketFifoStopProc)(const void* stopRef);
int64_t aPacketFifo_ScanStart(uint64_t fifo);
aPacket* aPacketFifo_AwaitFirstFrom(uint64_t fifo, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS,
                                    int64_t* lastSeen, aPacketFifoStopProc stop, const void* stopRef);
