#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <czmq.h>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aDiscovery.h"
#include "aLink.h"
#include "aPacket.h"
#include "aServer_ZeroMQ.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "test_discovery_netns.h"
#include "tests/unit/support/Descriptors.h"
#include "tests/unit/support/LinkRelease.h"
#include "tests/unit/support/PacketBytes.h"
#include "tests/unit/support/ReturnsWithin.h"
#include "tests/unit/support/PythonPeer.h"

// The server runs on an ordinary link to a module stand-in (a loopback TCP peer, or for the full
// creation path a pseudo-terminal behind a kernel-driver node); clients reach it as real ZeroMQ
// peers: client links over aStream_CreateClient, raw DEALER sockets, and a Python client.
namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr uint8_t kModuleAddress = 4;
constexpr uint8_t kModel = 0x2A;
constexpr uint32_t kLoopback = 0x0100007F;

// Commands the stand-in module knows.
constexpr uint8_t kEcho = 0x10;     // answered with the same packet
constexpr uint8_t kChained = 0x11;  // 04 02 11 k: k-1 full chunks with the continue flag, then a last one
constexpr uint8_t kSilent = 0x12;   // never answered
constexpr uint8_t kStreamOn = 0x5D; // stream enable, answered like an echo
constexpr uint8_t kTransfer = 0x30; // byte transfer: its last chunk (no continue flag) is answered

constexpr auto sWire = testsupport::PacketWire;
constexpr auto sTake = testsupport::TakePacketWire;

// A full chunk of a byte transfer (28 payload bytes) with its sequence number and continue flag.
Bytes sChunk(uint8_t command, uint8_t sequence, bool more, uint8_t fill) {
    Bytes b = {kModuleAddress, 28, command};
    for (int i = 1; i < 27; ++i)
        b.push_back(static_cast<uint8_t>(fill + i));
    b.push_back(static_cast<uint8_t>(sequence | (more ? 0x80 : 0)));
    return b;
}

// A streamed value as the module pushes it.
Bytes sStreamValue(uint8_t n) {
    return {kModuleAddress, 6, 0x20, 0x00, 0x40, n, 0x00, 0x01};
}

