/*
 * Exercises a link's higher services against a scripted peer module served over loopback TCP. The
 * services are store-slot transfers, factory-data reads and writes, stream-sample decoding and
 * keys, stream callbacks and the cached values they leave, packet logging, and a logger that rests
 * until woken. The script holds the module's state and answers each command. Its extra commands
 * let a test inject packets, read back what the module saw, and replace later replies with error
 * forms. Each fixture test connects a fresh Module and works through its Link, while the free
 * tests call static helpers or the logger directly.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Entity.h"
#include "aLogger.h"
#include "Module.h"
#include "tests/unit/support/PythonPeer.h"

using namespace Vantorix::Quadrelle;

// A scripted module on a loopback TCP port with store slots, factory data and stream
// control. Extra commands let a test drive it: 250 makes the module send the rest of the
// payload as a packet of its own (stream samples), 251 reports what it received, 252 CMD SUB FLAG
// EXTRA... makes later replies to store sub-command SUB (CMD 4: [4, FLAG|SUB, handle, EXTRA...])
// or to the factory close (CMD 94: [94, FLAG, EXTRA...]) take that form instead (FLAG 0xFF: the
// normal form again).
namespace {

// Defines ADDR, the state, send() and handle(address, payload); PythonPeer::startModule serves it.
const char* kPeer = R"(
ADDR = 2
slots = {(1, 0): bytes(range(40))}
handles = {}
writes = []
factory = {3: bytes((i * 7) & 0xFF for i in range(60))}
fpos = {}
fin = {}
last_set = [None]
stream_cmds = [0]
streaming = [0]
override = {}
fcloses = [0]
def send(payload, address=ADDR):
    c.sendall(bytes((address, len(payload))) + payload)
def handle(address, p):
    if address == 0xAD: send(b''); return
    if address == 0xAF or not p: return
    cmd = p[0]
    if cmd == 250: send(p[1:]); return
    if cmd == 251: send(bytes((251, fcloses[0], stream_cmds[0], len(writes))) + bytes(writes[-20:])); return
    if cmd == 252:
        if p[3] == 0xFF: override.pop((p[1], p[2]), None)
        else: override[(p[1], p[2])] = (p[3], bytes(p[4:]))
        return
    if cmd == 4:
        sub = p[1]
        if sub in (1, 2):
            st, sl = p[2], p[3]
            if st == 9: send(bytes((4, 0x80 | sub, st, sl, 3))); return
            v = 100 if sub == 1 else len(slots.get((st, sl), b''))
            send(bytes((4, sub, st, sl)) + v.to_bytes(2, 'big')); return
        if sub in (3, 4):
            st, sl = p[2], p[3]
            h = len(handles) + 1
            handles[h] = [st, sl, 0]
            if sub == 4: slots[(st, sl)] = b''
            send(bytes((4, sub, st, sl, h))); return
        h = p[2]
        if (4, sub) in override:
            if sub == 7: writes.append(len(p) - 3)
            flag, extra = override[(4, sub)]
            send(bytes((4, flag | sub, h)) + extra); return
        if sub == 6:
            st, sl, pos = handles[h]
            data = slots[(st, sl)][pos:pos + 25]; handles[h][2] += len(data)
            send(bytes((4, 6, h)) + data); return
        if sub == 7:
            st, sl, _ = handles[h]
            data = p[3:]; writes.append(len(data)); slots[(st, sl)] += data
            s = sum(data) & 0xFF
            if st == 8: s ^= 1
            send(bytes((4, 7, h, s))); return
        if sub == 8: send(bytes((4, 8, h, 0))); return
        return
    if cmd == 94:
        opt = p[1]; low = opt & 0x0F
        if opt == 32:
            fcloses[0] += 1
            if (94, 32) in override:
                flag, extra = override[(94, 32)]
                send(bytes((94, flag)) + extra); return
            n = int.from_bytes(p[2:4], 'big')
            if last_set[0] is not None:
                if n > 60: send(bytes((94, 0x80, 14))); last_set[0] = None; return
                factory[last_set[0]] = fin.pop(last_set[0], b''); last_set[0] = None
            send(bytes((94, 0))); return
        if opt & 0x10:
            if low == 5: send(bytes((94, 0x80 | low, 7))); return
            if opt & 0x40: fin[low] = b''
            fin[low] += p[2:]; last_set[0] = low
            send(bytes((94, low))); return
        if opt & 0x40: fpos[low] = 0
        data = factory.get(low, b'')[fpos.get(low, 0):fpos.get(low, 0) + 26]
        fpos[low] = fpos.get(low, 0) + len(data)
        send(bytes((94, low)) + data); return
    if cmd == 93:
        stream_cmds[0] += 1
        if p[1] in (0x81, 0x82):
            streaming[0] = 1 if p[1] == 0x81 else 0
            send(bytes((93, 0xC0 | (p[1] & 0x3F), 0))); return
        if p[1] == 0x41: send(bytes((93, 1, 0, streaming[0]))); return
)";

// The script's ADDR; SetUp checks that the connected module reports it.
constexpr uint8_t kModule = 2;

// Payload of a stream sample: command, option, specifier with the stream bit, type, optional
// subindex, 8-byte timestamp, big-endian value and the closing sequence byte.
std::vector<uint8_t> sSample(uint8_t command, uint8_t option, uint8_t index, uint8_t type, uint32_t value,
                             uint8_t subindex = 0, uint64_t timestamp = 0x0102030405060708ull) {
    // 0x40 marks the specifier as a stream sample. The notStream case clears it, and the packet is
    // then refused as a sample.
    std::vector<uint8_t> p = {command, option, uint8_t(0x40 | index), type};
    // Types 5 to 7 carry a subindex byte after the type byte.
    if (type >= 5) p.push_back(subindex);
    for (int i = 7; i >= 0; --i)
        p.push_back(uint8_t(timestamp >> (8 * i)));
    // Types 1 and 5 take one value byte, 2 and 6 take two, and the rest take four. For example,
    // type 6 with subindex 2 gives 4 header + 1 subindex + 8 timestamp + 2 value + 1 sequence = 16
    // payload bytes.
    const int bytes = (type == 1 || type == 5) ? 1 : (type == 2 || type == 6) ? 2 : 4;
    for (int i = bytes - 1; i >= 0; --i)
        p.push_back(uint8_t(value >> (8 * i)));
    // A sequence byte of 0 is a single complete sample; the byte-stream case sets 0x80 here and is
    // refused with aErrSize.
    p.push_back(0);
    return p;
}

aPacket sPacket(const std::vector<uint8_t>& payload, uint8_t address = kModule) {
    aPacket p{};
    p.check = aPACKET_CHECK;
    p.address = address;
    p.dataSize = uint8_t(payload.size());
    // byteCount is two more than the payload size.
    p.byteCount = uint8_t(payload.size() + 2);
    memcpy(p.data, payload.data(), payload.size());
    return p;
}

// Collects what stream callbacks receive on the link's callback thread.
struct Received {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<aPacket> packets;
    std::thread::id thread;

    // Copies each packet under the lock and records the calling thread, so a test can check that
    // callbacks do not run on its own thread.
    Link::streamCallback callback() {
        return [this](const aPacket* packet, void*) -> uint8_t {
            std::lock_guard<std::mutex> guard(lock);
            packets.push_back(*packet);
            thread = std::this_thread::get_id();
            changed.notify_all();
            return 0;
        };
    }
    // Waits up to three seconds for at least n packets; false means they never arrived.
    bool awaitCount(size_t n) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(3), [&] { return packets.size() >= n; });
    }
};

class LinkServices : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test treats port 0 as the peer failing to start.
        int port = peer_.startModule(kPeer);
        ASSERT_NE(port, 0);
        module_ = new Module(0);
        ASSERT_EQ(module_->connectFromSpec(testsupport::LoopbackModuleSpec(port)), aErrNone);
        ASSERT_EQ(module_->getModuleAddress(), kModule);
        link_ = module_->getLink();
    }
    void TearDown() override {
        delete module_;
    }

    // Makes the module send this payload as its own packet.
    void inject(const std::vector<uint8_t>& payload) {
        // Command 250 makes the script send the rest of the payload from its own address, so the
        // link takes it as a packet from the module.
        ASSERT_EQ(link_->sendPacket(kModule, 250, uint8_t(payload.size()), payload.data()), aErrNone);
    }
    // What the module received: stream-control requests and the lengths of store writes.
    struct Report {
        int factoryCloses = -1;
        int streamCommands = -1;
        std::vector<int> writes;
    };
    // Sends command 251 and waits for a reply that starts with 251. The fields stay -1 and writes
    // stays empty if no reply of at least 4 bytes arrives.
    Report report() {
        Report r;
        const uint8_t match = 251;
        EXPECT_EQ(link_->sendPacket(kModule, 251, 0, nullptr), aErrNone);
        // Goes in as the number of match bytes (just the 251) and comes back as the length of the
        // reply.
        uint8_t length = 1;
        uint8_t reply[aPACKET_MAX_DATA];
        if (link_->receivePacket(kModule, &match, &length, reply) != aErrNone || length < 4) return r;
        r.factoryCloses = reply[1];
        r.streamCommands = reply[2];
        // Byte 3 is the script's total count of writes and is skipped; from byte 4 come the
        // lengths of the last 20 writes.
        for (uint8_t i = 4; i < length; ++i)
            r.writes.push_back(reply[i]);
        return r;
    }

    // Later replies to store sub-command `sub` (command 4) or to the factory close (command 94)
    // become [command, flag (| sub), (handle,) extra...]; flag 0xFF restores the normal reply.
    void replyWith(uint8_t command, uint8_t sub, uint8_t flag, const std::vector<uint8_t>& extra) {
        // The override persists in the script until flag 0xFF clears it, so each use must be
        // paired with a restore.
        std::vector<uint8_t> p = {command, sub, flag};
        p.insert(p.end(), extra.begin(), extra.end());
        ASSERT_EQ(link_->sendPacket(kModule, 252, uint8_t(p.size()), p.data()), aErrNone);
    }

    testsupport::PythonPeer peer_;
    Module* module_ = nullptr;
    Link* link_ = nullptr;
};

} // namespace

TEST(StreamSample, DecodesEachTypeAndRefusesWhatIsNotASample) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        aErr result;
        uint32_t value;
        uint8_t subindex;
    };
    std::vector<uint8_t> byteStream = sSample(3, 4, 1, 2, 0x1234);
    // The sequence byte 0x80 makes the packet a first chunk of several, which the call refuses as
    // a single sample.
    byteStream.back() = 0x80; // first chunk of several
    std::vector<uint8_t> tooLong = sSample(3, 4, 1, 1, 0x12);
    // One extra byte before the sequence byte makes the payload one longer than a 1-byte sample
    // allows.
    tooLong.insert(tooLong.end() - 1, 0);
    std::vector<uint8_t> typeZero = sSample(3, 4, 1, 1, 0);
    // Types 0 and 8 fall outside 1 to 7 and come back as aErrUnknown.
    typeZero[3] = 0;
    std::vector<uint8_t> typeEight = sSample(3, 4, 1, 1, 0);
    typeEight[3] = 8;
    std::vector<uint8_t> notStream = sSample(3, 4, 1, 2, 0x1234);
    // Clearing the high bits of the specifier removes the 0x40 stream bit.
    notStream[2] &= 0x1F;
    const Case cases[] = {
        {"byte", sSample(3, 4, 1, 1, 0xAB), aErrNone, 0xAB, 0},
        {"short", sSample(3, 4, 1, 2, 0x1234), aErrNone, 0x1234, 0},
        {"int", sSample(3, 4, 1, 3, 0x89ABCDEF), aErrNone, 0x89ABCDEF, 0},
        {"byte with subindex", sSample(3, 4, 1, 5, 0x7F, 9), aErrNone, 0x7F, 9},
        {"short with subindex", sSample(3, 4, 1, 6, 0xBEEF, 2), aErrNone, 0xBEEF, 2},
        {"int with subindex", sSample(3, 4, 1, 7, 0xCAFEF00D, 31), aErrNone, 0xCAFEF00D, 31},
        {"byte stream", byteStream, aErrSize, 0, 0},
        {"type 0", typeZero, aErrUnknown, 0, 0},
        {"type 8", typeEight, aErrUnknown, 0, 0},
        {"length not of its type", tooLong, aErrPacket, 0, 0},
        {"no stream bit", notStream, aErrPacket, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        aPacket p = sPacket(c.payload);
        uint64_t timestamp = 0;
        uint32_t value = 0xFFFFFFFF;
        // Starts at 0xFF, so the cases without a subindex show that the call writes 0.
        uint8_t subindex = 0xFF;
        ASSERT_EQ(Link::getStreamSample(&p, &timestamp, &value, &subindex), c.result);
        // isStreamSample is true exactly when getStreamSample fully succeeds.
        EXPECT_EQ(Link::isStreamSample(&p), c.result == aErrNone);
        if (c.result != aErrNone) continue;
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(subindex, c.subindex);
        uint32_t high = 0, low = 0;
        // The default timestamp 0x0102030405060708 splits into high 0x01020304 and low 0x05060708.
        Link::getTimestampParts(timestamp, &high, &low);
        EXPECT_EQ(high, 0x01020304u);
        EXPECT_EQ(low, 0x05060708u);
    }
}

TEST(StreamKey, ElementsComeBackOut) {
    const uint64_t key = Link::createStreamKey(0x12, 0x34, 0x56, 0x78, 0x9A);
    const uint8_t expected[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
    // The low 32 bits come out as 0x12345678, so the first element sits in the top byte of the low
    // word and the fifth element lies above bit 31.
    for (int e = 0; e < 5; ++e)
        EXPECT_EQ(Link::getStreamKeyElement(key, e), expected[e]) << e;
    EXPECT_EQ(uint32_t(key), 0x12345678u) << "the module is told the low 32 bits";
}

TEST_F(LinkServices, StoreSlotIsWrittenInChunksOf25AndReadBack) {
    std::vector<uint8_t> data(60);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(200 + i);
    // Opening slot 1/2 for writing empties it in the script, so its size afterwards is exactly the
    // 60 bytes written.
    ASSERT_EQ(link_->loadStoreSlot(kModule, 1, 2, data.data(), data.size()), aErrNone);
    // 60 bytes go out as 25 + 25 + 10.
    EXPECT_EQ(report().writes, (std::vector<int>{25, 25, 10}));

    size_t size = 0, capacity = 0;
    EXPECT_EQ(link_->storeSlotSize(kModule, 1, 2, &size), aErrNone);
    EXPECT_EQ(size, 60u);
    EXPECT_EQ(link_->storeSlotCapacity(kModule, 1, 2, &capacity), aErrNone);
    EXPECT_EQ(capacity, 100u);

    // The buffer has room for 100 bytes, yet the read comes back as the slot's 60.
    std::vector<uint8_t> back(100, 0);
    size_t read = 0;
    ASSERT_EQ(link_->unloadStoreSlot(kModule, 1, 2, back.data(), back.size(), &read), aErrNone);
    ASSERT_EQ(read, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
}

TEST_F(LinkServices, UnloadIntoASmallerBufferCopiesWhatFitsAndReportsOverrun) {
    uint8_t back[30];
    memset(back, 0xEE, sizeof back);
    size_t read = 0;
    // Slot 1/0 holds 40 bytes counting 0 to 39. 28 of them fit, and the other 12 make it an
    // overrun, with read still set to 28.
    EXPECT_EQ(link_->unloadStoreSlot(kModule, 1, 0, back, 28, &read), aErrOverrun);
    EXPECT_EQ(read, 28u);
    for (int i = 0; i < 28; ++i)
        EXPECT_EQ(back[i], i);
    EXPECT_EQ(back[28], 0xEE) << "nothing past the given capacity is written";
}

TEST_F(LinkServices, StoreSlotErrorsComeFromTheReply) {
    size_t value = 77;
    // The script answers size and capacity for store 9 with the error bit set; the error is
    // returned and value is left at 77.
    EXPECT_EQ(link_->storeSlotSize(kModule, 9, 0, &value), aErrNotFound);
    EXPECT_EQ(link_->storeSlotCapacity(kModule, 9, 0, &value), aErrNotFound);
    EXPECT_EQ(value, 77u);
    const uint8_t data[30] = {1, 2, 3};
    // For store 8 the script flips the low bit of its sum byte, so the first 25-byte chunk fails
    // its check.
    EXPECT_EQ(link_->loadStoreSlot(kModule, 8, 0, data, sizeof data), aErrIO) << "sum byte differs";
    // 30 bytes would need two chunks, but only one write reached the module.
    EXPECT_EQ(report().writes.size(), 1u) << "the first bad chunk ends the transfer";
}

TEST_F(LinkServices, FactoryDataRoundTripAndErrorReplies) {
    uint8_t buffer[64];
    size_t count = 0;
    // Factory slot 3 holds 60 bytes, read in chunks of up to 26.
    ASSERT_EQ(link_->getFactoryData(kModule, 3, buffer, sizeof buffer, &count), aErrNone);
    ASSERT_EQ(count, 60u);
    for (size_t i = 0; i < count; ++i)
        ASSERT_EQ(buffer[i], uint8_t(i * 7)) << i;

    std::vector<uint8_t> data(53);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(0xA0 ^ i);
    // The script collects the 53 bytes chunk by chunk and moves them into slot 4 only when a close
    // arrives whose length it accepts.
    ASSERT_EQ(link_->setFactoryData(kModule, 4, data.data(), data.size()), aErrNone);
    ASSERT_EQ(link_->getFactoryData(kModule, 4, buffer, sizeof buffer, &count), aErrNone);
    ASSERT_EQ(count, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer));

    EXPECT_EQ(link_->setFactoryData(kModule, 5, data.data(), data.size()), aErrMode) << "refused chunk";
    std::vector<uint8_t> tooMuch(70, 1);
    // The chunks are taken, but the script refuses the close because it reports more than 60
    // bytes.
    EXPECT_EQ(link_->setFactoryData(kModule, 4, tooMuch.data(), tooMuch.size()), aErrSize) << "refused close";
    // 40 bytes of room are too few for slot 3's 60.
    EXPECT_EQ(link_->getFactoryData(kModule, 3, buffer, 40, &count), aErrOverrun);
}

// A reply with the error bit is a failure whatever its length and whatever code it carries.
TEST_F(LinkServices, ErrorBitInAStoreOrFactoryReplyOfAnyLengthIsAFailure) {
    struct Case {
        const char* what;
        uint8_t command, sub;
        std::vector<uint8_t> extra; // after [command, 0x80 | sub, handle] or [command, 0x80]
        aErr expected;
    };
    // If the byte after the header is missing or 0, the result is aErrUnknown. Otherwise that byte
    // is returned as the error, and any bytes after it are ignored.
    const Case cases[] = {
        {"store write, 3 bytes", 4, 7, {}, aErrUnknown},
        {"store write, 4 bytes", 4, 7, {uint8_t(aErrNotFound)}, aErrNotFound},
        {"store write, 4 bytes, code 0", 4, 7, {0}, aErrUnknown},
        {"store write, 5 bytes", 4, 7, {uint8_t(aErrBusy), 0}, aErrBusy},
        {"store close, 3 bytes", 4, 8, {}, aErrUnknown},
        {"store close, 4 bytes, code 0", 4, 8, {0}, aErrUnknown},
        {"store close, 5 bytes", 4, 8, {uint8_t(aErrMedia), 1}, aErrMedia},
        {"factory close, 2 bytes", 94, 32, {}, aErrUnknown},
        {"factory close, 3 bytes", 94, 32, {uint8_t(aErrSize)}, aErrSize},
        {"factory close, 4 bytes", 94, 32, {uint8_t(aErrSize), 0}, aErrSize},
    };
    const std::vector<uint8_t> data(30, 0x11);
    for (const Case& c : cases) {
        replyWith(c.command, c.sub, 0x80, c.extra);
        // For the close cases the 30-byte write succeeds; only the close reply carries the error
        // bit.
        if (c.command == 4)
            EXPECT_EQ(link_->loadStoreSlot(kModule, 1, 3, data.data(), data.size()), c.expected) << c.what;
        else
            EXPECT_EQ(link_->setFactoryData(kModule, 4, data.data(), data.size()), c.expected) << c.what;
        // Restores the normal reply so the next case starts clean.
        replyWith(c.command, c.sub, 0xFF, {});
    }
    // Without the error bit a close reply of the documented length still succeeds.
    EXPECT_EQ(link_->setFactoryData(kModule, 4, data.data(), data.size()), aErrNone);
}

// Data that fits the buffer exactly is returned, and the read session is closed on every path.
TEST_F(LinkServices, FactoryDataThatFitsExactlyIsReturnedAndEveryReadIsClosed) {
    uint8_t buffer[64];
    memset(buffer, 0xEE, sizeof buffer);
    size_t count = 0;
    // 60 bytes of room for 60 bytes of data: no overrun, and byte 60 of the buffer stays
    // untouched.
    ASSERT_EQ(link_->getFactoryData(kModule, 3, buffer, 60, &count), aErrNone);
    EXPECT_EQ(count, 60u);
    EXPECT_EQ(buffer[59], uint8_t(59 * 7));
    EXPECT_EQ(buffer[60], 0xEE);
    EXPECT_EQ(report().factoryCloses, 1);

    count = 99;
    // Unlike unloadStoreSlot, a refused factory read leaves count as it was.
    EXPECT_EQ(link_->getFactoryData(kModule, 3, buffer, 59, &count), aErrOverrun);
    EXPECT_EQ(count, 99u);
    EXPECT_EQ(report().factoryCloses, 2) << "a refused read still ends the session";
}

TEST_F(LinkServices, StreamValueIsFreshOnceThenStale) {
    Received got;
    // Registering with true also starts streaming on the module, which isLinkStreaming then
    // reports.
    ASSERT_EQ(link_->registerStreamCallback(kModule, 3, 4, 1, true, got.callback(), nullptr), aErrNone);
    uint8_t streaming = 0;
    EXPECT_EQ(link_->isLinkStreaming(kModule, &streaming), aErrNone);
    EXPECT_EQ(streaming, 1);
    uint32_t value = 0;
    // Registration alone leaves no cached value.
    EXPECT_EQ(link_->getStreamValue(kModule, 3, 4, 1, 0, &value), aErrNotFound);

    inject(sSample(3, 4, 1, 2, 0x1234));
    ASSERT_TRUE(got.awaitCount(1));
    EXPECT_NE(got.thread, std::this_thread::get_id());
    EXPECT_EQ(link_->getStreamValue(kModule, 3, 4, 1, 0, &value), aErrNone);
    EXPECT_EQ(value, 0x1234u);
    value = 0;
    // A second read of the same sample returns stale but still writes the cached value.
    EXPECT_EQ(link_->getStreamValue(kModule, 3, 4, 1, 0, &value), aErrStreamStale);
    EXPECT_EQ(value, 0x1234u);

    // An entity's get answers from the cache without asking the module.
    EntityClass entity;
    entity.init(module_, 3, 1);
    uint16_t word = 0;
    // The link already read the first sample once, so the entity's read is stale too; both reads
    // go through the same cache.
    EXPECT_EQ(entity.getUEI16(4, &word), aErrStreamStale);
    EXPECT_EQ(word, 0x1234);
    inject(sSample(3, 4, 1, 2, 0x5678));
    ASSERT_TRUE(got.awaitCount(2));
    EXPECT_EQ(entity.getUEI16(4, &word), aErrNone);
    EXPECT_EQ(word, 0x5678);

    // Stream packets never reach the inbound queue; other packets still do.
    const std::vector<uint8_t> plain = {3, 4, 1, 0x42};
    // Byte 2 here is 1, without the 0x40 stream bit, so this is an ordinary packet and goes to the
    // inbound queue.
    inject(plain);
    uint8_t length = uint8_t(plain.size());
    uint8_t reply[aPACKET_MAX_DATA];
    // The whole payload is the match, so length goes in as 4.
    ASSERT_EQ(link_->receivePacket(kModule, plain.data(), &length, reply), aErrNone);
    aPacket* left = aLink_GetPacket(link_->getLinkId());
    // The queue is empty once the plain packet is taken, which shows the injected samples never
    // entered it.
    EXPECT_EQ(left, nullptr);
    aPacket_Destroy(&left);

    // Registering with false and no callback drops the cached value and stops streaming on the
    // module.
    ASSERT_EQ(link_->registerStreamCallback(kModule, 3, 4, 1, false, nullptr, nullptr), aErrNone);
    EXPECT_EQ(link_->getStreamValue(kModule, 3, 4, 1, 0, &value), aErrNotFound);
    EXPECT_EQ(link_->isLinkStreaming(kModule, &streaming), aErrNone);
    EXPECT_EQ(streaming, 0);
}

TEST_F(LinkServices, WildcardOptionCallbackSeesEveryOptionOfItsEntity) {
    Received got;
    EntityClass entity;
    entity.init(module_, 3, 1);
    ASSERT_EQ(entity.registerOptionCallback(Link::STREAM_ANY, true, got.callback(), nullptr), aErrNone);
    // Index 2 differs from the entity's index 1, so the callback must not see this sample; the
    // three awaited below are options 4, 7 and 9.
    inject(sSample(3, 4, 2, 2, 0x1111)); // another index: not this entity
    inject(sSample(3, 4, 1, 2, 0x0404));
    inject(sSample(3, 7, 1, 1, 0x07));
    inject(sSample(3, 9, 1, 6, 0x0909, 5));
    ASSERT_TRUE(got.awaitCount(3));
    {
        std::lock_guard<std::mutex> guard(got.lock);
        ASSERT_EQ(got.packets.size(), 3u);
        EXPECT_EQ(got.packets[0].data[1], 4);
        EXPECT_EQ(got.packets[1].data[1], 7);
        EXPECT_EQ(got.packets[2].data[1], 9);
    }
    // Each sample left a cached value under its exact key.
    Link::StreamStatusEntry entries[4];
    size_t count = 0;
    ASSERT_EQ(entity.getStreamStatus(entries, 4, &count), aErrNone);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(entries[0].key, Link::createStreamKey(kModule, 3, 4, 1, 0));
    EXPECT_EQ(entries[0].value, 0x0404u);
    EXPECT_EQ(entries[2].key, Link::createStreamKey(kModule, 3, 9, 1, 5));
    EXPECT_EQ(entries[2].value, 0x0909u);
    // With room for only two of the three entries the call fails with aErrSize, and count comes
    // back as 2.
    EXPECT_EQ(entity.getStreamStatus(entries, 2, &count), aErrSize);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(entity.getStreamStatus(nullptr, 2, &count), aErrParam);
    uint32_t value = 0;
    // The wildcard registration still caches per option, so option 7 can be read by its exact key.
    EXPECT_EQ(link_->getStreamValue(kModule, 3, 7, 1, 0, &value), aErrNone);
    EXPECT_EQ(value, 7u);
}

TEST_F(LinkServices, RegistrationForABadAddressIsRefusedAndSendsNothing) {
    // None of these is the connected module's address 2.
    for (uint8_t address : {uint8_t(0xFF), uint8_t(3), uint8_t(0)}) {
        SCOPED_TRACE(int(address));
        EXPECT_EQ(link_->registerStreamCallback(address, 3, 4, 1, true, nullptr, nullptr), aErrParam);
        EXPECT_EQ(link_->enableStream(address, 3, 4, 1, true), aErrParam);
    }
    // The stream-control count is 0, so no refused call reached the module.
    EXPECT_EQ(report().streamCommands, 0);
    // No refused call left an active key behind.
    EXPECT_TRUE(link_->filterActiveStreamKeys(0xFF, 0xFF, 0xFF, 0xFF, 0xFF).empty());
}

TEST_F(LinkServices, PacketLogFileGetsStartAndPacketLines) {
    char path[] = "/tmp/linkstreams_log_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(module_->enablePacketLog(path), aErrNone);
    size_t size = 0;
    ASSERT_EQ(link_->storeSlotSize(kModule, 1, 0, &size), aErrNone);

    // storeSlotSize(1, 0) sends address 0x2, length 0x4 and payload 4, 2, 1, 0: six bytes in all.
    const std::string request = "6 > 0x2 0x4 0x4 0x2 0x1 0x0 \r\n";
    // The reply echoes the request with sub-command 2 and adds the big-endian size 0x0028, which
    // is slot 1/0's 40 bytes.
    const std::string reply = "8 < 0x2 0x6 0x4 0x2 0x1 0x0 0x0 0x28 \r\n";
    std::string text;
    for (int i = 0; i < 300; ++i) { // the logger writes on its own thread
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        text = s.str();
        if (text.find(reply) != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(module_->disablePacketLog(), aErrNone);
    // rfind from position 0 checks that the file begins with the start line, including its NUL
    // byte.
    EXPECT_EQ(text.rfind(std::string("6 < START") + '\0' + "\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(request), std::string::npos) << text;
    EXPECT_NE(text.find(reply), std::string::npos) << text;
    unlink(path);

    // A Link that was never connected refuses to log with aErrConfiguration.
    Link unconnected("spare");
    EXPECT_EQ(unconnected.enablePacketLog(path), aErrConfiguration);
}

namespace {
std::atomic<int> sLoggerCalls{0};
// Counts each time the logger looks for work, and answers that there is nothing to log.
aErr sNothingToLog(aFile*, uint32_t) {
    ++sLoggerCalls;
    return aErrNotFound;
}
bool sAwaitCalls(int n) {
    // Polls every 10 ms for up to 3 seconds.
    for (int i = 0; i < 300 && sLoggerCalls < n; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sLoggerCalls >= n;
}
} // namespace

TEST(Logger, RestingUntilWokenLooksAgainOnlyWhenWoken) {
    char path[] = "/tmp/linkstreams_logger_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    sLoggerCalls = 0;
    // sNothingToLog is the logger's source of work.
    aLogger* logger = aLogger_Create(1, sNothingToLog, path);
    ASSERT_NE(logger, nullptr);
    ASSERT_EQ(aLogger_RestUntilWoken(logger), aErrNone);
    ASSERT_EQ(aLogger_Enable(logger), aErrNone);
    ASSERT_TRUE(sAwaitCalls(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a timed rest would look again here
    EXPECT_EQ(sLoggerCalls, 1);
    // Only a wake makes the resting logger look again.
    ASSERT_EQ(aLogger_Wake(logger), aErrNone);
    EXPECT_TRUE(sAwaitCalls(2));
    EXPECT_EQ(aLogger_Destroy(&logger), aErrNone);
    unlink(path);
}
