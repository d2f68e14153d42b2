// The serial download protocol's framing and the loader's decisions, through a scripted
// transport; the serial transport on a pseudo-terminal; the HID reply rules without a device.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "recovery/HID_SDPLoader.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "tests/unit/support/Descriptors.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Records every frame and hands out scripted replies, one per readData call.
class ScriptedTransport : public SDPLoader_Interface {
  public:
    // sent is owned by the test and outlives the transport, which the loader owns once setLoader
    // accepts it. opens is what init() returns.
    ScriptedTransport(std::vector<Bytes>* sent, std::deque<Bytes> replies, bool opens = true)
        : sent_(sent), replies_(std::move(replies)), opens_(opens) {}
    bool init() override { return opens_; }
    long writeData(const Bytes& frame) override {
        sent_->push_back(frame);
        return long(frame.size());
    }
    // The timeout is ignored. Each call returns the next scripted reply appended to reply, and 0
    // once the script runs out.
    long readData(Bytes& reply, unsigned int) override {
        if (replies_.empty()) return 0;
        Bytes next = replies_.front();
        replies_.pop_front();
        reply.insert(reply.end(), next.begin(), next.end());
        return long(next.size());
    }
    // Replies are parsed by the serial rules, so the script uses the 8-byte serial format from
    // reply().
    bool getDataFromBuffer(const Bytes& reply, unsigned int offset, unsigned int& value) override {
        return Serial_SDPLoader::valueFromReply(reply, offset, value);
    }

  private:
    std::vector<Bytes>* sent_;
    std::deque<Bytes> replies_;
    bool opens_;
};

// Four fixed leading bytes, then the value little-endian; Serial_SDPLoader::valueFromReply needs
// all eight.
Bytes reply(uint32_t value) {
    return {0x56,
            0x78,
            0x78,
            0x56,
            uint8_t(value),
            uint8_t(value >> 8),
            uint8_t(value >> 16),
            uint8_t(value >> 24)};
}

// An empty reply: readData returns 0, which is what the loader treats as silence.
const Bytes kNothing;

} // namespace