// The module's end of the link: answers what it knows, records everything it receives.
class ModulePeer {
  public:
    explicit ModulePeer(int fd) : mFd(fd) {
        if (pipe2(mStop, O_CLOEXEC) != 0) mStop[0] = mStop[1] = -1;
        mThread = std::thread([this] { run(); });
    }
    ~ModulePeer() {
        if (mStop[1] >= 0) close(mStop[1]); // the peer sleeps until input or this
        mThread.join();
        if (mStop[0] >= 0) close(mStop[0]);
        close(mFd);
    }
    void write(const Bytes& b) {
        std::lock_guard<std::mutex> guard(mWriteLock);
        size_t done = 0;
        while (done < b.size()) {
            ssize_t n = ::write(mFd, b.data() + done, b.size() - done);
            if (n <= 0) return;
            done += size_t(n);
        }
    }
    std::vector<Bytes> received() {
        std::lock_guard<std::mutex> guard(mLock);
        return mReceived;
    }
    bool saw(const Bytes& packet) {
        auto all = received();
        return std::find(all.begin(), all.end(), packet) != all.end();
    }
    // Waits up to 3 s for the packet.
    bool awaits(const Bytes& packet) {
        for (auto end = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < end;) {
            if (saw(packet)) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

  private:
    void run() {
        Bytes pending;
        for (;;) {
            pollfd p[2] = {{mFd, POLLIN, 0}, {mStop[0], POLLIN, 0}};
            if (poll(p, 2, -1) <= 0) continue;
            if (p[1].revents) return;
            uint8_t buffer[4096];
            ssize_t n = read(mFd, buffer, sizeof buffer);
            if (n <= 0) {
                // A pseudo-terminal whose other side closed reports an error until it is reopened.
                std::this_thread::sleep_for(5ms);
                continue;
            }
            pending.insert(pending.end(), buffer, buffer + n);
            while (pending.size() >= 2 && pending.size() >= size_t(pending[1]) + 2) {
                Bytes packet(pending.begin(), pending.begin() + pending[1] + 2);
                pending.erase(pending.begin(), pending.begin() + pending[1] + 2);
                {
                    std::lock_guard<std::mutex> guard(mLock);
                    mReceived.push_back(packet);
                }
                answer(packet);
            }
        }
    }
    void answer(const Bytes& p) {
        if (p[0] == cmdLINKSYNC) return write({kModuleAddress, 0});
        if (p[0] != kModuleAddress || p[1] == 0) return;
        if (p[1] == 3 && p[2] == 0x03 && p[3] == 0x48 && p[4] == 0x20)
            return write({kModuleAddress, 4, 0x03, 0x48, 0x20, kModel});
        if (p[2] == kEcho || p[2] == kStreamOn) return write(p);
        if (p[2] == kTransfer && !(p.back() & 0x80)) return write({kModuleAddress, 2, kTransfer, p.back()});
        if (p[2] == kChained && p[1] == 2) {
            Bytes out;
            for (uint8_t i = 0; i + 1 < p[3]; ++i) {
                Bytes c = sChunk(kChained, i, true, uint8_t(i * 16));
                out.insert(out.end(), c.begin(), c.end());
            }
            Bytes last = {kModuleAddress, 3, kChained, 0x55, static_cast<uint8_t>(p[3] - 1)};
            out.insert(out.end(), last.begin(), last.end());
            return write(out);
        }
    }

    int mFd;
    int mStop[2];
    std::thread mThread;
    std::mutex mLock, mWriteLock;
    std::vector<Bytes> mReceived;
};

struct LinkId {
    uint32_t id = 0;
    ~LinkId() {
        if (id) aLink_Destroy(&id);
    }
};

aErr sPut(uint32_t id, const Bytes& wire) {
    aPacket* p = aPacket_CreateWithData(wire[0], wire[1], wire.data() + 2);
    aErr err = aLink_PutPacket(id, p);
    aPacket_Destroy(&p);
    return err;
}

uint8_t sSamePayload(const aPacket* p, const void* ref) {
    return sWire(p) == *static_cast<const Bytes*>(ref);
}

using testsupport::ReturnsWithin;

// A raw ZeroMQ client: one DEALER socket to the server.
class RawClient {
  public:
    explicit RawClient(uint16_t port) {
        mSocket = zsock_new(ZMQ_DEALER);
        zsock_set_linger(mSocket, 0);
        zsock_set_rcvtimeo(mSocket, 3000);
        zsock_connect(mSocket, "tcp://127.0.0.1:%u", unsigned(port));
    }
    ~RawClient() { zsock_destroy(&mSocket); }
    void* handle() const { return zsock_resolve(mSocket); }
    void send(const Bytes& frame) { zmq_send(zsock_resolve(mSocket), frame.data(), frame.size(), 0); }
    // The next frame within timeoutMS, or empty.
    Bytes receive(int timeoutMS = 3000) {
        zsock_set_rcvtimeo(mSocket, timeoutMS);
        zframe_t* f = zframe_recv(mSocket);
        if (!f) return {};
        Bytes out(zframe_data(f), zframe_data(f) + zframe_size(f));
        zframe_destroy(&f);
        return out;
    }

  private:
    zsock_t* mSocket = nullptr;
};

// A module on a loopback TCP link, shared by a server that serves the local host.
class Served : public testing::Test {
  protected:
    void SetUp() override {
        uint16_t modulePort = 0;
        int listener = testsupport::ListenOnLoopback(&modulePort);
        ASSERT_GE(listener, 0);
        link.id = aLink_CreateTCPIP(kLoopback, modulePort);
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 3000), 1);
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        close(listener);
        ASSERT_NE(link.id, 0u);
        ASSERT_GE(fd, 0);
        module = std::make_unique<ModulePeer>(fd);
        ASSERT_TRUE(module->awaits({cmdFORCEROUTE, 1, 1}));

        server = aServer_Create(link.id, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        clients.clear();
        if (server) aServer_Destroy(&server);
    }
    // A client link of this process reaches the server in-process; one made over a network
    // stream takes the TCP path of every other process.
    enum class Path { InProcess, Network };
    uint32_t client(Path path = Path::InProcess) {
        clients.push_back(std::make_unique<LinkId>());
        if (path == Path::InProcess) {
            clients.back()->id = aLink_CreateClient(kLoopback, port, 0);
        } else {
            aStream* stream = nullptr;
            if (aStream_CreateNetworkClient(kLoopback, port, &stream) == aErrNone)
                clients.back()->id = aLink_Create(stream);
        }
        EXPECT_NE(clients.back()->id, 0u);
        return clients.back()->id;
    }
    void release(uint32_t id) {
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [id](const std::unique_ptr<LinkId>& c) { return c->id == id; }),
                      clients.end());
    }
    // Sends the request through a client link and returns its answer.
    Bytes exchange(uint32_t id, const Bytes& request, const Bytes& answer, int timeoutMS = 3000) {
        if (sPut(id, request) != aErrNone) return {};
        return sTake(aLink_AwaitFirst(id, sSamePayload, &answer, uint64_t(timeoutMS)));
    }

    LinkId link;
    std::unique_ptr<ModulePeer> module;
    aServer* server = nullptr;
    uint16_t port = 0;
    std::vector<std::unique_ptr<LinkId>> clients;
};

} // namespace

TEST_F(Served, ClientLinkRequestsReachTheModuleAndTheirAnswersComeBack) {
    for (Path path : {Path::InProcess, Path::Network}) {
        SCOPED_TRACE(path == Path::InProcess ? "in-process" : "network");
        uint32_t id = client(path);
        EXPECT_EQ(aLink_GetStatus(id), aLinkStatusRunning);
        const Bytes echo = {kModuleAddress, 3, kEcho, 0x01, 0x02};
        EXPECT_EQ(exchange(id, echo, echo), echo);
        // A one-byte answer is a 3-byte frame, like the server's internal commands: it still arrives.
        const Bytes shortEcho = {kModuleAddress, 1, kEcho};
        EXPECT_EQ(exchange(id, shortEcho, shortEcho), shortEcho);
    }

    // The client link forced the route to itself when it started; that never reached the module.
    auto seen = module->received();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), Bytes{cmdFORCEROUTE, 1, 1}), 1) << "only the server's own link";
}

TEST_F(Served, ChainedAnswerReachesTheClientWholeAndInOrder) {
    for (Path path : {Path::InProcess, Path::Network}) {
        uint32_t id = client(path);
        ASSERT_EQ(sPut(id, {kModuleAddress, 2, kChained, 3}), aErrNone);
        std::vector<Bytes> got;
        for (int i = 0; i < 3; ++i)
            got.push_back(sTake(aLink_AwaitPacket(id, 3000)));
        EXPECT_EQ(got[0], sChunk(kChained, 0, true, 0));
        EXPECT_EQ(got[1], sChunk(kChained, 1, true, 16));
        EXPECT_EQ(got[2], (Bytes{kModuleAddress, 3, kChained, 0x55, 2}));
    }
}

