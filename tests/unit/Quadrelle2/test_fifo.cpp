/*
 * Tests the packet FIFO registry. FIFOs are named by numeric ids from aPacketFifo_Create. Put
 * stores a copy, and every Get or Await returns a new packet the caller destroys. Waits can be
 * plain, filtered by a callback, or bounded by a flag. The helpers encode a producer number and a
 * 16-bit sequence in each packet, so order, loss and duplication can be checked, and the filters
 * select packets by that sequence. The tests cover ids and stale ids, the overflow rule at
 * aPACKETFIFO_MAX_DEPTH, wake-ups on put and destroy, offering each queued packet to a filter once
 * per call, and many producers and consumers together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "aPacket.h"
#include "packetfifo.h"

namespace {

// A FIFO that is destroyed at the end of the test even when an assertion fails.
struct Fifo {
    // Destroy writes 0 back into id, so the destructor skips a FIFO that is already gone.
    uint64_t id = aPacketFifo_Create();
    ~Fifo() {
        if (id) aPacketFifo_Destroy(&id);
    }
};

// Payload: producer number, then a 16-bit sequence number.
aErr sPut(uint64_t fifo, uint8_t producer, uint16_t seq) {
    // Sequence high byte first; for example, producer 2 and seq 300 (0x012C) give {2, 0x01, 0x2C}.
    uint8_t data[3] = {producer, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
    aPacket* p = aPacket_CreateWithData(0x02, 3, data);
    aErr err = aPacketFifo_Put(fifo, p);
    // The FIFO keeps its own copy, so the local packet is freed whatever Put returned.
    aPacket_Destroy(&p);
    return err;
}

uint16_t sSeq(const aPacket* p) { return static_cast<uint16_t>((p->data[1] << 8) | p->data[2]); }

// Takes the packet, reports its sequence number (or -1 for none) and frees it.
int sTake(aPacket* p) {
    // -1 cannot be confused with a sequence, which lies in 0..65535.
    if (!p) return -1;
    int seq = sSeq(p);
    aPacket_Destroy(&p);
    return seq;
}

uint8_t sAcceptAll(const aPacket*, const void*) { return 1; }
uint8_t sAcceptEven(const aPacket* p, const void*) { return sSeq(p) % 2 == 0; }
// ref points at the uint16_t sequence to accept.
uint8_t sAcceptSeq(const aPacket* p, const void* ref) { return sSeq(p) == *static_cast<const uint16_t*>(ref); }

// Counts how often each sequence number is offered; accepts one chosen number.
struct OfferLog {
    std::mutex lock;
    std::map<uint16_t, int> offers;
    // -1 matches no sequence, so by default the filter accepts nothing.
    int accept = -1;
};
uint8_t sLogOffers(const aPacket* p, const void* ref) {
    // The filter receives ref as const but must update the log, hence the cast. The mutex matters
    // because the filter runs on the waiting thread.
    auto* log = static_cast<OfferLog*>(const_cast<void*>(ref));
    std::lock_guard<std::mutex> guard(log->lock);
    ++log->offers[sSeq(p)];
    return sSeq(p) == log->accept;
}

} // namespace

TEST(PacketFifo, FirstFifoOfAProcessHasIdOne) {
    // The threadsafe style re-runs the test binary for the child, so no FIFO has been created
    // there yet when the id is checked.
    GTEST_FLAG_SET(death_test_style, "threadsafe"); // a fresh process, untouched by other tests
    EXPECT_EXIT(std::exit(aPacketFifo_Create() == 1 ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(PacketFifo, IdsAreNeverReused) {
    std::set<uint64_t> seen;
    uint64_t previous = 0;
    for (int i = 0; i < 20; ++i) {
        uint64_t id = aPacketFifo_Create();
        ASSERT_NE(id, 0u);
        // Each id is larger than the previous one, even right after that one was destroyed.
        EXPECT_GT(id, previous);
        EXPECT_TRUE(seen.insert(id).second);
        previous = id;
        ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
        EXPECT_EQ(id, 0u);
    }
}

TEST(PacketFifo, KeepsOrderAndHandsOutIndependentCopies) {
    Fifo f;
    uint8_t data[2] = {0x11, 0x22};
    aPacket* mine = aPacket_CreateWithData(0x08, 2, data);
    ASSERT_EQ(aPacketFifo_Put(f.id, mine), aErrNone);
    // Changing the original after Put must not alter what Get returns.
    mine->data[0] = 0x99; // the FIFO holds its own copy
    ASSERT_EQ(sPut(f.id, 0, 7), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 2u);

    aPacket* first = aPacketFifo_Get(f.id);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->address, 0x08);
    EXPECT_EQ(first->data[0], 0x11);
    EXPECT_NE(first, mine);
    EXPECT_EQ(sTake(aPacketFifo_Get(f.id)), 7);
    // Get on an empty FIFO returns null at once rather than waiting.
    EXPECT_EQ(aPacketFifo_Get(f.id), nullptr);
    aPacket_Destroy(&first);
    aPacket_Destroy(&mine);
}

TEST(PacketFifo, RefusesUnknownIdsAndInvalidPackets) {
    Fifo f;
    aPacket forged{};
    // A zero-filled packet and a null pointer are both refused.
    EXPECT_EQ(aPacketFifo_Put(f.id, &forged), aErrParam);
    EXPECT_EQ(aPacketFifo_Put(f.id, nullptr), aErrParam);
    uint64_t gone = aPacketFifo_Create();
    uint64_t stale = gone;
    ASSERT_EQ(aPacketFifo_Destroy(&gone), aErrNone);
    // A destroyed id stays unknown. Every call on it fails or returns empty, and Destroy reports
    // aErrNotFound rather than aErrParam.
    EXPECT_EQ(sPut(stale, 0, 1), aErrParam);
    EXPECT_EQ(aPacketFifo_Get(stale), nullptr);
    EXPECT_EQ(aPacketFifo_Await(stale, 10), nullptr);
    EXPECT_EQ(aPacketFifo_GetLength(stale), 0u);
    EXPECT_EQ(aPacketFifo_DrainPackets(stale, sAcceptAll, nullptr), 0u);
    EXPECT_EQ(aPacketFifo_Destroy(&stale), aErrNotFound);
    EXPECT_EQ(aPacketFifo_Destroy(nullptr), aErrParam);
}

TEST(PacketFifo, OverflowPastThousandEmptiesTheFifoAndTheNextPutIsAccepted) {
    Fifo f;
    for (uint16_t i = 0; i < aPACKETFIFO_MAX_DEPTH; ++i) ASSERT_EQ(sPut(f.id, 0, i), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 1000u);
    // The put past 1000 held packets empties the FIFO, its own packet included, and still returns
    // aErrNone.
    EXPECT_EQ(sPut(f.id, 0, 1000), aErrNone);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 0u);
    EXPECT_EQ(sPut(f.id, 0, 1001), aErrNone);
    EXPECT_EQ(sTake(aPacketFifo_Get(f.id)), 1001);
}

TEST(PacketFifo, AwaitWithZeroTimeoutOnEmptyReturnsNull) {
    Fifo f;
    // Timeout 0 on an empty FIFO returns at once.
    EXPECT_EQ(aPacketFifo_Await(f.id, 0), nullptr);
    uint16_t want = 0;
    EXPECT_EQ(aPacketFifo_AwaitFirst(f.id, sAcceptSeq, &want, 0), nullptr);
    ASSERT_EQ(sPut(f.id, 0, 5), aErrNone);
    EXPECT_EQ(sTake(aPacketFifo_Await(f.id, 0)), 5) << "a queued packet needs no waiting";
}

TEST(PacketFifo, AwaitReturnsAPacketPutByAnotherThread) {
    Fifo f;
    auto waiter = std::async(std::launch::async, [&] { return sTake(aPacketFifo_Await(f.id, 10000)); });
    // The sleep lets the waiter block first, so the put has to wake it; the 10 s timeout only
    // bounds a failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(sPut(f.id, 0, 42), aErrNone);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 42);
}

TEST(PacketFifo, GetFirstTakesTheOldestAcceptedAndKeepsTheRestInOrder) {
    Fifo f;
    for (uint16_t seq : {1, 3, 4, 5, 6}) ASSERT_EQ(sPut(f.id, 0, seq), aErrNone);
    // Of 1, 3, 4, 5, 6 the oldest even sequence is 4; the later even 6 stays queued.
    EXPECT_EQ(sTake(aPacketFifo_GetFirst(f.id, sAcceptEven, nullptr)), 4);
    uint16_t missing = 9;
    EXPECT_EQ(aPacketFifo_GetFirst(f.id, sAcceptSeq, &missing), nullptr);
    // A null filter accepts nothing.
    EXPECT_EQ(aPacketFifo_GetFirst(f.id, nullptr, nullptr), nullptr);
    std::vector<int> rest;
    while (aPacketFifo_GetLength(f.id)) rest.push_back(sTake(aPacketFifo_Get(f.id)));
    EXPECT_EQ(rest, (std::vector<int>{1, 3, 5, 6}));
}

TEST(PacketFifo, AwaitFirstOffersEachQueuedPacketOncePerCall) {
    Fifo f;
    for (uint16_t seq = 0; seq < 5; ++seq) ASSERT_EQ(sPut(f.id, 0, seq), aErrNone);
    OfferLog log; // accepts nothing
    // With 30 ms per call and nothing accepted, each call offers each of the five packets exactly
    // once, so the counts are 1 after the first call and 2 after the second.
    for (int call = 1; call <= 2; ++call) {
        EXPECT_EQ(aPacketFifo_AwaitFirst(f.id, sLogOffers, &log, 30), nullptr);
        ASSERT_EQ(log.offers.size(), 5u);
        for (auto& [seq, count] : log.offers) EXPECT_EQ(count, call) << "packet " << seq;
    }
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 5u) << "rejected packets stay queued";
}

TEST(PacketFifo, AwaitFirstOffersEachPacketOnceWhileOthersArriveAndLeave) {
    Fifo f;
    OfferLog log;
    // Only the last sequence put is accepted, so the waiter has to see every put through.
    log.accept = 199;
    for (uint16_t seq = 0; seq < 10; ++seq) ASSERT_EQ(sPut(f.id, 0, seq), aErrNone);
    auto waiter = std::async(std::launch::async, [&] { return sTake(aPacketFifo_AwaitFirst(f.id, sLogOffers, &log, 10000)); });
    // Every put wakes the waiter; a second consumer removing packets shifts the window.
    for (uint16_t seq = 10; seq < 200; ++seq) {
        ASSERT_EQ(sPut(f.id, 0, seq), aErrNone);
        // A packet removed before the waiter reaches it is never offered and does not appear in
        // the log; the final check covers only packets that were offered.
        if (seq % 7 == 0) sTake(aPacketFifo_Get(f.id));
    }
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 199);
    std::lock_guard<std::mutex> guard(log.lock);
    for (auto& [seq, count] : log.offers) EXPECT_EQ(count, 1) << "packet " << seq;
}

TEST(PacketFifo, DestroyWakesEveryWaiterWithNull) {
    // A raw id rather than Fifo, because the test destroys it while both waiters are blocked on
    // it.
    uint64_t id = aPacketFifo_Create();
    const uint64_t stale = id;
    uint16_t never = 999;
    auto plain = std::async(std::launch::async, [&] { return aPacketFifo_Await(stale, 60000); });
    auto filtered = std::async(std::launch::async, [&] { return aPacketFifo_AwaitFirst(stale, sAcceptSeq, &never, 60000); });
    ASSERT_EQ(sPut(id, 0, 1), aErrNone); // rejected by the filtered waiter, maybe taken by the plain one
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The 50 ms sleep gives both waiters time to block before Destroy.
    ASSERT_EQ(aPacketFifo_Destroy(&id), aErrNone);
    EXPECT_EQ(id, 0u);
    ASSERT_EQ(filtered.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(filtered.get(), nullptr);
    ASSERT_EQ(plain.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    aPacket* p = plain.get();
    if (p) aPacket_Destroy(&p); // it may have taken the one packet before the destroy
    // id is 0 after the first Destroy, and 0 names no FIFO.
    EXPECT_EQ(aPacketFifo_Destroy(&id), aErrNotFound);
}

TEST(PacketFifo, AwaitWhileGivesUpWhenTheFlagIsClearedAndWaitersAreWoken) {
    Fifo f;
    std::atomic<bool> keepWaiting{true};
    auto waiter = std::async(std::launch::async, [&] { return aPacketFifo_AwaitWhile(f.id, 60000, &keepWaiting); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    keepWaiting = false;
    // WakeWaiters makes the blocked waiter look at the cleared flag instead of sleeping out its 60
    // s.
    aPacketFifo_WakeWaiters(f.id);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), nullptr);
    ASSERT_EQ(sPut(f.id, 0, 3), aErrNone);
    // A cleared flag still hands out a packet that is already queued.
    EXPECT_EQ(sTake(aPacketFifo_AwaitWhile(f.id, 0, &keepWaiting)), 3) << "queued packets are still handed out";
}

TEST(PacketFifo, DrainRemovesAcceptedPacketsAndKeepsTheOrderOfTheRest) {
    Fifo f;
    for (uint16_t seq = 0; seq < 6; ++seq) ASSERT_EQ(sPut(f.id, 0, seq), aErrNone);
    // Sequences 0, 2 and 4 are removed. 1, 3 and 5 stay in order, so Get returns 1 and two packets
    // remain.
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id, sAcceptEven, nullptr), 3u);
    EXPECT_EQ(sTake(aPacketFifo_Get(f.id)), 1);
    EXPECT_EQ(aPacketFifo_DrainPackets(f.id, sAcceptAll, nullptr), 2u);
    EXPECT_EQ(aPacketFifo_GetLength(f.id), 0u);
    // The window follows the drain: a later filtered wait sees new packets.
    ASSERT_EQ(sPut(f.id, 0, 8), aErrNone);
    EXPECT_EQ(sTake(aPacketFifo_AwaitFirst(f.id, sAcceptEven, nullptr, 1000)), 8);
}

TEST(PacketFifo, ConcurrentProducersAndConsumersLoseAndDuplicateNothing) {
    Fifo f;
    // 800 packets in all; consumers keep taking until that many have been received.
    constexpr int kProducers = 4, kPerProducer = 200, kConsumers = 3;
    std::atomic<int> received{0};
    std::vector<std::map<int, std::vector<int>>> seen(kConsumers); // consumer → producer → sequence
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            while (received < kProducers * kPerProducer) {
                // One consumer filters, to mix both kinds of waiting.
                aPacket* p = c == 0 ? aPacketFifo_AwaitFirst(f.id, sAcceptAll, nullptr, 20) : aPacketFifo_Await(f.id, 20);
                if (!p) continue;
                seen[c][p->data[0]].push_back(sSeq(p));
                aPacket_Destroy(&p);
                ++received;
            }
        });
    }
    for (int producer = 0; producer < kProducers; ++producer) {
        threads.emplace_back([&, producer] {
            // Put results are not checked here; the count check below catches any packet that went
            // missing.
            for (uint16_t seq = 0; seq < kPerProducer; ++seq) sPut(f.id, static_cast<uint8_t>(producer), seq);
        });
    }
    for (auto& t : threads) t.join();

    for (int producer = 0; producer < kProducers; ++producer) {
        std::vector<int> all;
        for (int c = 0; c < kConsumers; ++c) {
            const std::vector<int>& mine = seen[c][producer];
            // A consumer takes packets in queue order and each producer puts in order, so each
            // consumer's share of a producer is ascending.
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << "each consumer sees a producer's order";
            all.insert(all.end(), mine.begin(), mine.end());
        }
        // Merged and sorted, a producer's sequences must be exactly 0..199, which rules out both
        // gaps and repeats.
        std::sort(all.begin(), all.end());
        ASSERT_EQ(all.size(), static_cast<size_t>(kPerProducer)) << "producer " << producer;
        for (int i = 0; i < kPerProducer; ++i) EXPECT_EQ(all[i], i);
    }
}