TEST(SDPFrames, CommandFramesAreSeventeenBytesBigEndianAfterTheReportID) {
    Bytes frame;
    SDPLoader::_createWriteFilePacket(frame, 0x20000000, 2500);
    // 17 bytes: report ID 1, the command byte twice, the big-endian address, then the big-endian
    // count at bytes 8–11 (2500 = 00 00 09 C4).
    EXPECT_EQ(frame, (Bytes{1, 0x04, 0x04, 0x20, 0, 0, 0, 0x20, 0, 0, 0x09, 0xC4, 0, 0, 0, 0, 0}));
    SDPLoader::_createJumpPacket(frame, 0x20000400);
    EXPECT_EQ(frame, (Bytes{1, 0x0B, 0x0B, 0x20, 0, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    SDPLoader::_createStatusPacket(frame);
    EXPECT_EQ(frame, (Bytes{1, 0x05, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    SDPLoader::_create4ByteReadRegisterPacket(frame, 0x401F4410);
    EXPECT_EQ(frame, (Bytes{1, 0x01, 0x01, 0x40, 0x1F, 0x44, 0x10, 0x20, 0, 0, 0, 4, 0, 0, 0, 0, 0}));
}

TEST(SDPLoaderTest, LoaderGoesOutInChunksOf1024AfterTheStatusCheck) {
    std::vector<Bytes> sent;
    Bytes image(2500);
    // 2500 bytes split as 1024 + 1024 + 452, and each data frame carries a REPORT_DATA prefix,
    // giving 1025, 1025 and 453. Frames go out as status, write command, then three chunks; an
    // empty read comes before each chunk.
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = uint8_t(i * 7);
    SDPLoader loader;
    // status reply, three empty early-error checks, then the completion word
    ASSERT_TRUE(
        loader.setLoader(new ScriptedTransport(&sent, {reply(SDPLoader::STATUS_ACK), kNothing, kNothing,
                                                       kNothing, reply(SDPLoader::WRITE_COMPLETE)})));
    ASSERT_EQ(loader.init(), SDPLoader::SDP_OK);
    EXPECT_EQ(loader.writeLoader(image, 0x20000000), SDPLoader::SDP_OK);

    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0][1], 0x05);
    EXPECT_EQ(sent[1][1], 0x04);
    Bytes carried;
    for (size_t i = 2; i < 5; ++i) {
        EXPECT_EQ(sent[i][0], SDPLoader::REPORT_DATA);
        carried.insert(carried.end(), sent[i].begin() + 1, sent[i].end());
    }
    EXPECT_EQ(sent[2].size(), 1025u);
    EXPECT_EQ(sent[3].size(), 1025u);
    EXPECT_EQ(sent[4].size(), 453u);
    EXPECT_EQ(carried, image);
}

TEST(SDPLoaderTest, EachWayATransferFailsHasItsCode) {
    struct Case {
        const char* what;
        std::deque<Bytes> replies;
        uint8_t code;
        size_t framesSent;
    };
    const Case cases[] = {
        {"silent ROM: five status attempts", {}, SDPLoader::SDP_NO_ACK, 5},
        {"status reply without value", {Bytes{0x56, 0x78, 0x78, 0x56}}, SDPLoader::SDP_NO_ACK, 5},
        {"ROM speaks during the transfer",
         {reply(SDPLoader::STATUS_ACK), kNothing, reply(0x12345678)},
         SDPLoader::SDP_EARLY_REPLY,
         3},
        {"no completion word",
         {reply(SDPLoader::STATUS_ACK), kNothing, kNothing, reply(0x12345678)},
         SDPLoader::SDP_NOT_COMPLETE,
         4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Bytes> sent;
        SDPLoader loader;
        loader.setLoader(new ScriptedTransport(&sent, c.replies));
        EXPECT_EQ(loader.writeLoader(Bytes(2000, 0xAA), 0x20000000), c.code);
        EXPECT_EQ(sent.size(), c.framesSent);
    }
}

TEST(SDPLoaderTest, TransportOwnershipAndInit) {
    std::vector<Bytes> sent;
    SDPLoader empty;
    EXPECT_EQ(empty.init(), SDPLoader::SDP_NO_TRANSPORT);
    EXPECT_FALSE(empty.setLoader(nullptr));

    SDPLoader loader;
    // The transport that is accepted belongs to the loader. A refused one stays with the caller,
    // which deletes it, and init still uses the first transport, which fails to open.
    EXPECT_TRUE(loader.setLoader(new ScriptedTransport(&sent, {}, false)));
    ScriptedTransport* second = new ScriptedTransport(&sent, {}, true);
    EXPECT_FALSE(loader.setLoader(second)); // the first one stays
    delete second;
    EXPECT_EQ(loader.init(), SDPLoader::SDP_OPEN_FAILED);
}

TEST(SDPLoaderTest, FingerprintReadsBothFuseWords) {
    std::vector<Bytes> sent;
    SDPLoader loader;
    loader.setLoader(
        new ScriptedTransport(&sent, {reply(SDPLoader::STATUS_ACK), reply(0xC0FFEE01), reply(0x0BADF00D)}));
    uint64_t fingerprint = 0;
    EXPECT_EQ(loader.getFingerprint(fingerprint), SDPLoader::SDP_OK);
    // The first read (register address low byte 0x10) gives the low word and the second (0x20) the
    // high word.
    EXPECT_EQ(fingerprint, 0x0BADF00DC0FFEE01ull);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1][6], 0x10);
    EXPECT_EQ(sent[2][6], 0x20);

    SDPLoader half;
    half.setLoader(new ScriptedTransport(&sent, {reply(SDPLoader::STATUS_ACK), reply(1)}));
    fingerprint = 0;
    // The second register read gets no reply, so the half-read fingerprint is refused.
    EXPECT_EQ(half.getFingerprint(fingerprint), SDPLoader::SDP_NO_VALUE);
}

TEST(SDPReplies, HIDValueComesOnlyFromACompleteReplyOfSeventyBytes) {
    // 70 bytes is a 5-byte report 3 followed by a 65-byte report 4. The value is read from bytes
    // 6–9 (0x88888888 equals WRITE_COMPLETE here), and any other total size, or an offset of 16,
    // gives no value.
    Bytes complete(70, 0);
    complete[0] = 3;
    complete[5] = 4;
    for (int i = 6; i < 10; ++i)
        complete[size_t(i)] = 0x88;
    unsigned int value = 0;
    EXPECT_TRUE(HID_SDPLoader::valueFromReply(complete, 0, value));
    EXPECT_EQ(value, SDPLoader::WRITE_COMPLETE);
    for (size_t size : {5u, 65u, 69u, 71u, 140u}) {
        Bytes other(complete);
        other.resize(size);
        value = 0;
        EXPECT_FALSE(HID_SDPLoader::valueFromReply(other, 0, value)) << size;
    }
    EXPECT_FALSE(HID_SDPLoader::valueFromReply(complete, 16, value));

    const uint8_t security[65] = {3, 0x56, 0x78, 0x78, 0x56};
    const uint8_t status[65] = {4, 0xF0, 0xF0, 0xF0, 0xF0};
    // Report 3 is 5 bytes and report 4 fills the buffer, 65 bytes; a zero-length buffer gives 0.
    EXPECT_EQ(HID_SDPLoader::reportLength(security, 65), 5u);
    EXPECT_EQ(HID_SDPLoader::reportLength(status, 65), 65u);
    EXPECT_EQ(HID_SDPLoader::reportLength(status, 0), 0u);
}

TEST(SDPReplies, SerialValueNeedsTheSecurityWordAndTheValue) {
    unsigned int value = 0;
    EXPECT_TRUE(Serial_SDPLoader::valueFromReply(reply(0x01020304), 0, value));
    EXPECT_EQ(value, 0x01020304u);
    Bytes shortReply = reply(0x01020304);
    shortReply.pop_back();
    EXPECT_FALSE(Serial_SDPLoader::valueFromReply(shortReply, 0, value));
    // 100 zero bytes at offset 16 lack the leading four bytes, so no value is taken even though
    // there is room.
    EXPECT_FALSE(Serial_SDPLoader::valueFromReply(Bytes(100, 0), 16, value));
}

TEST(SDPSerialTransport, FramesGoOutWithoutReportIDsAndAMissingPortFailsToOpen) {
    Serial_SDPLoader missing("/dev/does-not-exist");
    EXPECT_FALSE(missing.init());
    Serial_SDPLoader notATerminal("/dev/null");
    EXPECT_FALSE(notATerminal.init());

    int master = testsupport::OpenPtyMaster();
    ASSERT_GE(master, 0);
    std::string path = ptsname(master);
    {
        Serial_SDPLoader port(path.c_str());
        // Overwriting the caller's string before init() shows the port kept its own copy of the
        // path.
        path.assign(path.size(), 'x'); // the loader keeps its own copy of the path
        ASSERT_TRUE(port.init());
        Bytes frame;
        SDPLoader::_createWriteFilePacket(frame, 0x20000000, 2500);
        // 16 rather than 17: the report ID is dropped on the serial line.
        EXPECT_EQ(port.writeData(frame), 16);

        Bytes got(64);
        pollfd p{master, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 1000), 1);
        ssize_t n = read(master, got.data(), got.size());
        ASSERT_EQ(n, 16);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 16), Bytes(frame.begin() + 1, frame.end()));

        const Bytes answer = reply(SDPLoader::WRITE_COMPLETE);
        ASSERT_EQ(write(master, answer.data(), answer.size()), ssize_t(answer.size()));
        Bytes received;
        EXPECT_EQ(port.readData(received, 200), 8);
        EXPECT_EQ(received, answer);
        received.clear();
        // With no data pending and a zero timeout, readData returns at once with 0.
        EXPECT_EQ(port.readData(received, 0), 0); // nothing pending: returns at once
    }
    close(master);
}