TEST_F(Served, TwoClientsEachGetOnlyTheirOwnAnswers) {
    uint32_t a = client(Path::InProcess);
    uint32_t b = client(Path::Network);
    auto run = [this](uint32_t id, uint8_t tag, int* good) {
        for (uint8_t i = 0; i < 40; ++i) {
            Bytes echo = {kModuleAddress, 3, kEcho, tag, i};
            if (exchange(id, echo, echo) == echo) ++*good;
        }
    };
    int goodA = 0, goodB = 0;
    std::thread ta(run, a, 0xA0, &goodA);
    std::thread tb(run, b, 0xB0, &goodB);
    ta.join();
    tb.join();
    EXPECT_EQ(goodA, 40);
    EXPECT_EQ(goodB, 40);
    EXPECT_EQ(sTake(aLink_AwaitPacket(a, 300)), Bytes{}) << "nothing meant for the other client";
    EXPECT_EQ(sTake(aLink_AwaitPacket(b, 300)), Bytes{});
}

TEST_F(Served, FramesThatAreNotOnePacketAndRouteChangesNeverReachTheModule) {
    RawClient raw(port);
    const std::vector<Bytes> refused = {
        Bytes(31, 0x04),                                    // longer than any packet
        {0x04},                                             // shorter than any packet
        {kModuleAddress, 5, kEcho, 1},                      // length byte promises more than the frame holds
        {kModuleAddress, 1, kEcho, 0x77, kModuleAddress, 1}, // a packet and a piece of one
        {cmdFORCEROUTE, 1, 1},                              // remote clients may not take the route
        {cmdFORCEROUTE, 1, 0},
    };
    for (const Bytes& frame : refused)
        raw.send(frame);
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x42};
    raw.send(echo);
    EXPECT_EQ(raw.receive(), echo) << "the only answer is the valid request's";
    EXPECT_EQ(raw.receive(300), Bytes{});
    auto seen = module->received();
    for (const Bytes& frame : refused)
        EXPECT_EQ(std::count(seen.begin(), seen.end(), frame), (frame == Bytes{cmdFORCEROUTE, 1, 1} ? 1 : 0));
    EXPECT_FALSE(module->saw({kModuleAddress, 1, kEcho}));
}

// A pooled client link writes several packets back to back; a frame holding them counts as its first.
TEST_F(Served, FrameOfTwoPacketsIsTakenAsItsFirst) {
    RawClient raw(port);
    const Bytes first = {kModuleAddress, 2, kEcho, 0x61};
    const Bytes second = {kModuleAddress, 3, kEcho, 0x62, 0x63};
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    raw.send(both);
    EXPECT_EQ(raw.receive(), first);
    EXPECT_EQ(raw.receive(300), Bytes{});
    EXPECT_TRUE(module->saw(first));
    EXPECT_FALSE(module->saw(second));
}

TEST_F(Served, RequestWithoutAnswerDoesNotHandItsClientSomeoneElsesAnswer) {
    RawClient first(port), second(port);
    // A chunk announcing more to come gets no answer from the module.
    first.send(sChunk(kEcho, 5, true, 0));
    ASSERT_TRUE(module->awaits(sChunk(kEcho, 5, true, 0)));
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x09};
    second.send(echo);
    EXPECT_EQ(second.receive(), echo);
    EXPECT_EQ(first.receive(300), Bytes{});
}

TEST_F(Served, ByteTransferGoesToTheModuleInOnePieceOrNotAtAll) {
    RawClient writer(port), other(port);
    // Sequence error: the chunk after 0 carries 2. Nothing of it is forwarded.
    writer.send(sChunk(kTransfer, 0, true, 0xA0));
    writer.send(sChunk(kTransfer, 2, false, 0xA2));
    // A proper transfer, with another client's request arriving in the middle of it.
    RawClient writer2(port);
    writer2.send(sChunk(kTransfer, 0, true, 0x10));
    writer2.send(sChunk(kTransfer, 1, true, 0x11));
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x33};
    other.send(echo);
    EXPECT_EQ(other.receive(), echo);
    writer2.send(sChunk(kTransfer, 2, false, 0x12));
    ASSERT_TRUE(module->awaits(sChunk(kTransfer, 2, false, 0x12)));

    auto seen = module->received();
    EXPECT_FALSE(module->saw(sChunk(kTransfer, 0, true, 0xA0)));
    EXPECT_FALSE(module->saw(sChunk(kTransfer, 2, false, 0xA2)));
    auto first = std::find(seen.begin(), seen.end(), sChunk(kTransfer, 0, true, 0x10));
    ASSERT_LE(std::distance(first, seen.end()), 3);
    EXPECT_EQ(*(first + 1), sChunk(kTransfer, 1, true, 0x11)) << "nothing runs in between";
    EXPECT_EQ(*(first + 2), sChunk(kTransfer, 2, false, 0x12));
}

namespace {

// A transfer of n chunks: full chunks with the continue flag, the last without; the sequence
// number has 7 bits and wraps after 127.
std::vector<Bytes> sTransfer(size_t n, uint8_t fill) {
    std::vector<Bytes> chunks;
    for (size_t i = 0; i < n; ++i)
        chunks.push_back(sChunk(kTransfer, uint8_t(i & 0x7F), i + 1 < n, uint8_t(fill + i)));
    return chunks;
}

// Whether the module received exactly these packets back to back (and nothing of them elsewhere).
bool sReceivedInOnePiece(ModulePeer& module, const std::vector<Bytes>& packets) {
    auto seen = module.received();
    auto at = std::search(seen.begin(), seen.end(), packets.begin(), packets.end());
    return at != seen.end();
}

} // namespace

