/*
 * Checks the TCP socket stream against a listener on loopback that plays the module's port.
 * Listener accepts with a 5 s limit, and resetConnection aborts a connection so the stream sees a
 * reset. readBytes reads the way the link engine does, and Watchdog fires a fallback after 5 s so
 * that a lost wake or a blocked wait becomes a failure rather than a hang. The tests cover waking
 * waits, telling a closed peer from a quiet one, reconnecting on read and on write after a reset,
 * failed creation and reconnection, bulk transfer, and one thread reading while another writes.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aStream.h"
#include "tests/unit/support/Descriptors.h"

namespace {

// INADDR_LOOPBACK is a host-order constant; htonl puts it in network byte order.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A TCP listener on the loopback interface, playing the module's network port.
class Listener {
  public:
    Listener() {
        fd_ = testsupport::ListenOnLoopback(&port_);
    }
    ~Listener() { stop(); }
    uint16_t port() const { return port_; }
    // Closing the listening socket makes later connects to its port fail, which the closed-port
    // and failed-reconnect tests rely on.
    void stop() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // The next connection, or -1 after 5 s.
    int accept() {
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll error returns -1, so the callers' ASSERT_GE fails instead of
        // blocking in accept.
        if (poll(&p, 1, 5000) != 1) return -1;
        return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Closes a connection so that the other side sees it reset.
void resetConnection(int fd) {
    // Linger on with a zero timeout makes close drop unsent data and send a reset instead of an
    // orderly close.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
}

using testsupport::ReadExactly;

// Reads n bytes the way the link engine does: one byte per call, waiting
// between "not ready" answers.
std::string readBytes(aStream* stream, size_t n, aErr* last = nullptr) {
    std::string got;
    aErr e = aErrNone;
    // idle counts 100 ms waits that ended without data and is never reset. The whole read
    // therefore gives up after 50 of them, about 5 s of silence in total.
    for (int idle = 0; got.size() < n && idle < 50;) {
        uint8_t b;
        e = aStream_Read(stream, &b, 1);
        if (e == aErrNone) {
            got.push_back(char(b));
        } else if (e == aErrNotReady) {
            // A wait that reports readable, or that returns any other result, is not counted as
            // idle; the next read decides what happened.
            if (aStream_WaitReadable(stream, 100) == aErrNotReady) ++idle;
        } else {
            break;
        }
    }
    // last receives the final code, which is aErrNone when all n bytes arrived.
    if (last) *last = e;
    return got;
}

// Calls onExpiry after 5 s unless destroyed first: a wait that a fault would leave
// blocked for good is ended, so the test fails instead of hanging.
class Watchdog {
  public:
    explicit Watchdog(std::function<void()> onExpiry)
        : thread_([this, onExpiry] {
              std::unique_lock<std::mutex> guard(lock_);
              // wait_for with a predicate returns false only when 5 s pass with done_ still false.
              if (!changed_.wait_for(guard, std::chrono::seconds(5), [&] { return done_; })) onExpiry();
          }) {}
    // done_ is set under the lock before notifying, so the thread either sees it at once or is
    // woken. The join makes the destructor wait until onExpiry, if it ran, has finished.
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread thread_;
};

} // namespace

TEST(SocketStream, WakeEndsAWaitWithoutTimeLimitAndIsKeptWhenGivenEarly) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    {
        // Should a wake be lost, the peer's byte ends the wait and the checks fail.
        Watchdog watchdog([&] { send(peer, "!", 1, MSG_NOSIGNAL); });

        // The wake is given before any wait, and the next unbounded wait is expected to end at
        // once because of it.
        ASSERT_EQ(aStream_Wake(stream), aErrNone);
        EXPECT_EQ(aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER), aErrNotReady)
            << "a wake given while nobody waited ends the next wait";

        std::thread waker([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            aStream_Wake(stream);
        });
        EXPECT_EQ(aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER), aErrNotReady)
            << "a wake from another thread ends a wait already blocked";
        waker.join();
    }
    // Both wakes have been used up and the watchdog is gone, so this wait can end only through the
    // peer's byte.
    ASSERT_EQ(send(peer, "x", 1, 0), 1);
    EXPECT_EQ(aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER), aErrNone);
    EXPECT_EQ(readBytes(stream, 1), "x");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    close(peer);
}

TEST(SocketStream, ReconnectionByTheWriterWakesAReaderWaitingOnAClosedPeer) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    int first = listener.accept();
    ASSERT_GE(first, 0);
    EXPECT_FALSE(aStream_PeerHungUp(stream));
    // Half-closes the peer: the stream sees the end of data while the connection itself stays
    // open.
    shutdown(first, SHUT_WR);
    uint8_t b;
    ASSERT_EQ(aStream_Read(stream, &b, 1), aErrNotReady) << "the peer closed its side";
    EXPECT_TRUE(aStream_PeerHungUp(stream)) << "a closing module is told apart from a quiet one";

    // If the reader never wakes, the watchdog wakes the stream after 5 s, and the 2 s check below
    // then catches it.
    Watchdog watchdog([&] { aStream_Wake(stream); });
    aErr waited = aErrUnknown;
    std::chrono::steady_clock::duration took{};
    std::thread reader([&] {
        auto start = std::chrono::steady_clock::now();
        waited = aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER);
        took = std::chrono::steady_clock::now() - start;
    });
    // Gives the reader time to block on the closed peer before the connection is reset and written
    // to again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    resetConnection(first);
    const uint8_t packet[] = {0x04, 0x01, 0x33};
    // The old connection was reset, so this write is expected to connect again and send on the new
    // connection, which the accept below proves.
    EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
    int second = listener.accept();
    ASSERT_GE(second, 0);
    reader.join();
    EXPECT_EQ(waited, aErrNotReady);
    EXPECT_LT(took, std::chrono::seconds(2)) << "the new connection ends the wait, not the watchdog";
    EXPECT_FALSE(aStream_PeerHungUp(stream)) << "the new connection stands";

    ASSERT_EQ(send(second, "Z", 1, 0), 1);
    EXPECT_EQ(readBytes(stream, 1), "Z");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    close(second);
}

TEST(SocketStream, CreationToAClosedPortFailsWithResourceError) {
    uint16_t port;
    {
        // The listener closes at the end of this block, leaving a port number that nothing listens
        // on.
        Listener gone;
        port = gone.port();
    }
    // Preset to non-null to check that a failed create clears the output.
    aStream* stream = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, port, &stream), aErrResource);
    EXPECT_EQ(stream, nullptr);
    EXPECT_EQ(aStream_CreateSocket(kLoopback, port, nullptr), aErrParam);
}

TEST(SocketStream, BytesFlowBothWaysAndAnIdleStreamWaitsInsteadOfSpinning) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);

    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_WaitReadable(stream, 20), aErrNotReady);

    std::string hello = "hello, module";
    ASSERT_EQ(send(peer, hello.data(), hello.size(), 0), ssize_t(hello.size()));
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);
    EXPECT_EQ(readBytes(stream, hello.size()), hello);

    std::vector<uint8_t> big(200000);
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = uint8_t(i * 31);
    std::string received;
    // The peer reads on its own thread because 200000 bytes can exceed the socket buffers, and a
    // write with nobody reading could stall.
    std::thread reader([&] { received = ReadExactly(peer, big.size()); });
    EXPECT_EQ(aStream_Write(stream, big.data(), big.size()), aErrNone);
    reader.join();
    EXPECT_EQ(received, std::string(big.begin(), big.end()));

    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    close(peer);
}

TEST(SocketStream, ReadReconnectsAfterTheConnectionIsReset) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    // The stream's first connection is reset right after it is accepted.
    resetConnection(listener.accept());
    ASSERT_EQ(aStream_WaitReadable(stream, 5000), aErrNone) << "a reset wakes the reader";

    uint8_t b;
    // The read connects again after the reset, and with nothing sent yet it answers aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady) << "reconnected, nothing sent yet";
    int second = listener.accept();
    ASSERT_GE(second, 0) << "the stream connected again";
    ASSERT_EQ(send(second, "Z", 1, 0), 1);
    EXPECT_EQ(readBytes(stream, 1), "Z");
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    close(second);
}

TEST(SocketStream, WriteReconnectsAndSendsTheWholeBufferOnTheNewConnection) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    resetConnection(listener.accept());
    ASSERT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);

    const uint8_t packet[] = {0x04, 0x02, 0x00, 0x01};
    EXPECT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
    int second = listener.accept();
    ASSERT_GE(second, 0);
    EXPECT_EQ(ReadExactly(second, sizeof packet), std::string(packet, packet + sizeof packet));
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    close(second);
}

TEST(SocketStream, FailedReconnectLeavesTheStreamDisconnected) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    resetConnection(listener.accept());
    // With the listener closed, any reconnect attempt is refused.
    listener.stop();
    ASSERT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);

    uint8_t b;
    // Repeated reads, and the write after them, keep reporting aErrConnection rather than falling
    // back to aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrConnection);
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrConnection);
    EXPECT_EQ(aStream_Write(stream, &b, 1), aErrConnection);
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone) << "the error is there to be read at once";
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

TEST(SocketStream, PeerThatClosesLeavesReadsNotReadyWithoutBusyWaiting) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    int peer = listener.accept();
    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    shutdown(peer, SHUT_WR);

    EXPECT_EQ(readBytes(stream, 2), "ab");
    uint8_t b;
    // After the two bytes, the peer's half-close leaves nothing to read, so the read answers
    // aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
    // The closed socket stays readable; the wait must still take its time.
    EXPECT_EQ(aStream_WaitReadable(stream, 30), aErrNotReady);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
    close(peer);
}

TEST(SocketStream, ReaderAndWriterThreadsShareTheStream) {
    Listener listener;
    aStream* stream = nullptr;
    ASSERT_EQ(aStream_CreateSocket(kLoopback, listener.port(), &stream), aErrNone);
    int peer = listener.accept();
    ASSERT_GE(peer, 0);
    // The peer echoes everything back.
    std::thread echo([peer] {
        char buffer[4096];
        for (;;) {
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return;
            ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) return;
            // send may take only part of the buffer, so the echo loops until every received byte
            // has gone back.
            for (ssize_t off = 0; off < n;) {
                ssize_t w = send(peer, buffer + off, size_t(n - off), MSG_NOSIGNAL);
                if (w <= 0) return;
                off += w;
            }
        }
    });
    // 2000 packets of 30 bytes, 60000 in all, where byte j of packet i is (i + j) mod 256.
    const size_t total = 30 * 2000;
    std::string echoed;
    // readBytes runs on its own thread while this one writes, so reads and writes on the stream
    // overlap. Its 50-wait idle limit keeps a stall from hanging the join.
    std::thread inPipe([&] { echoed = readBytes(stream, total); });
    std::string sent;
    for (int i = 0; i < 2000; ++i) {
        uint8_t packet[30];
        for (int j = 0; j < 30; ++j)
            packet[j] = uint8_t(i + j);
        ASSERT_EQ(aStream_Write(stream, packet, sizeof packet), aErrNone);
        sent.append(reinterpret_cast<char*>(packet), sizeof packet);
    }
    inPipe.join();
    EXPECT_EQ(echoed, sent);
    // Shutting down the peer makes the echo's recv return 0, so its thread leaves the loop and can
    // be joined.
    shutdown(peer, SHUT_RDWR);
    echo.join();
    close(peer);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}
