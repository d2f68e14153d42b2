// The serial ISP client: its encodings and tables, and its line exchange with a scripted
// chip on the master side of a pseudo-terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recovery/NXPSerialClass.h"
#include "tests/unit/support/Descriptors.h"

TEST(ISPEncoding, UuencodeLinesAndTheirLengthCharacter) {
    char line[80];
    const unsigned char zeros[3] = {0, 0, 0};
    // Three zero bytes give the length character '#' (32 + 3) and four '`' characters, because a
    // zero 6-bit value is written as '`' rather than a space.
    EXPECT_EQ(NXPSerialClass::uuencode(line, zeros, 3), 3u);
    EXPECT_STREQ(line, "#````");

    unsigned char data[45];
    for (unsigned i = 0; i < sizeof data; ++i)
        data[i] = uint8_t(i * 37);
    // A full 45-byte line gets 'M' (32 + 45) followed by 15 groups of 4 characters, 61 characters
    // in all.
    EXPECT_EQ(NXPSerialClass::uuencode(line, data, 45), 45u);
    EXPECT_EQ(line[0], 'M');
    EXPECT_EQ(std::strlen(line), 61u);

    unsigned char back[45] = {};
    EXPECT_EQ(NXPSerialClass::uudecode(back, sizeof back, line), 45u);
    EXPECT_EQ(std::memcmp(back, data, 45), 0);
}

TEST(ISPEncoding, UudecodeNeverWritesPastTheBytesTheLineAnnounces) {
    char line[16];
    const unsigned char four[4] = {1, 2, 3, 4};
    // Four bytes fill two 3-byte groups, so the decoder decodes six bytes and must keep only the
    // four the length character announces, leaving out[4] and out[5] at 0xEE.
    NXPSerialClass::uuencode(line, four, 4); // two groups: six decoded bytes, four announced
    unsigned char out[8];
    std::memset(out, 0xEE, sizeof out);
    EXPECT_EQ(NXPSerialClass::uudecode(out, 4, line), 4u);
    EXPECT_EQ(std::memcmp(out, four, 4), 0);
    EXPECT_EQ(out[4], 0xEE);
    EXPECT_EQ(out[5], 0xEE);
    // The output room (3) is smaller than the announced 4 bytes, so the whole line is refused.
    EXPECT_EQ(NXPSerialClass::uudecode(out, 3, line), 0u); // no room: nothing decoded
    // '$' announces 4 bytes, but only a single character follows it.
    EXPECT_EQ(NXPSerialClass::uudecode(out, 8, "$!"), 0u); // line ends inside a group
}

TEST(ISPTables, SectorsCopyLengthsRatesAndTexts) {
    // Sectors are 4 KiB up to 0xFFFF (0xF000 is sector 15), then 32 KiB: 0x10000…0x7FFFF is
    // 0x70000 / 0x8000 = 14 sectors, numbers 16…29.
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x0FFF), 0u);
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(0xF000), 15u);
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x10000), 16u);
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x7FFFF), 29u);
    EXPECT_EQ(NXPSerialClass::SectorFromAddress(0x80000), 30u);

    // Lengths round up through 256 and 512, and 1808 goes to 4096. Anything above 4096 comes back
    // unchanged.
    EXPECT_EQ(NXPSerialClass::CopyLength(1), 256u);
    EXPECT_EQ(NXPSerialClass::CopyLength(100), 256u);
    EXPECT_EQ(NXPSerialClass::CopyLength(257), 512u);
    EXPECT_EQ(NXPSerialClass::CopyLength(1808), 4096u);
    EXPECT_EQ(NXPSerialClass::CopyLength(4097), 4097u);

    unsigned index = 99;
    // The table index is written back: 6 for 115200 and 2 for 9600. An unsupported rate such as
    // 500000 falls back to 9600, and 0 gives 2400.
    EXPECT_EQ(NXPSerialClass::ChooseBaudRate(115200, &index), 115200u);
    EXPECT_EQ(index, 6u);
    EXPECT_EQ(NXPSerialClass::ChooseBaudRate(10000, &index), 19200u);
    EXPECT_EQ(NXPSerialClass::ChooseBaudRate(500000, &index), 9600u);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(NXPSerialClass::ChooseBaudRate(0, &index), 2400u);

    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 9600), 16u);
    EXPECT_EQ(NXPSerialClass::WAIT_TIME_MS(14, 0), 16u); // no rate yet: no division by zero

    EXPECT_STREQ(NXPSerialClass::GetErrorText("16"), "INVALID_CODE");
    // A trailing CR LF is accepted. Codes out of range, negative, or not numeric all get "Unknown
    // error".
    EXPECT_STREQ(NXPSerialClass::GetErrorText("0\r\n"), "CMD_SUCCESS");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("42"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("-1"), "Unknown error");
    EXPECT_STREQ(NXPSerialClass::GetErrorText("OK"), "Unknown error");
}