TEST_F(Served, ByteTransfersOfMoreThan128ChunksGoThroughWhole) {
    RawClient writer(port);
    for (size_t n : {size_t(129), size_t(300)}) {
        auto chunks = sTransfer(n, uint8_t(n));
        for (const Bytes& c : chunks)
            writer.send(c);
        EXPECT_EQ(writer.receive(), (Bytes{kModuleAddress, 2, kTransfer, uint8_t((n - 1) & 0x7F)})) << n;
        EXPECT_TRUE(sReceivedInOnePiece(*module, chunks)) << n;
    }
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x21};
    writer.send(echo);
    EXPECT_EQ(writer.receive(), echo) << "later requests are not swallowed";
}

TEST_F(Served, AbandonedByteTransferNeverSwallowsLaterRequests) {
    RawClient writer(port);
    auto abandoned = sTransfer(5, 0x40);
    // Ended by a request of another kind, which is answered.
    writer.send(abandoned[0]);
    writer.send(abandoned[1]);
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x09};
    writer.send(echo);
    EXPECT_EQ(writer.receive(), echo);
    // Ended by the start of a new transfer, which goes through whole.
    writer.send(abandoned[0]);
    writer.send(abandoned[1]);
    auto fresh = sTransfer(3, 0x80);
    for (const Bytes& c : fresh)
        writer.send(c);
    EXPECT_EQ(writer.receive(), (Bytes{kModuleAddress, 2, kTransfer, 2}));
    EXPECT_TRUE(sReceivedInOnePiece(*module, fresh));
    // Ended by time: a later packet that happens to carry the next sequence number is a request of
    // its own.
    writer.send(abandoned[0]);
    writer.send(abandoned[1]);
    std::this_thread::sleep_for(2200ms);
    const Bytes lookalike = {kModuleAddress, 3, kEcho, 0x55, 0x02};
    writer.send(lookalike);
    EXPECT_EQ(writer.receive(), lookalike);
    EXPECT_FALSE(module->saw(abandoned[0])) << "nothing of an unfinished transfer reaches the module";
}

TEST_F(Served, PooledClientLinkHasEveryPacketOfABatchExecuted) {
    uint32_t id = client();
    ASSERT_EQ(aLink_EnablePooledPackets(id, true), aErrNone);
    std::vector<Bytes> sent;
    std::vector<aPacket*> packets;
    for (uint8_t i = 0; i < 5; ++i) {
        sent.push_back({kModuleAddress, 3, kEcho, 0x60, i});
        packets.push_back(aPacket_CreateWithData(kModuleAddress, 3, sent.back().data() + 2));
    }
    ASSERT_EQ(aLink_PutPackets(id, packets.data(), packets.size()), aErrNone);
    for (aPacket*& p : packets)
        aPacket_Destroy(&p);
    for (const Bytes& s : sent)
        EXPECT_EQ(sTake(aLink_AwaitFirst(id, sSamePayload, &s, 3000)), s);
}

TEST_F(Served, StreamedValuesReachEverySubscriberOnceAndNobodyElse) {
    uint32_t a = client(Path::InProcess), b = client(Path::Network), outsider = client();
    const Bytes enable = {kModuleAddress, 7, kStreamOn, 0x81, 0, 0, 0, 0, 0};
    EXPECT_EQ(exchange(a, enable, enable), enable);
    EXPECT_EQ(exchange(a, enable, enable), enable) << "asked twice, listed once";
    EXPECT_EQ(exchange(b, enable, enable), enable);
    const Bytes echo = {kModuleAddress, 2, kEcho, 1};
    EXPECT_EQ(exchange(outsider, echo, echo), echo);

    for (uint8_t n = 0; n < 3; ++n)
        module->write(sStreamValue(n));
    module->write({kModuleAddress, 2, 0, 0}); // heartbeat: the batch goes out
    EXPECT_TRUE(module->awaits({kModuleAddress, 2, 0, 2})) << "the heartbeat is still answered";
    for (uint32_t id : {a, b}) {
        for (uint8_t n = 0; n < 3; ++n)
            EXPECT_EQ(sTake(aLink_AwaitPacket(id, 3000)), sStreamValue(n)) << "client " << id;
        EXPECT_EQ(sTake(aLink_AwaitPacket(id, 200)), Bytes{}) << "each value once";
    }
    EXPECT_EQ(sTake(aLink_AwaitPacket(outsider, 200)), Bytes{});
    EXPECT_FALSE(module->saw(sStreamValue(0))) << "streamed values are not requests";
}

// A client that leaves with requests still queued takes them with it, whichever way it came:
// they never reach the module, and the next client waits only for the request already there.
TEST_F(Served, AClientThatLeavesTakesItsQueuedRequestsWithIt) {
    const Bytes silent = {kModuleAddress, 1, kSilent};
    const Bytes echo = {kModuleAddress, 2, kEcho, 9};
    auto silentSeen = [this, &silent] {
        auto all = module->received();
        return std::count(all.begin(), all.end(), silent);
    };
    long expected = 0;
    for (Path path : {Path::InProcess, Path::Network}) {
        SCOPED_TRACE(path == Path::InProcess ? "in-process" : "network");
        uint32_t leaving = client(path);
        for (int i = 0; i < 3; ++i)
            ASSERT_EQ(sPut(leaving, silent), aErrNone);
        ++expected;
        for (auto end = std::chrono::steady_clock::now() + 3s; silentSeen() < expected && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(2ms);
        ASSERT_EQ(silentSeen(), expected) << "the first is on the module";
        std::this_thread::sleep_for(50ms); // the other two are queued in the server
        release(leaving);
        uint32_t staying = client(path);
        EXPECT_EQ(exchange(staying, echo, echo, 5000), echo);
        EXPECT_EQ(silentSeen(), expected) << "the departed client's queued requests were dropped";
    }
}

// Context switches of every thread of this process so far.
long sContextSwitches() {
    long total = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + entry->d_name + "/status";
            if (FILE* f = fopen(path.c_str(), "r")) {
                char line[128];
                long n = 0;
                while (fgets(line, sizeof line, f))
                    if (sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1 ||
                        sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                        total += n;
                fclose(f);
            }
        }
        closedir(tasks);
    }
    return total;
}

