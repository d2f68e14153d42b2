/*
 * Tests a packet link engine, mostly over a loopback TCP connection, plus a pseudo-terminal serial
 * port and a recording stream, by acting as the module at the other end of the pipe. Each test
 * creates a link, takes the module's end of the pipe in a Peer, and compares the exact bytes each
 * side writes. Every wait in the helpers has a deadline, so a stalled engine fails the test rather
 * than hanging it. The route request comes first and the route release comes last on every pipe,
 * and most tests depend on that order.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aLink.h"
#include "aLogger.h"
#include "aPacket.h"
#include "aStream.h"
#include "aTime.h"
#include "WallClockStep.h"
#include "tests/unit/support/Descriptors.h"
#include "tests/unit/support/LinkRelease.h"
#include "tests/unit/support/PacketBytes.h"
#include "tests/unit/support/ReturnsWithin.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const Bytes kRouteOn = {0xAF, 0x01, 0x01};
const Bytes kRouteOff = {0xAF, 0x01, 0x00};
const Bytes kSyncRequest = {0xAD, 0x00};

// Concatenates `times` copies of b; for example, six copies of the two-byte sync request give the
// 12 bytes a handshake sends.
Bytes sRepeat(const Bytes& b, int times) {
    Bytes out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The module's end of a byte pipe (a TCP connection or a pseudo-terminal master),
// with time-outs on every read so a broken engine fails the test instead of hanging it.
class Peer {
  public:
    // Takes ownership of fd, which is closed on destruction; -1 means no pipe.
    explicit Peer(int fd = -1) : mFd(fd) {}
    ~Peer() { closeFd(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Closes any descriptor already held before taking the new one, so a re-accepted connection
    // does not leak the old one.
    void adopt(int fd) {
        closeFd();
        mFd = fd;
    }
    int fd() const { return mFd; }

    // Exactly n bytes, or fewer when the time ran out or the other side went away.
    Bytes read(size_t n, int timeoutMS = 3000) {
        Bytes out;
        // One deadline covers the whole call, so several partial reads still finish within
        // timeoutMS in total.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMS);
        while (out.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            // The remaining time is recomputed on every pass; once it reaches zero, the call
            // returns whatever has arrived so far.
            if (left <= 0) break;
            pollfd p{mFd, POLLIN, 0};
            // A poll timeout or error ends the read with a short result, which the caller's
            // comparison then reports.
            if (poll(&p, 1, left) <= 0) break;
            uint8_t buffer[4096];
            // Never asks for more than is still missing, so bytes beyond n stay in the pipe for
            // the next read.
            ssize_t got = ::read(mFd, buffer, std::min(sizeof buffer, n - out.size()));
            // Zero means the other side closed, and a negative value is an error; both end the
            // read.
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // Everything that arrives until the other side is quiet for quietMS.
    Bytes readUntilQuiet(int quietMS = 300) {
        Bytes out;
        for (;;) {
            // Each byte gets its own quietMS window, so the total time grows with the amount of
            // data and ends only after a silent gap.
            Bytes more = read(1, quietMS);
            if (more.empty()) return out;
            out.insert(out.end(), more.begin(), more.end());
        }
    }
    void write(const Bytes& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(mFd, bytes.data() + done, bytes.size() - done);
            // A failed ASSERT inside a void helper returns only from this helper, so the test
            // carries on and fails on its next comparison.
            ASSERT_GT(n, 0) << strerror(errno);
            done += static_cast<size_t>(n);
        }
    }
    // Answers the six sync requests of a handshake the way a module at `address` does.
    void answerSync(uint8_t address) {
        // Expects exactly six two-byte sync requests before answering, which fixes the order of
        // the handshake.
        ASSERT_EQ(read(12), sRepeat(kSyncRequest, 6));
        // Each answer is the address followed by a zero byte, six times, one per request.
        write(sRepeat(Bytes{address, 0x00}, 6));
    }

  private:
    void closeFd() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }
    int mFd;
};

// A module's network port on the loopback interface.
class TcpModule {
  public:
    TcpModule() {
        // The support helper fills mPort with the port that the listening socket was bound to.
        mListen = testsupport::ListenOnLoopback(&mPort);
    }
    ~TcpModule() { close(mListen); }
    uint16_t port() const { return mPort; }
    // The loopback address in network byte order, the form aLink_CreateTCPIP is given here.
    static uint32_t address() { return htonl(INADDR_LOOPBACK); }

    // Takes the engine's connection (it is already queued once creation returned).
    bool accept(Peer& peer, int timeoutMS = 3000) {
        pollfd p{mListen, POLLIN, 0};
        // Waits for a pending connection with a time-out, so a link that never connects makes this
        // return false instead of blocking.
        if (poll(&p, 1, timeoutMS) <= 0) return false;
        int fd = ::accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        int on = 1;
        // Turns off Nagle batching on the module's side, so the small frames the test writes go
        // out at once.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        peer.adopt(fd);
        return true;
    }

  private:
    int mListen = -1;
    uint16_t mPort = 0;
};

// A link id that is released at the end of the test, whatever happens.
struct LinkId {
    uint32_t id = 0;
    ~LinkId() {
        // A zero id means no link or one already released; aLink_Destroy zeroes the id it is
        // given, so a test that releases the link itself leaves nothing for this destructor.
        if (id) aLink_Destroy(&id);
    }
};

constexpr auto sWire = testsupport::PacketWire;

aErr sPut(uint32_t id, uint8_t address, const Bytes& payload) {
    // The size is cast to a single byte, so payloads must stay under 256 bytes; all payloads here
    // are at most 28.
    aPacket* p = aPacket_CreateWithData(address, static_cast<uint8_t>(payload.size()), payload.data());
    // The packet is destroyed right after the put, so the link must not need the caller's packet
    // once the put returns.
    aErr err = aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    return err;
}

constexpr auto sTake = testsupport::TakePacketWire;

uint8_t sCommandIs(const aPacket* p, const void* ref) {
    // Used as an AwaitFirst predicate: a packet matches when its first payload byte equals the
    // byte at ref, and an empty payload never matches.
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

// Polls a condition the engine reaches on its own threads; gives up after 3 s.
template <typename F> bool sEventually(F condition) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    // Re-checks every 2 ms until the condition holds or 3 s have passed.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

using testsupport::ReturnsWithin;

// A TCP/IP link to a module on loopback, with the module's end of the connection.
class TcpLink : public testing::Test {
  protected:
    void SetUp() override {
        // The connection is queued on the listener before creation returns, so the accept below
        // finds it at once.
        link.id = aLink_CreateTCPIP(TcpModule::address(), module.port());
        ASSERT_NE(link.id, 0u);
        ASSERT_TRUE(module.accept(peer));
        // Every test in this fixture starts after the route request has been consumed, so its own
        // reads begin with fresh bytes.
        ASSERT_EQ(peer.read(3), kRouteOn) << "a started link first forces the route to itself";
    }
    TcpModule module;
    Peer peer;
    LinkId link;
};

} // namespace

TEST_F(TcpLink, StartedTcpLinkRunsWithoutHandshake) {
    EXPECT_EQ(aLink_GetStatus(link.id), aLinkStatusRunning);
    EXPECT_TRUE(peer.readUntilQuiet(100).empty()) << "no sync requests on a TCP/IP link";
}

TEST_F(TcpLink, PacketsTravelBothWaysAndRequestsFindTheirReplies) {
    ASSERT_EQ(sPut(link.id, 0x04, {0x03, 0x01, 0x02}), aErrNone);
    // The wire form is the address, then the payload length, then the payload: 0x04, 3, then 03 01
    // 02.
    EXPECT_EQ(peer.read(5), (Bytes{0x04, 0x03, 0x03, 0x01, 0x02}));

    // Two replies arrive; the caller waits for the second kind first.
    peer.write({0x04, 0x01, 0x11, 0x04, 0x02, 0x22, 0x7F});
    uint8_t wanted = 0x22;
    // AwaitFirst skips the earlier 0x11 reply without dropping it; the next line finds it still
    // queued.
    EXPECT_EQ(sTake(aLink_AwaitFirst(link.id, sCommandIs, &wanted, 3000)), (Bytes{0x04, 0x02, 0x22, 0x7F}));
    EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x04, 0x01, 0x11}));
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
    EXPECT_EQ(aLink_AwaitFirst(link.id, sCommandIs, &wanted, 50), nullptr) << "nothing more came";
}

// A waiting caller reads the stream itself while the reader thread steps aside; a reply
// must be found whichever of them reads it, also when it arrives while the reading passes
// from one to the other (the reader thread takes over after a quiet spell of some ms).
TEST_F(TcpLink, RepliesAreFoundWhicheverThreadReadsThem) {
    // Pauses of 0 to 40 ms put each reply at a different point relative to the hand-over between a
    // caller and the reader thread; 8 replies per pause give 32 in all.
    for (int pauseMS : {0, 1, 5, 40}) {
        for (uint8_t i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMS));
            uint8_t command = static_cast<uint8_t>(0x10 + i);
            peer.write({0x04, 0x01, command});
            // The two-second time-out is far longer than any pause, so a null result means a lost
            // reply, not a slow one.
            EXPECT_EQ(sTake(aLink_AwaitFirst(link.id, sCommandIs, &command, 2000)), (Bytes{0x04, 0x01, command}))
                << "pause " << pauseMS << " ms, reply " << int(i);
        }
    }
    // Every reply was taken by its own wait, so nothing is left over in the queue.
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
}

// Two callers wait for different replies: one reads the stream, the other waits for what
// it queues, and takes over the reading when the first one is done.
TEST_F(TcpLink, ConcurrentCallersEachGetTheirOwnReply) {
    auto awaitCommand = [&](uint8_t command) {
        // The inner lambda holds its own copy of command, so &command stays valid for as long as
        // the asynchronous wait runs.
        return std::async(std::launch::async,
                          [this, command] { return sTake(aLink_AwaitFirst(link.id, sCommandIs, &command, 3000)); });
    };
    auto first = awaitCommand(0x21);
    auto second = awaitCommand(0x22);
    // The 50 ms sleep lets both callers enter their waits before any reply is written.
    std::this_thread::sleep_for(50ms); // both are waiting
    peer.write({0x04, 0x01, 0x21});
    ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(first.get(), (Bytes{0x04, 0x01, 0x21}));
    // A second pause makes sure the reply for the second caller arrives only after the first
    // caller has left.
    std::this_thread::sleep_for(50ms); // whoever read for the first caller is gone
    peer.write({0x04, 0x01, 0x22});
    ASSERT_EQ(second.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(second.get(), (Bytes{0x04, 0x01, 0x22}));
}

TEST_F(TcpLink, HeartbeatsAreAnsweredAndNotQueued) {
    struct Case {
        Bytes heartbeat;
        Bytes answer;
    } cases[] = {
        {{0x08, 0x02, 0x00, 0x00}, {0x08, 0x02, 0x00, 0x02}},
        {{0x08, 0x02, 0x00, 0x01}, {0x08, 0x02, 0x00, 0x03}},
    };
    for (const Case& c : cases) {
        peer.write(c.heartbeat);
        // Reads exactly four bytes, so an extra or late answer would show up in the quiet check at
        // the end.
        EXPECT_EQ(peer.read(4), c.answer);
    }
    // A packet behind the heartbeats proves they were handled, and not queued.
    peer.write({0x08, 0x01, 0x05});
    EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x08, 0x01, 0x05}));
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
    EXPECT_TRUE(peer.readUntilQuiet(100).empty()) << "exactly one answer per heartbeat";
}

TEST_F(TcpLink, BadByteResynchronisesTheLink) {
    // A lone 0x03 sent here, where a frame was expected, puts the link out of step; the next read
    // expects the six sync requests.
    peer.write({0x03});
    ASSERT_EQ(peer.read(12), sRepeat(kSyncRequest, 6));
    EXPECT_EQ(aLink_GetStatus(link.id), aLinkStatusSyncing);
    uint8_t any = 0x01;
    // Fails at once instead of waiting the full 3 s, while the link is syncing.
    EXPECT_EQ(aLink_AwaitFirst(link.id, sCommandIs, &any, 3000), nullptr) << "no waiting while out of step";

    // Two address answers for 0x04, in the same form answerSync writes, bring the link back to
    // running.
    peer.write({0x04, 0x00, 0x04, 0x00});
    ASSERT_TRUE(sEventually([&] { return aLink_GetStatus(link.id) == aLinkStatusRunning; }));
    peer.write({0x04, 0x01, 0x01});
    EXPECT_EQ(sTake(aLink_AwaitFirst(link.id, sCommandIs, &any, 3000)), (Bytes{0x04, 0x01, 0x01}));
}

TEST_F(TcpLink, ReleasingALinkWakesItsPipesAndAReadingCallerPromptly) {
    // After the helper releases the link, the only bytes on the pipe must be the route release.
    testsupport::ExpectPromptReleaseWhileReading(&link.id);
    EXPECT_EQ(peer.readUntilQuiet(), kRouteOff);
}

TEST_F(TcpLink, SilentModuleGetsTheSyncRequestsAgain) {
    // A lone 0x05 forces a resync, and then the module stays silent.
    peer.write({0x05});
    ASSERT_EQ(peer.read(12), sRepeat(kSyncRequest, 6));
    // No answer: the reader asks again once the line has been quiet for a while.
    EXPECT_EQ(peer.read(12), sRepeat(kSyncRequest, 6));
    peer.answerSync(0x04);
    ASSERT_TRUE(sEventually([&] { return aLink_GetStatus(link.id) == aLinkStatusRunning; }));
}

TEST_F(TcpLink, SyncSendsSixRequestsAndDropsTheSurplusAnswers) {
    // Sync blocks until answered, so it runs on another thread while this thread plays the module.
    auto sync = std::async(std::launch::async, [&] { return aLink_Sync(link.id); });
    peer.answerSync(0x04);
    // The five-second limit covers the six requests plus the wait for their answers.
    ASSERT_EQ(sync.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(sync.get(), aErrNone);
    EXPECT_EQ(aLink_GetStatus(link.id), aLinkStatusRunning);
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr) << "the four surplus answers are dropped";
    peer.write({0x04, 0x01, 0x09});
    EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x04, 0x01, 0x09}));
}

TEST_F(TcpLink, SyncWithoutAnswerReportsNotReady) {
    // With no module answering, Sync gives up with aErrNotReady and leaves the link syncing.
    EXPECT_EQ(aLink_Sync(link.id), aErrNotReady);
    EXPECT_EQ(aLink_GetStatus(link.id), aLinkStatusSyncing);
}

// A reply wait lasts its whole time-out when the wall clock jumps forward meanwhile, and a
// jump back does not stretch it: its deadline is on the monotonic clock. Another packet
// arriving after the step makes the waiter look at the time again.
TEST_F(TcpLink, AReplyWaitIsNeitherCutShortNorStretchedByAWallClockStep) {
    // The 600 ms wait is short next to the one-hour step, so a wait tied to the wall clock would
    // end at once or last an hour.
    constexpr uint64_t kWaitMS = 600;
    constexpr int64_t kHourMS = 3600 * 1000;
    // The byte is static so the lambda reaches it without capturing it, and the pointer stays
    // valid even when the waiting thread is left running.
    static const uint8_t command = 0x42;
    // The step is applied once forward and once backward; SCOPED_TRACE tags any failure with the
    // direction.
    for (int64_t step : {kHourMS, -kHourMS}) {
        SCOPED_TRACE(step);
        testsupport::WallClockStep clock;
        uint64_t wallBefore = aTime_GetMSTicks();
        std::thread stepper([&] {
            std::this_thread::sleep_for(100ms);
            // The step happens 100 ms into the 600 ms wait, and the packet 100 ms later makes the
            // waiter wake and look at the time again.
            clock.to(step);
            std::this_thread::sleep_for(100ms);
            // This packet does not match 0x42, so it stays queued, and the AwaitPacket below
            // collects it.
            peer.write({0x04, 0x01, 0x11});
        });
        // Shared with the waiting thread, which a stretched wait leaves behind.
        auto waited = std::make_shared<std::atomic<int64_t>>(-1);
        uint32_t id = link.id;
        // The lambda copies id and the shared pointer, and the 10 s margin over the wait separates
        // a merely slow return from one stretched by the clock step.
        bool returned = ReturnsWithin(std::chrono::milliseconds(kWaitMS) + 10s, [=] {
            auto start = std::chrono::steady_clock::now();
            aPacket* reply = aLink_AwaitFirst(id, sCommandIs, &command, kWaitMS);
            *waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                          .count();
            aPacket_Destroy(&reply);
        });
        stepper.join();
        EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x04, 0x01, 0x11})) << "the other packet waits";
        EXPECT_TRUE(returned) << "the wait outlived its time-out";
        if (returned) {
            // The elapsed time is taken from the monotonic clock, so a wait cut short by the
            // forward jump shows up as less than 600 ms.
            EXPECT_GE(waited->load(), int64_t(kWaitMS)) << "the wait ended early";
        }
        // The step really reached the clock the library reads for dates.
        EXPECT_LT(std::llabs(int64_t(aTime_GetMSTicks() - wallBefore) - step), 60000);
    }
}

namespace {
struct FilterLog {
    std::mutex lock;
    std::condition_variable seen;
    std::vector<Bytes> packets;
};
uint8_t sSwallowAll(const aPacket* p, const void* ref) {
    // The filter receives its context as const void*, so the const is cast away to record into the
    // log.
    auto* log = static_cast<FilterLog*>(const_cast<void*>(ref));
    {
        std::lock_guard<std::mutex> guard(log->lock);
        // The record is stored under the lock, and the waiter is notified after the lock is
        // released, so it can take the lock at once.
        log->packets.push_back(sWire(p));
    }
    log->seen.notify_all();
    // Returning 1 for every packet means the link neither queues nor answers any of them.
    return 1;
}
} // namespace

TEST_F(TcpLink, UserFilterSeesPacketsFirstEvenHeartbeats) {
    FilterLog log;
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, sSwallowAll, &log), aErrNone);
    // A heartbeat and a one-byte packet go out in a single write; the filter must see both, and
    // the heartbeat first.
    peer.write({0x08, 0x02, 0x00, 0x00, 0x08, 0x01, 0x44});
    {
        std::unique_lock<std::mutex> guard(log.lock);
        ASSERT_TRUE(log.seen.wait_for(guard, 3s, [&] { return log.packets.size() == 2; }));
        EXPECT_EQ(log.packets[0], (Bytes{0x08, 0x02, 0x00, 0x00}));
    }
    // Both packets went to the filter, so the queue is empty.
    EXPECT_EQ(aLink_GetPacket(link.id), nullptr);
    ASSERT_EQ(sPut(link.id, 0x08, {0x01}), aErrNone);
    // The first bytes on the pipe are the put packet, so the swallowed heartbeat got no answer.
    EXPECT_EQ(peer.read(3), (Bytes{0x08, 0x01, 0x01})) << "no heartbeat answer went out before it";

    // Installing a null filter removes it, so later packets are queued again.
    ASSERT_EQ(aLink_InstallUserPacketFilter(link.id, nullptr, nullptr), aErrNone);
    peer.write({0x08, 0x01, 0x45});
    EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x08, 0x01, 0x45}));
}

TEST(LinkTable, CreationsForTheSameModuleShareOneLinkUntilTheLastRelease) {
    TcpModule module;
    Peer peer;
    uint32_t first = aLink_CreateTCPIP(TcpModule::address(), module.port());
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(module.accept(peer));
    // Same address and port: creation returns the existing id and opens no new connection.
    uint32_t second = aLink_CreateTCPIP(TcpModule::address(), module.port());
    EXPECT_EQ(second, first);
    Peer unexpected;
    EXPECT_FALSE(module.accept(unexpected, 100)) << "the second creation opened no connection";
    // The route request went out only once, on the first creation.
    ASSERT_EQ(peer.read(3), kRouteOn);

    uint32_t copy = first;
    EXPECT_EQ(aLink_Destroy(&first), aErrNone);
    // Destroy zeroes the caller's id, while the copy keeps the shared link reachable.
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(aLink_GetStatus(copy), aLinkStatusRunning) << "one use is left";
    // Releasing one of two uses sends nothing on the pipe.
    EXPECT_TRUE(peer.readUntilQuiet(100).empty());

    EXPECT_EQ(aLink_Destroy(&second), aErrNone);
    EXPECT_EQ(peer.readUntilQuiet(), kRouteOff) << "releasing the last use sends the route release last";
    // After the last release, the id reports no stream, and destroying it again is refused with
    // aErrParam.
    EXPECT_EQ(aLink_GetStatus(copy), aLinkStatusNoStream);
    EXPECT_EQ(aLink_Destroy(&copy), aErrParam);

    uint32_t third = aLink_CreateTCPIP(TcpModule::address(), module.port());
    ASSERT_NE(third, 0u);
    // The new id is larger than the released one, so a stale id cannot reach a new link.
    EXPECT_GT(third, copy) << "ids are never reused";
    // A fresh connection is queued for the new link, and the Peer closes the old one on adopt.
    ASSERT_TRUE(module.accept(peer));
    aLink_Destroy(&third);
}

TEST(LinkTable, ModulesAtOneAddressOnDifferentPortsGetLinksOfTheirOwn) {
    TcpModule a;
    TcpModule b;
    Peer peerA;
    Peer peerB;
    uint32_t first = aLink_CreateTCPIP(TcpModule::address(), a.port());
    ASSERT_NE(first, 0u);
    ASSERT_TRUE(a.accept(peerA));
    uint32_t second = aLink_CreateTCPIP(TcpModule::address(), b.port());
    ASSERT_NE(second, 0u);
    // The table key includes the port, so a second port on the same address gets a separate link
    // and connection.
    EXPECT_NE(second, first) << "the second module is not reached through the first one's link";
    ASSERT_TRUE(b.accept(peerB));
    EXPECT_EQ(peerB.read(3), kRouteOn);
    aLink_Destroy(&second);
    aLink_Destroy(&first);
}

TEST(LinkTable, UnknownIdsAndFailedCreations) {
    // Id 0 and an id that no creation here returned both report no stream.
    EXPECT_EQ(aLink_GetStatus(0), aLinkStatusNoStream);
    EXPECT_EQ(aLink_GetStatus(0x7FFFFFF0), aLinkStatusNoStream);
    uint32_t unknown = 0x7FFFFFF0;
    EXPECT_EQ(aLink_Destroy(&unknown), aErrParam);
    // An unknown id is still zeroed by Destroy, even though the call fails.
    EXPECT_EQ(unknown, 0u);
    EXPECT_EQ(aLink_Destroy(nullptr), aErrParam);
    EXPECT_EQ(aLink_PutPacket(0x7FFFFFF0, nullptr), aErrParam);
    // ForceRoute reports an unknown id as aErrNotFound, unlike the aErrParam from the other calls.
    EXPECT_EQ(aLink_ForceRoute(0x7FFFFFF0, 1), aErrNotFound);
    EXPECT_EQ(aLink_AwaitPacket(0x7FFFFFF0, 10), nullptr);
    EXPECT_EQ(aLink_Start(0x7FFFFFF0), aErrParam);
    EXPECT_EQ(aLink_Sync(0x7FFFFFF0), aErrParam);
    EXPECT_EQ(aLink_Reset(0x7FFFFFF0), aErrParam);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a); // bound, never listening: connections are refused
    socklen_t len = sizeof a;
    // getsockname reads back the port the system bound, so the test can aim a connection at a port
    // that refuses it.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    // A refused connection makes creation return 0 instead of a link that is never running.
    EXPECT_EQ(aLink_CreateTCPIP(TcpModule::address(), ntohs(a.sin_port)), 0u);
    close(fd);

    uint16_t p = 0;
    uint32_t iface = 0;
    // Each of these creations is expected to fail and return 0.
    EXPECT_EQ(aLink_CreateServer(0x1234, &p, &iface, true), 0u);
    EXPECT_EQ(aLink_CreateClient(TcpModule::address(), 1, 0), 0u);
    EXPECT_EQ(aLink_CreateClient(TcpModule::address(), 1, 0x7FFFFFF0), 0u);
    EXPECT_EQ(aLink_Create(nullptr), 0u);
}

TEST_F(TcpLink, ResetReconnectsAndStartsAgain) {
    ASSERT_EQ(aLink_Reset(link.id), aErrNone);
    // Reset first releases the route on the old connection and then opens a new one.
    EXPECT_EQ(peer.readUntilQuiet(), kRouteOff) << "the old connection is released";
    Peer fresh;
    ASSERT_TRUE(module.accept(fresh));
    // The new connection starts like a fresh link, with the route request first.
    EXPECT_EQ(fresh.read(3), kRouteOn);
    EXPECT_EQ(aLink_GetStatus(link.id), aLinkStatusRunning);
    fresh.write({0x04, 0x01, 0x77});
    EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x04, 0x01, 0x77}));
}

TEST_F(TcpLink, PacketLogRecordsBothDirections) {
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(link.id, 1024), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    // The log size cannot change while logging is enabled.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, 2048), aErrBusy);
    ASSERT_EQ(sPut(link.id, 0x04, {0x10}), aErrNone);
    ASSERT_EQ(peer.read(3), (Bytes{0x04, 0x01, 0x10}));
    peer.write({0x04, 0x02, 0x20, 0x21});
    ASSERT_NE(sTake(aLink_AwaitPacket(link.id, 3000)), Bytes{});

    int32_t direction = 0;
    uint8_t buffer[64];
    uint32_t length = 1;
    // A buffer too small for the 3-byte record gives aErrOverrun; the next read with a larger
    // buffer still returns that same record, so it was not consumed.
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrOverrun)
        << "3 bytes, room for 1";
    length = sizeof buffer;
    ASSERT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_TO_MODULE);
    // Records come out oldest first: the packet sent to the module, then the one received from it.
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x04, 0x01, 0x10}));
    length = sizeof buffer;
    ASSERT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrNone);
    EXPECT_EQ(direction, aPACKETLOG_FROM_MODULE);
    EXPECT_EQ(Bytes(buffer, buffer + length), (Bytes{0x04, 0x02, 0x20, 0x21}));
    length = sizeof buffer;
    // aErrNotFound marks an empty log.
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrNotFound);
    EXPECT_EQ(aLink_PacketDebug_Disable(link.id), aErrNone);
}

TEST(PacketLog, RingDropsOldestRecordsAndRefusesWhatCannotFit) {
    TcpModule module;
    Peer peer;
    LinkId link;
    link.id = aLink_CreateTCPIP(TcpModule::address(), module.port());
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(module.accept(peer));
    // The route request went out before the log was sized and enabled, so it is not in the log.
    ASSERT_EQ(peer.read(3), kRouteOn); // written before the log exists, so not in it
    int32_t direction;
    uint32_t length = 8;
    uint8_t buffer[256];
    // Reading or disabling before any log exists gives aErrNotReady.
    EXPECT_EQ(aLink_PacketDebug_Read(link.id, &direction, &length, buffer), aErrNotReady) << "no log yet";
    EXPECT_EQ(aLink_PacketDebug_Disable(link.id), aErrNotReady);
    // Sizes above aPACKETLOG_MAX_SIZE are refused with aErrParam.
    EXPECT_EQ(aLink_PacketDebug_SetLogSize(link.id, aPACKETLOG_MAX_SIZE + 1), aErrParam);
    ASSERT_EQ(aLink_PacketDebug_SetLogSize(link.id, 16), aErrNone);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);

    const uint8_t note[14] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n'};
    // Each record takes two bytes beyond its data, so 14 + 2 = 16 exceeds the 15 usable bytes and
    // the write is refused.
    EXPECT_EQ(aLink_PacketDebug_Write(link.id, aPACKETLOG_NOTE, 14, note), aErrOverrun)
        << "16 bytes hold 13 + 2";
    for (uint8_t i = 0; i < 4; ++i)
        ASSERT_EQ(aLink_PacketDebug_Write(link.id, aPACKETLOG_NOTE, 3, &note[i]), aErrNone);
    // 15 usable bytes hold three 5-byte records: the first one made room for the fourth.
    std::vector<Bytes> records;
    for (;;) {
        length = sizeof buffer;
        // Reading stops at the first result other than aErrNone, which here is the empty log.
        if (aLink_PacketDebug_Read(link.id, &direction, &length, buffer) != aErrNone) break;
        EXPECT_EQ(direction, aPACKETLOG_NOTE);
        records.emplace_back(buffer, buffer + length);
    }
    EXPECT_EQ(records, (std::vector<Bytes>{{'b', 'c', 'd'}, {'c', 'd', 'e'}, {'d', 'e', 'f'}}));
}

namespace {
aErr sPrintOneRecord(aFile* file, uint32_t linkId) {
    int32_t direction = 0;
    uint8_t buffer[256];
    uint32_t length = sizeof buffer;
    // Passes the read's error on unchanged, so any return other than aErrNone means no line was
    // printed.
    aErr err = aLink_PacketDebug_Read(linkId, &direction, &length, buffer);
    if (err != aErrNone) return err;
    // Prints the direction number, a colon, the record bytes as text, and a newline.
    aFile_Printf(file, "%d:%.*s\n", direction, static_cast<int>(length),
                 reinterpret_cast<const char*>(buffer));
    return aErrNone;
}
} // namespace

TEST_F(TcpLink, LoggerWritesRecordsToItsFileUntilDisabled) {
    char path[] = "/tmp/link-logger-XXXXXX";
    // mkstemp creates a unique file; the descriptor is closed so the logger opens the file by
    // path.
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(aLink_PacketDebug_Enable(link.id), aErrNone);
    // The logger is given the link and the function above for writing records into the file.
    aLogger* logger = aLogger_Create(link.id, sPrintOneRecord, path);
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    const uint8_t text[2] = {'h', 'i'};
    ASSERT_EQ(aLink_PacketDebug_Write(link.id, aPACKETLOG_NOTE, 2, text), aErrNone);
    auto contents = [&] {
        std::string s;
        if (FILE* f = fopen(path, "r")) {
            char line[64];
            while (fgets(line, sizeof line, f))
                s += line;
            fclose(f);
        }
        return s;
    };
    // The expected line shows aPACKETLOG_NOTE printing as 3, with the two note bytes after it.
    EXPECT_TRUE(sEventually([&] { return contents() == "3:hi\n"; })) << contents();
    EXPECT_EQ(aLogger_Disable(logger), aErrNone);
    // Destroy sets the caller's pointer to null, as the next line checks.
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    EXPECT_EQ(logger, nullptr);
    unlink(path);
}

// --- serial links over a pseudo-terminal pair --------------------------------------

namespace {
struct PtyPair {
    int master = -1;
    std::string slave;
    PtyPair() {
        int slaveFd = -1;
        char name[256];
        // If openpty fails, master stays -1, and the test's first assertion stops it.
        if (openpty(&master, &slaveFd, name, nullptr, nullptr) != 0) return;
        slave = name;
        close(slaveFd); // the link opens it by name
    }
};
} // namespace

TEST(SerialLink, RefusesUnknownBaudRatesAndRunsOverAPseudoTerminal) {
    PtyPair pty;
    ASSERT_GE(pty.master, 0);
    Peer peer(pty.master);
    // A 1200 baud rate and a null port name are both refused, so each creation returns 0.
    EXPECT_EQ(aLink_CreateSerial(0x40F5849A, pty.slave.c_str(), 1200), 0u);
    EXPECT_EQ(aLink_CreateSerial(0x40F5849A, nullptr, 115200), 0u);
    LinkId link;
    link.id = aLink_CreateSerial(0x40F5849A, pty.slave.c_str(), 115200);
    ASSERT_NE(link.id, 0u);
    // A serial link starts like a TCP/IP one, with the route request.
    EXPECT_EQ(peer.read(3), kRouteOn);

    peer.write({0x06, 0x02, 0x00, 0x00});
    // The heartbeat answer follows the same rule as on TCP/IP: a last byte of 0x00 becomes 0x02.
    EXPECT_EQ(peer.read(4), (Bytes{0x06, 0x02, 0x00, 0x02}));
    peer.write({0x06, 0x01, 0x42});
    EXPECT_EQ(sTake(aLink_AwaitPacket(link.id, 3000)), (Bytes{0x06, 0x01, 0x42}));
    ASSERT_EQ(sPut(link.id, 0x06, {0x43}), aErrNone);
    EXPECT_EQ(peer.read(3), (Bytes{0x06, 0x01, 0x43}));

    // A bad byte on the line: the host asks for the module's address again.
    peer.write({0x07});
    EXPECT_EQ(peer.read(12), sRepeat(kSyncRequest, 6));
    // Two address answers for 0x06 end the resync.
    peer.write({0x06, 0x00, 0x06, 0x00});
    ASSERT_TRUE(sEventually([&] { return aLink_GetStatus(link.id) == aLinkStatusRunning; }));

    // Reset is refused on a serial link with aErrParam, and the link's state stays as it was.
    EXPECT_EQ(aLink_Reset(link.id), aErrParam) << "a serial port is not reopened";
    EXPECT_EQ(aLink_GetStatus(link.id), aLinkStatusRunning) << "a refused reset leaves the link alone";

    // Released while waiting for input: the reader and a reading caller are woken, not left waiting.
    testsupport::ExpectPromptReleaseWhileReading(&link.id);
    EXPECT_EQ(peer.readUntilQuiet(), kRouteOff);
}

// --- a stream that records every write, to see how the writer batches -------------

namespace {
struct RecordingStream {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<size_t> writeSizes;
    Bytes written;
    bool gateOpen = true;
    aErr getResult = aErrNotReady;

    // Reports getResult on every call and never supplies a byte; by default that is aErrNotReady,
    // after a 20 ms pause.
    static aErr get(void* ref, uint8_t*) {
        auto* self = static_cast<RecordingStream*>(ref);
        // Like USB: the get waits a little by itself.
        std::this_thread::sleep_for(20ms);
        std::lock_guard<std::mutex> guard(self->lock);
        return self->getResult;
    }
    static aErr write(void* ref, const uint8_t* data, size_t n) {
        auto* self = static_cast<RecordingStream*>(ref);
        // Records the size and bytes of each write, wakes waiters, then blocks while the gate is
        // closed, for up to 5 s so a forgotten gate cannot hang the test.
        std::unique_lock<std::mutex> guard(self->lock);
        self->writeSizes.push_back(n);
        self->written.insert(self->written.end(), data, data + n);
        self->changed.notify_all();
        self->changed.wait_for(guard, 5s, [&] { return self->gateOpen; });
        return aErrNone;
    }
    // A single-byte put counts as a write of size 1.
    static aErr put(void* ref, uint8_t byte) { return write(ref, &byte, 1); }
    static aErr remove(void*) { return aErrNone; }

    bool awaitWrites(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        // Waits up to 3 s for at least count writes to have started.
        return changed.wait_for(guard, 3s, [&] { return writeSizes.size() >= count; });
    }
    void setGate(bool open) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // Reopening the gate notifies the condition, which releases a write held inside
            // write().
            gateOpen = open;
        }
        changed.notify_all();
    }
};
} // namespace

TEST(PooledWrites, QueuedPacketsGoOutInBatchesOfAtMost4096Bytes) {
    RecordingStream recorder;
    LinkId link;
    link.id = aLink_Create(aStream_Create(RecordingStream::get, RecordingStream::put, RecordingStream::write,
                                          RecordingStream::remove, &recorder));
    ASSERT_NE(link.id, 0u);
    // The first write is the 3-byte route request, sent when the link starts.
    ASSERT_TRUE(recorder.awaitWrites(1)); // the route request
    ASSERT_EQ(aLink_EnablePooledPackets(link.id, true), aErrNone);

    // The writer is held inside the first packet's write while 200 more queue up.
    recorder.setGate(false);
    Bytes payload(28, 0x5A);
    ASSERT_EQ(sPut(link.id, 0x02, payload), aErrNone);
    ASSERT_TRUE(recorder.awaitWrites(2));
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(sPut(link.id, 0x02, payload), aErrNone);
    recorder.setGate(true);
    // Waiting for 4 writes in all: the route request, the held packet, and two batches.
    ASSERT_TRUE(recorder.awaitWrites(4));

    std::lock_guard<std::mutex> guard(recorder.lock);
    // Each packet is 2 + 28 = 30 bytes; 136 × 30 = 4080 fits in 4096 but 137 × 30 = 4110 does not,
    // so the 200 queued packets go out as 136 and then 64.
    EXPECT_EQ(recorder.writeSizes, (std::vector<size_t>{3, 30, 136 * 30, 64 * 30}));
}

TEST(PooledWrites, WithoutPoolingEveryPacketIsOneWriteAndNothingOvertakesTheQueue) {
    RecordingStream recorder;
    LinkId link;
    link.id = aLink_Create(aStream_Create(RecordingStream::get, RecordingStream::put, RecordingStream::write,
                                          RecordingStream::remove, &recorder));
    ASSERT_NE(link.id, 0u);
    ASSERT_TRUE(recorder.awaitWrites(1));
    // One caller is held inside a write; the packets put meanwhile queue behind it.
    recorder.setGate(false);
    // Runs on another thread because this put blocks inside the gated write.
    auto held = std::async(std::launch::async, [&] { return sPut(link.id, 0x02, {0xA0}); });
    ASSERT_TRUE(recorder.awaitWrites(2));
    // Each of these packets is 4 bytes on the wire, and they must queue behind the held one.
    for (uint8_t i = 1; i <= 5; ++i)
        ASSERT_EQ(sPut(link.id, 0x02, {0xA0, i}), aErrNone);
    recorder.setGate(true);
    ASSERT_EQ(held.get(), aErrNone);
    // Put after the queue drains; it must land behind the five queued packets.
    ASSERT_EQ(sPut(link.id, 0x02, {0xA6}), aErrNone); // after the queued ones, however it goes out
    // Eight writes before release: route request, held packet, five queued, and 0xA6; the release
    // then adds the route release as the ninth.
    ASSERT_TRUE(recorder.awaitWrites(8));
    aLink_Destroy(&link.id);

    std::lock_guard<std::mutex> guard(recorder.lock);
    // Without pooling, each packet is exactly one write, matching its wire size.
    EXPECT_EQ(recorder.writeSizes, (std::vector<size_t>{3, 3, 4, 4, 4, 4, 4, 3, 3}));
    Bytes expected = kRouteOn;
    for (const Bytes& p : std::vector<Bytes>{{0x02, 0x01, 0xA0},
                                             {0x02, 0x02, 0xA0, 1},
                                             {0x02, 0x02, 0xA0, 2},
                                             {0x02, 0x02, 0xA0, 3},
                                             {0x02, 0x02, 0xA0, 4},
                                             {0x02, 0x02, 0xA0, 5},
                                             {0x02, 0x01, 0xA6},
                                             kRouteOff})
        expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(recorder.written, expected);
}

TEST(LinkStatus, ReadErrorsMarkTheLinkAndItKeepsReading) {
    RecordingStream recorder;
    LinkId link;
    link.id = aLink_Create(aStream_Create(RecordingStream::get, RecordingStream::put, RecordingStream::write,
                                          RecordingStream::remove, &recorder));
    ASSERT_NE(link.id, 0u);
    {
        std::lock_guard<std::mutex> guard(recorder.lock);
        // From now on every get reports aErrIO, which the reader should turn into the IOError
        // status.
        recorder.getResult = aErrIO;
    }
    ASSERT_TRUE(sEventually([&] { return aLink_GetStatus(link.id) == aLinkStatusIOError; }));
    uint8_t any = 1;
    // AwaitFirst returns null at once on a link in IOError.
    EXPECT_EQ(aLink_AwaitFirst(link.id, sCommandIs, &any, 3000), nullptr) << "no waiting on a broken link";
}
