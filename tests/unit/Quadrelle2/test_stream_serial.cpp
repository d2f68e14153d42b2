/*
 * Checks the serial stream against a pseudo-terminal pair. The stream opens the slave path, while
 * the test acts as the device through the master and reads line settings through a second slave
 * descriptor. The tests cover the speed table and raw 8N1 setup, the optional stop-bit and
 * parity-ignore settings, and restoring the original settings on destroy. They also cover byte
 * transparency both ways, waking a blocked wait, hang-up reporting, argument checks, and a write
 * that meets a stalled peer. Helper threads in the waiting tests write a byte or start reading
 * after a fixed delay, so a lost wake or an endless write fails instead of hanging.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include "aStream.h"
#include "tests/unit/support/Descriptors.h"

namespace {

// A pseudo-terminal pair: the stream opens the slave, the test plays the
// device on the master.
class PtyPair : public ::testing::Test {
  protected:
    void SetUp() override {
        master = testsupport::OpenPtyMaster();
        ASSERT_GE(master, 0);
        // ptsname returns a buffer that later calls may overwrite, so the name is copied into
        // slavePath at once.
        slavePath = ptsname(master);
        // Keeping one slave descriptor open lets the test read the line's
        // settings and keeps the pair alive between streams.
        observer = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(observer, 0);
    }
    void TearDown() override {
        // The stream is destroyed before the observer and master close, so its own close runs
        // while the pair still exists.
        if (stream) aStream_Destroy(&stream);
        if (observer >= 0) close(observer);
        if (master >= 0) close(master);
    }
    termios slaveSettings() {
        termios t{};
        EXPECT_EQ(tcgetattr(observer, &t), 0);
        return t;
    }
    std::string masterRead(size_t n) { return testsupport::ReadExactly(master, n); }
    // Collects n bytes one call at a time. aErrNotReady leads to a wait of up to 5 s. Any other
    // error, or a wait that does not report readable, stops early and returns the shorter string
    // for the caller's comparison to reject.
    std::string streamRead(size_t n) {
        std::string got;
        while (got.size() < n) {
            uint8_t b;
            aErr e = aStream_Read(stream, &b, 1);
            if (e == aErrNone) {
                got.push_back(char(b));
            } else if (e != aErrNotReady || aStream_WaitReadable(stream, 5000) != aErrNone) {
                break;
            }
        }
        return got;
    }

    int master = -1;
    int observer = -1;
    std::string slavePath;
    aStream* stream = nullptr;
};

} // namespace

TEST_F(PtyPair, EachSpeedIndexGivesItsBaudRateOnARawEightNOneLine) {
    // Indices 0 to 7 climb from 2400 to 230400 baud; 8 and anything beyond, such as 1000, still
    // open the line but leave it at B0.
    const struct {
        uint32_t index;
        speed_t speed;
    } cases[] = {{0, B2400},  {1, B4800},   {2, B9600},   {3, B19200}, {4, B38400},
                 {5, B57600}, {6, B115200}, {7, B230400}, {8, B0},     {1000, B0}};
    for (const auto& c : cases) {
        // The same stream member is reused each round and destroyed at the end of the loop body,
        // so a failed assertion leaves only the current one for TearDown.
        ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), c.index, false, 0, 0, &stream), aErrNone)
            << c.index;
        termios t = slaveSettings();
        EXPECT_EQ(cfgetospeed(&t), c.speed) << c.index;
        EXPECT_EQ(cfgetispeed(&t), c.speed) << c.index;
        EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
        EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
        EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), tcflag_t(CREAD | CLOCAL));
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u) << "raw, no echo";
        EXPECT_EQ(t.c_iflag & (ICRNL | IXON | INPCK), 0u);
        EXPECT_NE(t.c_iflag & IGNBRK, 0u);
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        // VMIN and VTIME of 0 make a read return at once with whatever is buffered, which matches
        // the immediate aErrNotReady expected from an idle read.
        EXPECT_EQ(t.c_cc[VMIN], 0);
        EXPECT_EQ(t.c_cc[VTIME], 0);
        ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    }
}

TEST_F(PtyPair, TwoStopBitsAndParityErrorsIgnoredWhenAsked) {
    // A pseudo-terminal always keeps 8 bits without parity, so only the
    // settings it does keep can be seen here.
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), aSerialSpeed9600, true, 1, 1, &stream), aErrNone);
    // With the boolean argument and both trailing arguments set, the line is expected to carry
    // CSTOPB and IGNPAR.
    termios t = slaveSettings();
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_iflag & IGNPAR, 0u);
}

TEST_F(PtyPair, ClosingRestoresTheSettingsFoundAtOpen) {
    termios before = slaveSettings();
    // Guards the comparison below: if the fresh line were already raw, a restore could not be told
    // apart from settings that were never changed.
    ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh terminal is canonical";
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), aSerialSpeed115200, false, 0, 0, &stream), aErrNone);
    ASSERT_EQ(aStream_Destroy(&stream), aErrNone);
    termios after = slaveSettings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST_F(PtyPair, BytesPassUnchangedBothWaysAndIdleReadsAreNotReady) {
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), aSerialSpeed115200, false, 0, 0, &stream), aErrNone);
    uint8_t b;
    // Nothing has been sent, so the read answers at once and a 20 ms wait times out, both with
    // aErrNotReady.
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady);
    EXPECT_EQ(aStream_WaitReadable(stream, 20), aErrNotReady);

    // Bytes a cooked line would eat or change: CR, NL, ^C, ^D, ^S, 0xFF.
    const std::string wire("\x04\x02\r\n\x03\x04\x13\xff\x00z", 10);
    // The length 10 was given to the string constructor because the literal holds a NUL at index
    // 8, which would otherwise end the string early.
    ASSERT_EQ(write(master, wire.data(), wire.size()), ssize_t(wire.size()));
    EXPECT_EQ(streamRead(wire.size()), wire);

    ASSERT_EQ(aStream_Write(stream, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()), aErrNone);
    EXPECT_EQ(masterRead(wire.size()), wire);
}

TEST_F(PtyPair, WakeEndsAWaitWithoutTimeLimit) {
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), aSerialSpeed115200, false, 0, 0, &stream), aErrNone);
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    // Should the wake be lost, a byte from the device ends the wait 5 s later and the check fails.
    std::thread rescue([&] {
        std::unique_lock<std::mutex> guard(lock);
        if (!changed.wait_for(guard, std::chrono::seconds(5), [&] { return done; }))
            (void)!write(master, "!", 1);
    });
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        aStream_Wake(stream);
    });
    // The wake arrives 50 ms into this unbounded wait, and a wait ended by a wake reports
    // aErrNotReady rather than readable.
    EXPECT_EQ(aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER), aErrNotReady);
    // done is set only after the wait has returned. If the wake was lost, the rescue byte reaches
    // the line, the read below returns aErrNone, and the check fails.
    waker.join();
    {
        std::lock_guard<std::mutex> guard(lock);
        done = true;
    }
    changed.notify_all();
    rescue.join();
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady) << "woken, not readable";
}

TEST_F(PtyPair, HungUpLineIsAnErrorNotEndlessNotReady) {
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), aSerialSpeed115200, false, 0, 0, &stream), aErrNone);
    close(master);
    // Cleared so that TearDown does not close the master a second time.
    master = -1;
    // With the master gone the slave reports ready, so the wait returns at once instead of running
    // out its 5 s.
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrIO);
}

TEST_F(PtyPair, BadArgumentsAndPortsAreReported) {
    aStream* s = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateSerial(nullptr, 6, false, 0, 0, &s), aErrParam);
    EXPECT_EQ(s, nullptr);
    // The last two numeric arguments accept only 0 or 1, so 2 in either one is rejected.
    EXPECT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, false, 2, 0, &s), aErrParam);
    EXPECT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, false, 0, 2, &s), aErrParam);
    EXPECT_EQ(aStream_CreateSerial(slavePath.c_str(), 6, false, 0, 0, nullptr), aErrParam);
    // A missing device path gives its own code, apart from a path that exists but is no terminal,
    // which gives aErrIO below.
    EXPECT_EQ(aStream_CreateSerial("/nonexistent/ttyQ9", 6, false, 0, 0, &s), aErrNotFound);
    char file[] = "/tmp/serial_not_a_tty_XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(aStream_CreateSerial(file, 6, false, 0, 0, &s), aErrIO) << "a plain file is no terminal";
    EXPECT_EQ(s, nullptr);
    unlink(file);
}

// A peer that stops taking bytes (flow control never released) fills the line's buffer; the
// write that no longer fits ends by its deadline with a time-out instead of waiting for ever,
// and once the peer reads again, large writes go through whole.
TEST_F(PtyPair, WriteToAPeerThatStopsReadingEndsByItsDeadline) {
    ASSERT_EQ(aStream_CreateSerial(slavePath.c_str(), aSerialSpeed230400, false, 0, 0, &stream), aErrNone);
    std::mutex lock;
    std::condition_variable changed;
    bool stalled = true;
    std::string received;
    // The test's peer: silent while stalled, then reading everything until the end marker.
    // Should a write wait without end, the peer starts reading after 15 s and the check fails.
    std::thread peer([&] {
        {
            std::unique_lock<std::mutex> guard(lock);
            changed.wait_for(guard, std::chrono::seconds(15), [&] { return !stalled; });
        }
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char buffer[4096];
        // The peer reads until the end marker shows up or 30 s pass; a read of 0 or an error stops
        // it earlier.
        while (std::chrono::steady_clock::now() < giveUp && received.find("<end>") == std::string::npos) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0) break;
            received.append(buffer, size_t(n));
        }
    });
    const std::string chunk(1024, 's');
    size_t accepted = 0;
    aErr e = aErrNone;
    auto start = std::chrono::steady_clock::now();
    // At most 1024 chunks of 1024 bytes are tried. start is reset before each write, so took
    // measures only the last, failing one.
    for (int i = 0; i < 1024 && e == aErrNone; ++i) {
        start = std::chrono::steady_clock::now();
        e = aStream_Write(stream, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        if (e == aErrNone) accepted += chunk.size();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(e, aErrTimeout);
    EXPECT_GT(accepted, 0u) << "the line took bytes before it stalled";
    // 12 s is below the peer's 15 s fallback. A write that never timed out would finish only once
    // the peer starts reading, and so would exceed this bound.
    EXPECT_LT(took, std::chrono::seconds(12)) << "a hang, not a deadline";

    {
        std::lock_guard<std::mutex> guard(lock);
        stalled = false;
    }
    changed.notify_all();
    std::string block(100000, '\0');
    // Letters cycle over the 23 from 'a' to 'w' and begin with 'a', so the block opens with a byte
    // that is not 's'.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = char('a' + i % 23);
    block += "<end>";
    EXPECT_EQ(aStream_Write(stream, reinterpret_cast<const uint8_t*>(block.data()), block.size()), aErrNone);
    peer.join();
    // The bound is at least rather than exactly, because the write that timed out may already have
    // put part of its chunk on the line.
    ASSERT_GE(received.size(), accepted + block.size());
    EXPECT_EQ(received.compare(received.size() - block.size(), block.size(), block), 0);
    // Because the block starts with 'a', the first non-'s' byte must be where the block begins,
    // which shows all stalled bytes arrived first and in one run.
    EXPECT_EQ(received.find_first_not_of('s'), received.size() - block.size()) << "stalled bytes kept in order";
}