// While nobody asks anything, the server, its module link, a client link and a subscriber all
// sleep: a thread that woke on a timer, even every 10 ms, would switch a hundred times a second.
TEST_F(Served, AnIdleServerWithItsClientsSleeps) {
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "the thread checker's own thread wakes ten times a second";
#endif
    client(Path::Network);
    uint32_t id = client();
    const Bytes enable = {kModuleAddress, 7, kStreamOn, 0x81, 0, 0, 0, 0, 0};
    ASSERT_EQ(exchange(id, enable, enable), enable);
    RawClient raw(port);
    const Bytes echo = {kModuleAddress, 2, kEcho, 7};
    raw.send(echo);
    ASSERT_EQ(raw.receive(), echo);
    std::this_thread::sleep_for(300ms); // the client link's reader thread has taken over
    const long before = sContextSwitches();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(sContextSwitches() - before, 10);
}

// Clients that subscribed and left are forgotten, and any number of live ones are served.
TEST_F(Served, SubscriberTurnoverNeverLocksOutALiveSubscriber) {
    const Bytes enable = {kModuleAddress, 7, kStreamOn, 0x81, 0, 0, 0, 0, 0};
    for (int i = 0; i < 80; ++i) {
        RawClient gone(port);
        gone.send(enable);
        ASSERT_EQ(gone.receive(), enable) << i;
    }
    std::vector<std::unique_ptr<RawClient>> live;
    for (int i = 0; i < 70; ++i) {
        live.push_back(std::make_unique<RawClient>(port));
        live.back()->send(enable);
        ASSERT_EQ(live.back()->receive(), enable) << i;
    }
    module->write(sStreamValue(0x33));
    module->write({kModuleAddress, 2, 0, 0});
    for (size_t i = 0; i < live.size(); ++i)
        EXPECT_EQ(live[i]->receive(), sStreamValue(0x33)) << "subscriber " << i;
}

namespace {

size_t sResidentBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    unsigned long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * size_t(sysconf(_SC_PAGESIZE));
}

// A stream value as long as a packet gets: 136 of them fill one batch.
Bytes sLongStreamValue(uint32_t n) {
    Bytes b = {kModuleAddress, 28, 0x20, 0x00, 0x40};
    for (int i = 0; i < 4; ++i)
        b.push_back(uint8_t(n >> (24 - 8 * i)));
    b.resize(30, 0x5A);
    return b;
}

} // namespace