namespace {

// A chip on the master side: answers "?"/sync as told, "A n" and "W a n" with status 0, takes
// uuencoded lines and answers each checksum with the next scripted word (then "OK").
class ScriptedChip {
  public:
    // checksumReplies are used up one per checksum line, and "OK" is sent once they run out.
    // syncReply answers each '?' at the start of a line; an empty string makes the chip silent.
    explicit ScriptedChip(std::deque<std::string> checksumReplies = {},
                          std::string syncReply = "Synchronized\r\n")
        : replies_(std::move(checksumReplies)), syncReply_(std::move(syncReply)) {
        master_ = testsupport::OpenPtyMaster();
        // The slave path from ptsname is what the client opens through path().
        path_ = ptsname(master_);
        // Keep a slave open so the master never sees a hang-up between connections.
        slave_ = open(path_.c_str(), O_RDWR | O_NOCTTY);
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set and the thread joined before the descriptors close, so run() never polls a
    // closed fd. The 20 ms poll timeout bounds how long the join waits.
    ~ScriptedChip() {
        stop_ = true;
        thread_.join();
        close(slave_);
        close(master_);
    }
    const char* path() const { return path_.c_str(); }
    // Returns a copy taken under the lock, because run() appends to the vector concurrently.
    std::vector<unsigned> checksumAfterLine() {
        std::lock_guard<std::mutex> lock(mutex_);
        return checksumAfter_;
    }
    size_t bytesSeen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_.size();
    }

  private:
    // (void)! discards write's result without a warn_unused_result warning; a short write is not
    // handled.
    void send(const std::string& text) { (void)!write(master_, text.data(), text.size()); }

    void line(const std::string& text) {
        if (inWrite_) {
            const bool checksum = blockLines_ == 20 || received_ + blockBytes_ >= count_;
            if (!checksum) {
                // The first character gives the line's byte count; '`' is 0x60 − 32 = 0x40, which
                // the mask turns into 0.
                blockBytes_ += unsigned(text[0] - 32) & 0x3F;
                ++blockLines_;
                ++lines_;
                return;
            }
            checksumAfter_.push_back(lines_);
            std::string answer = "OK";
            if (!replies_.empty()) {
                answer = replies_.front();
                replies_.pop_front();
            }
            // Only "OK" accepts the block. Any other reply leaves received_ unchanged, so the
            // client's resent lines are counted as the same block again.
            if (answer == "OK") received_ += blockBytes_;
            send(answer + "\r\n");
            blockBytes_ = blockLines_ = 0;
            if (received_ >= count_) inWrite_ = false;
            return;
        }
        if (inRead_) {
            // In read mode the client answers each block checksum: "OK" moves past the block, and
            // "RESEND" sends the same block again.
            if (text == "OK") readDone_ += readBlock_;
            if (text == "OK" || text == "RESEND") sendReadBlock();
            return;
        }
        if (text.rfind("R ", 0) == 0) {
            // The byte count is the last space-separated field of "R addr count"; the same parsing
            // is used for "W addr count".
            readCount_ = unsigned(std::stoul(text.substr(text.rfind(' ') + 1)));
            readDone_ = readBlock_ = 0;
            inRead_ = true;
            send("0\r\n");
            sendReadBlock();
            return;
        }
        if (text == "Synchronized") {
            send("Synchronized\r\nOK\r\n");
        } else if (text == "14746") {
            send("14746\r\nOK\r\n");
        } else if (text.rfind("A ", 0) == 0) {
            // Echo starts on, so the command that turns it off ("A 0") is itself still echoed.
            // echo_ then follows whether the command was "A 1".
            if (echo_) send(text + "\r\n");
            echo_ = text == "A 1";
            send("0\r\n");
        } else if (text.rfind("W ", 0) == 0) {
            count_ = unsigned(std::stoul(text.substr(text.rfind(' ') + 1)));
            received_ = blockBytes_ = blockLines_ = lines_ = 0;
            inWrite_ = true;
            send("0\r\n");
        }
    }

