/*
 * Drives a link's receive state machine one byte at a time, with the fixture in place of the link.
 * Its send-sync hook counts handshake requests, and its packet hook rebuilds each delivered packet
 * in wire form. After each feed the tests read back the shared status word and the receiver's sync
 * state. The tests cover the four-byte handshake answer and its fallbacks, sync requests raised
 * from outside, retries on a quiet line, framing errors that force a resync, and packet delivery
 * including a failing handler.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "aLink.h"
#include "aLinkReceiver.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The receive side of a link without its threads: what it asks the link to do is
// recorded here.
class Receiver : public testing::Test {
  protected:
    void SetUp() override {
        // The context is the fixture itself, so the static hooks can reach its counters. Status is
        // shared by pointer, so a test can both set it and read what the receiver wrote.
        ASSERT_EQ(aLinkReceiver_Init(&rx, &status, {this, sSendSync, sHandle}), aErrNone);
    }
    void TearDown() override { aLinkReceiver_Release(&rx); }

    void feed(const Bytes& bytes) {
        for (uint8_t b : bytes)
            aLinkReceiver_Byte(&rx, b);
    }
    // Puts the receiver where a handshake has just sent its requests.
    void startHandshake() {
        aLinkReceiver_StartSync(&rx);
        ASSERT_EQ(rx.syncState.load(), kSyncStateByte1);
        // Cleared after StartSync so that a case counts only the requests its own bytes cause.
        syncRequests = 0;
    }

    static aErr sSendSync(void* ref) {
        auto* self = static_cast<Receiver*>(ref);
        ++self->syncRequests;
        // The receiver sees this code as the result of putting the requests;
        // FailedRequestPutLeavesTheHandshakeAtStart sets it to an error.
        return self->syncPutResult;
    }
    static aErr sHandle(void* ref, const aPacket* p) {
        auto* self = static_cast<Receiver*>(ref);
        // Rebuilds the wire form (address, then length, then data) so tests compare directly
        // against the bytes they fed.
        Bytes wire = {p->address, p->dataSize};
        wire.insert(wire.end(), p->data, p->data + p->dataSize);
        self->packets.push_back(wire);
        return self->handleResult;
    }

    // Starts at running, as after a completed handshake, so tests that feed packets need no
    // handshake first.
    std::atomic<uint32_t> status{aLinkStatusRunning};
    aLinkReceiver rx{};
    int syncRequests = 0;
    aErr syncPutResult = aErrNone;
    aErr handleResult = aErrNone;
    std::vector<Bytes> packets;
};

} // namespace

TEST_F(Receiver, HandshakeTable) {
    struct Case {
        const char* what;
        Bytes bytes;
        uint32_t state;
        uint32_t status;
        int requests;
    } cases[] = {
        {"address 0 address 0 synchronises", {0x04, 0x00, 0x04, 0x00}, kSyncStateIdle, aLinkStatusRunning, 0},
        {"a different second address falls back", {0x04, 0x00, 0x06}, kSyncStateStart, aLinkStatusSyncing, 0},
        {"... and the next byte asks again",
         {0x04, 0x00, 0x06, 0x00},
         kSyncStateByte1,
         aLinkStatusSyncing,
         6},
        {"odd first byte asks again", {0x05}, kSyncStateByte1, aLinkStatusSyncing, 6},
        {"zero first byte asks again", {0x00}, kSyncStateByte1, aLinkStatusSyncing, 6},
        {"non-zero length falls back", {0x04, 0x01}, kSyncStateStart, aLinkStatusSyncing, 0},
        {"non-zero last byte falls back", {0x04, 0x00, 0x04, 0x02}, kSyncStateStart, aLinkStatusSyncing, 0},
        {"address remembered from the first byte",
         {0x08, 0x00, 0x08},
         kSyncStateByte4,
         aLinkStatusSyncing,
         0},
    };
    // All cases share one fixture. StartSync moves status to syncing even when the previous case
    // ended running, but packets accumulate, so the empty check covers every case so far.
    for (const Case& c : cases) {
        startHandshake();
        feed(c.bytes);
        EXPECT_EQ(rx.syncState.load(), c.state) << c.what;
        EXPECT_EQ(status.load(), c.status) << c.what;
        EXPECT_EQ(syncRequests, c.requests) << c.what;
        EXPECT_TRUE(packets.empty()) << c.what << ": handshake bytes are not packets";
    }
}

TEST_F(Receiver, RequestedSyncFromIdleStartsOnTheFirstByteAndDiscardsIt) {
    // Only the status changes while the sync state stays idle, so the next byte starts the
    // handshake instead of being taken as part of an answer.
    status = aLinkStatusSyncing; // what aLink_Sync does
    feed({0x04});
    EXPECT_EQ(syncRequests, aLINK_SYNC_REQUESTS);
    EXPECT_EQ(rx.syncState.load(), kSyncStateByte1) << "the byte only started the handshake";
    // A complete answer is the same even non-zero byte twice, each followed by a zero.
    feed({0x04, 0x00, 0x04, 0x00});
    EXPECT_EQ(status.load(), aLinkStatusRunning);
    // The next byte starts a packet.
    feed({0x04, 0x01, 0x33});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{0x04, 0x01, 0x33}));
}

TEST_F(Receiver, RequestedSyncIsPickedUpWithoutWaitingForAByte) {
    aLinkReceiver_PickUpSyncRequest(&rx);
    // Status is still running, so there is nothing to pick up.
    EXPECT_EQ(syncRequests, 0) << "nothing requested";
    status = aLinkStatusSyncing;
    aLinkReceiver_PickUpSyncRequest(&rx);
    EXPECT_EQ(syncRequests, aLINK_SYNC_REQUESTS);
    aLinkReceiver_PickUpSyncRequest(&rx);
    EXPECT_EQ(syncRequests, aLINK_SYNC_REQUESTS) << "a handshake in progress is not restarted";
}

TEST_F(Receiver, QuietLineAsksAgainOnlyWhileSyncing) {
    aLinkReceiver_Quiet(&rx);
    EXPECT_EQ(syncRequests, 0);
    startHandshake();
    feed({0x04, 0x00}); // half an answer, then silence
    // A quiet line during a half answer starts over with a fresh round of requests and the state
    // back at the first byte.
    aLinkReceiver_Quiet(&rx);
    EXPECT_EQ(syncRequests, aLINK_SYNC_REQUESTS);
    EXPECT_EQ(rx.syncState.load(), kSyncStateByte1);
}

TEST_F(Receiver, FailedRequestPutLeavesTheHandshakeAtStart) {
    syncPutResult = aErrParam;
    aLinkReceiver_StartSync(&rx);
    EXPECT_EQ(rx.syncState.load(), kSyncStateStart);
    EXPECT_EQ(status.load(), aLinkStatusSyncing);
}

TEST_F(Receiver, OutOfStepByteWherePacketShouldStartSendsSixSyncRequests) {
    feed({0x02, 0x01, 0x55});
    ASSERT_EQ(packets.size(), 1u);
    // An odd byte arrives where the next packet's address should be, so it is dropped and a
    // handshake begins.
    feed({0x03});
    EXPECT_EQ(syncRequests, 6);
    EXPECT_EQ(status.load(), aLinkStatusSyncing);
    EXPECT_EQ(packets.size(), 1u);
}

TEST_F(Receiver, BadLengthDiscardsThePartialPacketAndResynchronises) {
    // 0x1D is refused as a length, so the partial packet is dropped and the handshake starts
    // without a call from the test. The four bytes below then answer it.
    feed({0x02, 0x1D});
    EXPECT_EQ(syncRequests, 6);
    feed({0x06, 0x00, 0x06, 0x00});
    EXPECT_EQ(status.load(), aLinkStatusRunning);
    // A zero-length packet is delivered as just its address and length.
    feed({0x06, 0x00});
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0], (Bytes{0x06, 0x00}));
}

TEST_F(Receiver, BackToBackPacketsAreAssembledInOrder) {
    // The lengths are 2, 0 and 1, so each length byte alone decides where the next address falls.
    feed({0x02, 0x02, 0xA1, 0xA2, 0x04, 0x00, 0x06, 0x01, 0xB1});
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[0], (Bytes{0x02, 0x02, 0xA1, 0xA2}));
    EXPECT_EQ(packets[1], (Bytes{0x04, 0x00}));
    EXPECT_EQ(packets[2], (Bytes{0x06, 0x01, 0xB1}));
    EXPECT_EQ(syncRequests, 0);
}

TEST_F(Receiver, PacketThatCannotBeHandledMarksPacketError) {
    handleResult = aErrResource;
    // The hook records the packet before returning the failure, which is why two packets are
    // counted below.
    feed({0x02, 0x00});
    EXPECT_EQ(status.load(), aLinkStatusPacketError);
    handleResult = aErrNone;
    feed({0x02, 0x00}); // assembly goes on
    EXPECT_EQ(packets.size(), 2u);
}