// Subscribers that never read cost the server at most what the frontend queues per client
// (64 frames of at most 4 KB): with four of them, 1500 batches (6 MB each) leave the process
// less than 6 MB larger, while a subscriber that reads gets every value.
TEST_F(Served, SubscriberThatNeverReadsCostsBoundedMemory) {
    if (system("/usr/bin/python3 -c 'import zmq' >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3-zmq";
    testsupport::PythonPeer idle;
    // The system interpreter, which has the ZeroMQ module, in place of the starter.
    std::string script = "import os; os.execv('/usr/bin/python3', ['/usr/bin/python3', '" SOURCE_DIR
                         "/tests/sim/aether_client.py', '--port', '" + std::to_string(port) +
                         "', '--address', '" + std::to_string(kModuleAddress) + "', '--idle-subscribers', '4'])";
    ASSERT_EQ(idle.start(script.c_str()), 4);

    RawClient reader(port);
    const Bytes enable = {kModuleAddress, 7, kStreamOn, 0x81, 0, 0, 0, 0, 0};
    reader.send(enable);
    ASSERT_EQ(reader.receive(), enable);
    const size_t before = sResidentBytes();

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr uint32_t kBursts = 1; // the delivery alone, at the sanitizers' pace
#else
    constexpr uint32_t kBursts = 94; // 1504 batches
#endif
    constexpr uint32_t kPerBatch = 136, kBatchesPerBurst = 16;
    uint32_t sent = 0, got = 0;
    bool inOrder = true;
    for (uint32_t burst = 0; burst < kBursts; ++burst) {
        Bytes data;
        for (uint32_t i = 0; i < kPerBatch * kBatchesPerBurst; ++i) {
            Bytes v = sLongStreamValue(sent++);
            data.insert(data.end(), v.begin(), v.end());
        }
        module->write(data);
        // The reader keeps up: it takes the burst before the next one comes.
        for (auto end = std::chrono::steady_clock::now() + 30s; got < sent && std::chrono::steady_clock::now() < end;) {
            Bytes frame = reader.receive(1000);
            for (size_t at = 0; at + 30 <= frame.size(); at += 30) {
                Bytes v(frame.begin() + long(at), frame.begin() + long(at) + 30);
                inOrder = inOrder && v == sLongStreamValue(got);
                ++got;
            }
        }
        ASSERT_EQ(got, sent) << "burst " << burst;
    }
    EXPECT_TRUE(inOrder);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers keep freed memory and shadow what is touched: the size says nothing there.
    (void)before;
#else
    const size_t grown = sResidentBytes() - std::min(before, sResidentBytes());
    EXPECT_LT(grown, size_t(6) << 20) << "grew by " << (grown >> 10) << " KB";
#endif
}

TEST_F(Served, LargeStreamBatchesGoOutWithoutWaitingForAHeartbeat) {
    uint32_t id = client();
    const Bytes enable = {kModuleAddress, 7, kStreamOn, 0x81, 0, 0, 0, 0, 0};
    EXPECT_EQ(exchange(id, enable, enable), enable);
    // 600 values of 8 bytes: more than one 4 KB batch.
    Bytes burst;
    for (int i = 0; i < 600; ++i) {
        Bytes v = sStreamValue(uint8_t(i));
        burst.insert(burst.end(), v.begin(), v.end());
    }
    module->write(burst);
    for (int i = 0; i < 508; ++i)
        ASSERT_EQ(sTake(aLink_AwaitPacket(id, 3000)), sStreamValue(uint8_t(i))) << i;
}

TEST_F(Served, StopWithClientsConnectedAndARequestPendingIsPrompt) {
    uint32_t a = client();
    RawClient raw(port);
    raw.send({kModuleAddress, 2, kEcho, 1});
    EXPECT_EQ(raw.receive(), (Bytes{kModuleAddress, 2, kEcho, 1}));
    ASSERT_EQ(sPut(a, {kModuleAddress, 1, kSilent}), aErrNone);
    ASSERT_TRUE(module->awaits({kModuleAddress, 1, kSilent}));
    EXPECT_TRUE(ReturnsWithin(1000ms, [this] { EXPECT_EQ(aServer_Destroy(&server), aErrNone); }));
    EXPECT_EQ(server, nullptr);
    // Clients of a vanished server time out on their own and go away promptly.
    EXPECT_EQ(sTake(aLink_AwaitPacket(a, 200)), Bytes{});
    EXPECT_TRUE(ReturnsWithin(1000ms, [this] { clients.clear(); }));
}

TEST_F(Served, ReleasingAClientLinkWhileItWaitsForAnAnswerIsPrompt) {
    uint32_t a = client();
    ASSERT_EQ(sPut(a, {kModuleAddress, 1, kSilent}), aErrNone);
    ASSERT_TRUE(module->awaits({kModuleAddress, 1, kSilent}));
    testsupport::ExpectPromptReleaseWhileReading(&clients.back()->id);
}

// Destroying the server while clients flood it with requests always finishes: a flooding client
// must not be able to hang the program that owns the module at exit.
TEST_F(Served, DestroyUnderARequestFloodAlwaysFinishes) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const auto kDestroyLimit = 5000ms; // the sanitizers' pace, on a machine that runs other tests too
#else
    const auto kDestroyLimit = 1000ms;
#endif
    aServer_Destroy(&server);
    // Requests the module never answers pile up fastest.
    const Bytes silent = {kModuleAddress, 1, kSilent};
    for (int run = 0; run < 20; ++run) {
        for (int round = 0; round < 20; ++round) {
            server = aServer_Create(link.id, 0, true);
            ASSERT_EQ(aServer_Start(server), aErrNone);
            ASSERT_EQ(aServer_GetPort(server, &port), aErrNone);
            // Made here: ZeroMQ's connect hands objects to its I/O thread in ways ThreadSanitizer
            // cannot follow when the I/O thread is busy.
            RawClient a(port), b(port);
            std::atomic<bool> flooding{true};
            std::thread flood([&flooding, &silent, &a, &b] {
                while (flooding) {
                    for (RawClient* c : {&a, &b})
                        zmq_send(c->handle(), silent.data(), silent.size(), ZMQ_DONTWAIT);
                }
            });
            std::this_thread::sleep_for(25ms);
            bool prompt = ReturnsWithin(kDestroyLimit, [this] { aServer_Destroy(&server); });
            flooding = false;
            flood.join();
            ASSERT_TRUE(prompt) << "run " << run << ", destroy " << round;
        }
    }
}

TEST_F(Served, AnswerThatCameTooLateIsNotGivenToTheNextRequest) {
    RawClient first(port), second(port);
    first.send({kModuleAddress, 1, kSilent});
    ASSERT_TRUE(module->awaits({kModuleAddress, 1, kSilent}));
    std::this_thread::sleep_for(2300ms); // the server gave up on it
    module->write({kModuleAddress, 2, kSilent, 0xEE});
    std::this_thread::sleep_for(100ms);
    const Bytes echo = {kModuleAddress, 2, kEcho, 0x0E};
    second.send(echo);
    EXPECT_EQ(second.receive(), echo);
    EXPECT_EQ(first.receive(200), Bytes{});
}

TEST(Server, CallsRefuseWhatIsNotThere) {
    EXPECT_EQ(aServer_Create(0xFFFFFF, 0, true), nullptr);
    EXPECT_EQ(aServer_Start(nullptr), aErrParam);
    aServer* none = nullptr;
    EXPECT_EQ(aServer_Destroy(&none), aErrParam);
    EXPECT_EQ(aServer_Destroy(nullptr), aErrParam);
    uint16_t port;
    uint32_t address;
    EXPECT_EQ(aServer_GetPort(nullptr, &port), aErrParam);
    EXPECT_EQ(aServer_GetInterface(nullptr, &address), aErrParam);
    EXPECT_EQ(aServer_SetModel(nullptr, 1), aErrParam);
    EXPECT_EQ(aServer_FlushFIFO(nullptr), aErrParam);
    EXPECT_EQ(aStream_CreateClient(kLoopback, 1, nullptr), aErrParam);

    // A port that is bound but never listens refuses connections.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = kLoopback;
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    aStream* stream = reinterpret_cast<aStream*>(&a);
    EXPECT_EQ(aStream_CreateClient(kLoopback, ntohs(a.sin_port), &stream), aErrConnection);
    EXPECT_EQ(stream, nullptr);
    close(fd);
}

TEST(ClientStream, BytesTravelAsOneFramePerPacket) {
    zsock_t* server = zsock_new(ZMQ_ROUTER);
    zsock_set_linger(server, 0);
    zsock_set_rcvtimeo(server, 3000);
    int port = zsock_bind(server, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateClient(kLoopback, uint16_t(port), &stream), aErrNone);

    const uint8_t one = 0x04;
    EXPECT_EQ(aStream_Write(stream, &one, 1), aErrUnimplemented);
    const Bytes two = {0x04, 0x01, 0x10, 0x06, 0x02, 0x10, 0x11};
    ASSERT_EQ(aStream_Write(stream, two.data(), two.size()), aErrNone);
    zframe_t* identity = nullptr;
    for (const Bytes& expected : {Bytes{0x04, 0x01, 0x10}, Bytes{0x06, 0x02, 0x10, 0x11}}) {
        zmsg_t* msg = zmsg_recv(server);
        ASSERT_NE(msg, nullptr);
        ASSERT_EQ(zmsg_size(msg), 2u);
        zframe_destroy(&identity);
        identity = zmsg_pop(msg);
        zframe_t* f = zmsg_first(msg);
        EXPECT_EQ(Bytes(zframe_data(f), zframe_data(f) + zframe_size(f)), expected);
        zmsg_destroy(&msg);
    }

    // Frames from the server are read byte by byte, an empty one is skipped.
    uint8_t byte = 0;
    EXPECT_EQ(aStream_Read(stream, &byte, 1), aErrNotReady);
    for (const Bytes& frame : {Bytes{}, Bytes{0x04, 0x01, 0x10}}) {
        zframe_t* id = zframe_dup(identity);
        zframe_send(&id, server, ZFRAME_MORE);
        zmq_send(zsock_resolve(server), frame.data(), frame.size(), 0);
    }
    ASSERT_EQ(aStream_WaitReadable(stream, 3000), aErrNone);
    uint8_t got[3] = {};
    for (int attempt = 0; attempt < 100 && aStream_Read(stream, got, 3) == aErrNotReady; ++attempt)
        aStream_WaitReadable(stream, 100);
    EXPECT_EQ(Bytes(got, got + 3), (Bytes{0x04, 0x01, 0x10}));

    // A reader waiting without a time limit is woken.
    std::thread waker([stream] {
        std::this_thread::sleep_for(100ms);
        aStream_Wake(stream);
    });
    EXPECT_EQ(aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER), aErrNotReady);
    waker.join();
    zframe_destroy(&identity);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    zsock_destroy(&server);
}

