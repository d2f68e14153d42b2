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

// For the link engine's writer thread: like aPacketFifo_Await, but also gives up as
// soon as *keepWaiting is false. Whoever clears the flag calls aPacketFifo_WakeWaiters
// afterwards so a waiter that is already asleep sees it at once.
aPacket* aPacketFifo_AwaitWhile(uint64_t fifo, uint64_t timeoutMS, const std::atomic<bool>* keepWaiting);
void aPacketFifo_WakeWaiters(uint64_t fifo);