  public:
    // The bytes the chip's memory holds for "R", and how many checksums it gets wrong first.
    static unsigned char MemoryByte(unsigned i) { return uint8_t(i * 29 + 3); }
    void setBadChecksums(int n) { badChecksums_ = n; }

  private:
    // Zero becomes '`', matching what the client's uuencode produces.
    static char Uu(unsigned v) { return v == 0 ? '`' : char(32 + v); }

    void sendReadBlock() {
        if (readDone_ >= readCount_) {
            inRead_ = false;
            return;
        }
        // A block is at most 900 bytes, 20 lines of 45, followed by the decimal sum of its bytes.
        // 1000 bytes go out as 900 + 100, the second block as 45 + 45 + 10.
        readBlock_ = std::min(readCount_ - readDone_, 900u);
        unsigned total = 0;
        for (unsigned at = readDone_; at < readDone_ + readBlock_; at += 45) {
            const unsigned n = std::min(readDone_ + readBlock_ - at, 45u);
            std::string out(1, Uu(n));
            for (unsigned i = 0; i < n; i += 3) {
                unsigned b[3];
                for (unsigned k = 0; k < 3; ++k)
                    b[k] = i + k < n ? MemoryByte(at + i + k) : 0;
                out += Uu(b[0] >> 2);
                out += Uu((b[0] & 3) << 4 | b[1] >> 4);
                out += Uu((b[1] & 15) << 2 | b[2] >> 6);
                out += Uu(b[2] & 63);
            }
            for (unsigned i = 0; i < n; ++i)
                total += MemoryByte(at + i);
            send(out + "\r\n");
        }
        // The first badChecksums_ blocks sent, resends included, get a sum that is off by one.
        if (badChecksums_ > 0) {
            --badChecksums_;
            ++total;
        }
        send(std::to_string(total) + "\r\n");
    }

    void run() {
        std::string pending;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 20) != 1) continue;
            char buffer[512];
            ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0) continue;
            std::lock_guard<std::mutex> lock(mutex_);
            seen_.append(buffer, size_t(n));
            for (ssize_t i = 0; i < n; ++i) {
                // A '?' at the start of a line is answered at once and never buffered as a line.
                if (pending.empty() && buffer[i] == '?') {
                    send(syncReply_);
                    continue;
                }
                pending += buffer[i];
                if (buffer[i] == '\n') {
                    // The last two characters are dropped, on the assumption that each line ends
                    // in CR LF.
                    line(pending.substr(0, pending.size() - 2));
                    pending.clear();
                }
            }
        }
    }

    int master_ = -1, slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    // Guards seen_ and checksumAfter_, which the test thread reads while run() writes them; line()
    // also runs under it.
    std::mutex mutex_;
    std::deque<std::string> replies_;
    std::string syncReply_;
    std::string seen_;
    std::vector<unsigned> checksumAfter_;
    bool echo_ = true, inWrite_ = false, inRead_ = false;
    unsigned readCount_ = 0, readDone_ = 0, readBlock_ = 0;
    int badChecksums_ = 0;
    unsigned count_ = 0, received_ = 0, blockBytes_ = 0, blockLines_ = 0, lines_ = 0;
};

std::vector<unsigned char> Data(size_t n) {
    std::vector<unsigned char> data(n);
    for (size_t i = 0; i < n; ++i)
        data[i] = uint8_t(i * 13 + 5);
    return data;
}

} // namespace

TEST(ISPExchange, WriteSendsAChecksumAfterEveryTwentyLinesAndAtTheEnd) {
    ScriptedChip chip;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
    ASSERT_EQ(isp.SetEcho(false), aErrNone);
    EXPECT_FALSE(isp.echo());
    const std::vector<unsigned char> data = Data(1000);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), aErrNone);
    EXPECT_EQ(chip.checksumAfterLine(), (std::vector<unsigned>{20, 23}));
}

TEST(ISPExchange, ResendBudgetCoversTheWholeWrite) {
    struct Case {
        std::deque<std::string> replies;
        aErr result;
    };
    const Case cases[] = {
        {{"RESEND", "RESEND", "OK"}, aErrNone},
        {{"RESEND", "OK", "RESEND", "RESEND"}, aErrTimeout},
        {{"NONSENSE"}, aErrIO},
    };
    for (const Case& c : cases) {
        ScriptedChip chip(c.replies);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
        const std::vector<unsigned char> data = Data(1000);
        EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 1000, data.data()), c.result);
    }
}