// The frame format as seen from outside: a Python ZeroMQ client written from the documented
// format talks to the server.
TEST_F(Served, PythonClientSpeaksTheFrameFormat) {
    if (system("/usr/bin/python3 -c 'import zmq' >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs python3-zmq";
    std::string command = std::string("/usr/bin/python3 ") + SOURCE_DIR + "/tests/sim/aether_client.py --port " +
                          std::to_string(port) + " --address " + std::to_string(kModuleAddress) + " 2>&1";
    // The helper triggers streamed values through this thread: it asks for them, then waits.
    std::thread pusher([this] {
        const Bytes enable = {kModuleAddress, 7, kStreamOn, 0x81, 0, 0, 0, 0, 0};
        if (!module->awaits(enable)) return;
        std::this_thread::sleep_for(200ms);
        module->write(sStreamValue(7));
        module->write(sStreamValue(8));
        module->write({kModuleAddress, 2, 0, 0});
    });
    FILE* helper = popen(command.c_str(), "r");
    ASSERT_NE(helper, nullptr);
    std::string output;
    char line[512];
    while (fgets(line, sizeof line, helper))
        output += line;
    int status = pclose(helper);
    pusher.join();
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("ok"), std::string::npos) << output;
}

// --- discovery, in private network namespaces ------------------------------------------------------

namespace {

struct Found {
    std::vector<linkSpec> specs;
};

bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
    static_cast<Found*>(ref)->specs.push_back(*spec);
    *counted = true;
    return true;
}

// Listens on loopback for the module link and serves it; everything released on scope exit.
struct StandIn {
    LinkId link;
    std::unique_ptr<ModulePeer> module;
    bool connect() {
        uint16_t port = 0;
        int listener = testsupport::ListenOnLoopback(&port);
        if (listener < 0) return false;
        link.id = aLink_CreateTCPIP(kLoopback, port);
        pollfd p{listener, POLLIN, 0};
        int fd = poll(&p, 1, 3000) == 1 ? accept4(listener, nullptr, nullptr, SOCK_CLOEXEC) : -1;
        close(listener);
        if (fd < 0 || !link.id) return false;
        module = std::make_unique<ModulePeer>(fd);
        return true;
    }
};

} // namespace