TEST(ISPExchange, ReadDecodesLinesAndAsksAgainForABlockWithAWrongChecksum) {
    for (int bad : {0, 2, 3}) {
        SCOPED_TRACE(bad);
        ScriptedChip chip;
        chip.setBadChecksums(bad);
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
        ASSERT_EQ(isp.SetEcho(false), aErrNone);
        std::vector<unsigned char> data(1000, 0);
        const aErr err = isp.Read(0x1000, 1000, data.data());
        // Fewer bad checksums than MAX_READ_RETRY must still give intact data, while reaching it
        // gives aErrTimeout.
        if (bad < NXPSerialClass::MAX_READ_RETRY) {
            ASSERT_EQ(err, aErrNone);
            for (unsigned i = 0; i < data.size(); ++i)
                ASSERT_EQ(data[i], ScriptedChip::MemoryByte(i)) << i;
        } else {
            EXPECT_EQ(err, aErrTimeout);
        }
    }
}

TEST(ISPExchange, RefusedArgumentsSendNothing) {
    ScriptedChip chip;
    NXPSerialClass isp;
    ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
    const unsigned char data[6] = {};
    EXPECT_EQ(isp.CopyToFlash(0x1080, NXPSerialClass::WRITE_ADDRESS, 256), aErrParam);
    EXPECT_EQ(isp.CopyToFlash(0x1000, NXPSerialClass::WRITE_ADDRESS, 300), aErrParam);
    EXPECT_EQ(isp.Prepare(3, 2), aErrParam);
    EXPECT_EQ(isp.Erase(3, 2), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 6, data), aErrParam);
    EXPECT_EQ(isp.Write(NXPSerialClass::WRITE_ADDRESS, 0, data), aErrParam);
    // The pause gives the chip thread time to record any stray byte before bytesSeen is checked.
    usleep(50 * 1000);
    EXPECT_EQ(chip.bytesSeen(), 0u);
}

TEST(ISPExchange, HandshakeFailsUnlessTheChipNamesItself) {
    {
        ScriptedChip chip;
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
        EXPECT_EQ(isp.Sync(), aErrNone);
    }
    {
        ScriptedChip chip({}, "Hello there!!\r\n");
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
        EXPECT_EQ(isp.Sync(), aErrIO);
    }
    {
        // With no reply to '?', Sync must give up within its reply window and return aErrNotReady
        // rather than hang.
        ScriptedChip chip({}, ""); // silent: bounded by the reply window
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(chip.path(), 115200), aErrNone);
        EXPECT_EQ(isp.Sync(), aErrNotReady);
    }
    NXPSerialClass unconnected;
    EXPECT_EQ(unconnected.Connect("/dev/does-not-exist", 115200), aErrNotFound);
    EXPECT_EQ(unconnected.Sync(), aErrConnection);
}

// A peer that sends without pause: every kind of read ends by its deadline instead of
// waiting for a quiet line that never comes.
TEST(ISPExchange, ReadsEndByTheirDeadlineWhileThePeerFloods) {
    const int master = testsupport::OpenPtyMaster();
    ASSERT_GE(master, 0);
    const std::string path = ptsname(master);
    const int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        const std::string chunk(512, 'x');
        while (!stop) {
            pollfd p{master, POLLOUT, 0};
            if (poll(&p, 1, 20) == 1) (void)!write(master, chunk.data(), chunk.size());
        }
    });
    // The whole sequence below must still finish in under ten seconds with this setting.
    setenv("UPDATER_TEST_ISP_BUDGET_PERCENT", "20", 1);
    {
        NXPSerialClass isp;
        ASSERT_EQ(isp.Connect(path.c_str(), 115200), aErrNone);
        size_t received = 99;
        const auto start = std::chrono::steady_clock::now();
        // The flood of 'x' never contains the expected echo, so GetEcho times out and reports that
        // nothing matched.
        EXPECT_EQ(isp.GetEcho("N\r", 2, &received), aErrNotReady);
        EXPECT_EQ(received, 0u);
        char line[16];
        size_t length = 0;
        EXPECT_EQ(isp.Response(line, sizeof line, &length, "Synchronized\r\n", 14), aErrNone);
        EXPECT_STREQ(line, "xxxxxxxxxxxxxx"); // taken, not matched: Sync refuses it
        EXPECT_EQ(isp.Unlock(), aErrNotReady);  // the status line never ends
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
    // Unset before stopping the flood, so later tests run without this setting.
    unsetenv("UPDATER_TEST_ISP_BUDGET_PERCENT");
    stop = true;
    flood.join();
    close(slave);
    close(master);
}