TEST(ServerDiscovery, LocalServerAnswersTheLoopbackSearchOnceItKnowsTheModel) {
    RUN_IN_PRIVATE_NETWORK(false, [] {
        StandIn standIn;
        ASSERT_TRUE(standIn.connect());
        aServer* server = aServer_Create(standIn.link.id, 0, true);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        uint16_t port = 0;
        uint32_t address = 0;
        aServer_GetPort(server, &port);
        aServer_GetInterface(server, &address);
        EXPECT_EQ(address, kLoopback);

        Found before;
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeAEther, sCollect, &before, kLoopback), 0)
            << "no answers while the model is unknown";
        aServer_SetModel(server, kModel);
        Found after;
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeAEther, sCollect, &after, kLoopback), 1);
        ASSERT_EQ(after.specs.size(), 1u);
        EXPECT_EQ(after.specs[0].type, linkTypeAEther);
        EXPECT_EQ(after.specs[0].serialNumber, kLoopback) << "the link's identifier";
        EXPECT_EQ(after.specs[0].model, kModel);
        EXPECT_EQ(after.specs[0].ipAddress, kLoopback);
        EXPECT_EQ(after.specs[0].ipPort, port);
        EXPECT_TRUE(ReturnsWithin(1000ms, [&server] { aServer_Destroy(&server); }));
    });
}

void sBeaconServerBody() {
        StandIn standIn;
        ASSERT_TRUE(standIn.connect());
        in_addr veth{};
        inet_pton(AF_INET, netns::kVethAddress, &veth);
        aServer* server = aServer_Create(standIn.link.id, veth.s_addr, false);
        ASSERT_EQ(aServer_Start(server), aErrNone);
        uint16_t port = 0;
        uint32_t address = 0;
        aServer_GetPort(server, &port);
        aServer_GetInterface(server, &address);
        EXPECT_EQ(address, veth.s_addr);

        Found before;
        EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &before, veth.s_addr), 0);
        aServer_SetModel(server, kModel);
        Found after;
        EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &after, veth.s_addr), 1);
        ASSERT_EQ(after.specs.size(), 1u);
        EXPECT_EQ(after.specs[0].model, kModel);
        EXPECT_EQ(after.specs[0].ipAddress, veth.s_addr);
        EXPECT_EQ(after.specs[0].ipPort, port);

        // The announced address and port really reach the server.
        uint32_t client = aLink_CreateClient(after.specs[0].ipAddress, uint16_t(after.specs[0].ipPort), 0);
        const Bytes echo = {kModuleAddress, 2, kEcho, 0x44};
        ASSERT_EQ(sPut(client, echo), aErrNone);
        EXPECT_EQ(sTake(aLink_AwaitFirst(client, sSamePayload, &echo, 3000)), echo);
        aLink_Destroy(&client);
        EXPECT_TRUE(ReturnsWithin(1000ms, [&server] { aServer_Destroy(&server); }));
}

TEST(ServerDiscovery, ServerOnAnInterfaceAnswersBeaconSearchesOnIt) {
    RUN_IN_PRIVATE_NETWORK(true, sBeaconServerBody);
}

// --- the whole creation path, over a kernel-driver node ----------------------------------------------

TEST(CreateServer, SharesTheUSBModuleAndHandsBackAWorkingClientLink) {
    if (geteuid() != 0) GTEST_SKIP() << "creating a node under /dev needs root";
    const uint32_t serial = 0x7D000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFEu);
    char node[64];
    snprintf(node, sizeof node, "/dev/quadrelle.%08X", serial);
    if (access(node, F_OK) == 0) GTEST_SKIP() << node << " already exists";
    int master = testsupport::OpenPtyMaster(true);
    ASSERT_GE(master, 0);
    ASSERT_EQ(symlink(ptsname(master), node), 0);
    struct Unlink {
        const char* path;
        ~Unlink() { unlink(path); }
    } unlinkNode{node};
    ModulePeer module(master); // answers the sync requests, the address and the model query

    uint16_t port = 0;
    uint32_t address = 0; // any interface would do; local only keeps it on loopback
    uint32_t id = aLink_CreateServer(serial, &port, &address, true);
    ASSERT_NE(id, 0u);
    EXPECT_NE(port, 0);
    EXPECT_EQ(address, kLoopback);
    EXPECT_EQ(aLink_CreateUSB(serial), 0u) << "a shared module is reached through its server only";

    const Bytes echo = {kModuleAddress, 3, kEcho, 0xC0, 0xDE};
    ASSERT_EQ(sPut(id, echo), aErrNone);
    EXPECT_EQ(sTake(aLink_AwaitFirst(id, sSamePayload, &echo, 3000)), echo);

    RawClient other(port);
    const Bytes second = {kModuleAddress, 2, kEcho, 0x02};
    other.send(second);
    EXPECT_EQ(other.receive(), second);

    EXPECT_TRUE(ReturnsWithin(3000ms, [&id] { EXPECT_EQ(aLink_Destroy(&id), aErrNone); }));
    EXPECT_TRUE(module.awaits({cmdFORCEROUTE, 1, 0})) << "the USB link went down with the client link";
    uint32_t again = aLink_CreateUSB(serial);
    EXPECT_NE(again, 0u) << "the module is free again";
    if (again) aLink_Destroy(&again);
}

TEST(CreateServer, FailsCleanlyWithoutAModuleOrArguments) {
    uint16_t port = 0;
    uint32_t address = 0;
    EXPECT_EQ(aLink_CreateServer(0x7CFFFFFF, nullptr, &address, true), 0u);
    EXPECT_EQ(aLink_CreateServer(0x7CFFFFFF, &port, nullptr, true), 0u);
    EXPECT_EQ(aLink_CreateServer(0x7CFFFFFF, &port, &address, true), 0u);
}
