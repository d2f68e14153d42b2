/*
 * Tests the packet record: how it is created and copied, how it is assembled one wire byte at a
 * time (address byte, length byte, then payload), its payload accessors, and the helpers that read
 * UEI fields from the payload. On the wire a packet is its address, its length and then up to 28
 * payload bytes, so byteCount is dataSize + 2. PacketHolder owns each packet under test, and sFeed
 * records how the packet reacts to each byte.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "aPacket.h"
#include "aUEI.h"

namespace {

// The destructor calls Destroy only for a non-null pointer, so a holder given a failed create's
// nullptr is harmless. Destroy also nulls p.
struct PacketHolder {
    aPacket* p;
    explicit PacketHolder(aPacket* packet) : p(packet) {}
    ~PacketHolder() {
        if (p) aPacket_Destroy(&p);
    }
};

// Feeds bytes one at a time; returns the result of each byte and whether the packet
// was complete after it.
struct Fed {
    std::vector<aErr> results;
    std::vector<bool> complete;
};
// results[i] and complete[i] both describe byte i: its AddByte result and whether the packet was
// complete after it.
Fed sFeed(aPacket* packet, std::vector<uint8_t> bytes) {
    Fed fed;
    for (uint8_t b : bytes) {
        fed.results.push_back(aPacket_AddByte(packet, b));
        fed.complete.push_back(aPacket_IsComplete(packet));
    }
    return fed;
}

} // namespace

TEST(Packet, CreateWithDataAcceptsUpTo28BytesAndNeedsData) {
    uint8_t data[29] = {1, 2, 3};
    // byteCount is 30: the 28 payload bytes plus the address and length bytes.
    PacketHolder full(aPacket_CreateWithData(0x04, 28, data));
    ASSERT_NE(full.p, nullptr);
    EXPECT_EQ(full.p->byteCount, 30);
    EXPECT_EQ(full.p->dataSize, 28);
    EXPECT_EQ(full.p->data[2], 3);
    EXPECT_TRUE(aPacket_IsComplete(full.p));

    // 29 bytes is one more than the maximum. A null data pointer with size 0 is refused, but size
    // 0 with real data is accepted (see the empty packets further down).
    EXPECT_EQ(aPacket_CreateWithData(0x04, 29, data), nullptr);
    EXPECT_EQ(aPacket_CreateWithData(0x04, 0, nullptr), nullptr);

    // Link-control packets use odd addresses, so the address is not checked.
    PacketHolder control(aPacket_CreateWithData(0xAF, 1, data));
    ASSERT_NE(control.p, nullptr);
    EXPECT_EQ(control.p->address, 0xAF);
}

TEST(Packet, NewPacketIsZeroedAndCopyIsIndependent) {
    PacketHolder p(aPacket_Create());
    ASSERT_NE(p.p, nullptr);
    EXPECT_EQ(p.p->check, aPACKET_CHECK);
    EXPECT_EQ(p.p->address, 0);
    EXPECT_EQ(p.p->byteCount, 0);
    for (uint8_t b : p.p->data) EXPECT_EQ(b, 0);

    uint8_t data[3] = {7, 8, 9};
    PacketHolder original(aPacket_CreateWithData(0x06, 3, data));
    PacketHolder copy(aPacket_Copy(original.p));
    ASSERT_NE(copy.p, nullptr);
    // The copy keeps 7 after the original changes, so Copy duplicated the payload bytes.
    original.p->data[0] = 0x55;
    EXPECT_EQ(copy.p->data[0], 7);
    EXPECT_EQ(copy.p->address, 6);
    EXPECT_EQ(copy.p->byteCount, 5);

    // A zero-filled record lacks the aPACKET_CHECK marker, so Copy returns nullptr.
    aPacket forged{};
    EXPECT_EQ(aPacket_Copy(&forged), nullptr) << "a record without the marker is not a packet";
    EXPECT_EQ(aPacket_Copy(nullptr), nullptr);
}

TEST(Packet, AccessorsNeedEnoughPayload) {
    // Cmd is the first payload byte. Option and index drop the high bits of the second and third
    // bytes: 0xC5 gives 0x05 and 0xE3 gives 0x03.
    uint8_t data[3] = {0x12, 0xC5, 0xE3};
    PacketHolder p(aPacket_CreateWithData(0x02, 3, data));
    uint8_t v = 0;
    EXPECT_EQ(aPacket_GetCmd(p.p, &v), aErrNone);
    EXPECT_EQ(v, 0x12);
    EXPECT_EQ(aPacket_GetOption(p.p, &v), aErrNone);
    EXPECT_EQ(v, 0x05);
    EXPECT_EQ(aPacket_GetIndex(p.p, &v), aErrNone);
    EXPECT_EQ(v, 0x03);
    EXPECT_EQ(aPacket_GetCmd(p.p, nullptr), aErrParam);

    // Option needs two payload bytes and index needs three. With too few, or with a null packet,
    // the accessors return aErrPacket. A null output pointer gives aErrParam.
    PacketHolder two(aPacket_CreateWithData(0x02, 2, data));
    EXPECT_EQ(aPacket_GetOption(two.p, &v), aErrNone);
    EXPECT_EQ(aPacket_GetIndex(two.p, &v), aErrPacket);
    PacketHolder empty(aPacket_CreateWithData(0x02, 0, data));
    EXPECT_EQ(aPacket_GetCmd(empty.p, &v), aErrPacket);
    EXPECT_EQ(aPacket_GetCmd(nullptr, &v), aErrPacket);
}

TEST(Packet, ResetClearsEverythingButTheMarker) {
    uint8_t data[28];
    for (int i = 0; i < 28; ++i) data[i] = static_cast<uint8_t>(i + 1);
    PacketHolder p(aPacket_CreateWithData(0x02, 28, data));
    EXPECT_EQ(aPacket_Reset(p.p), aErrNone);
    EXPECT_EQ(p.p->check, aPACKET_CHECK);
    EXPECT_EQ(p.p->address, 0);
    EXPECT_EQ(p.p->dataSize, 0);
    EXPECT_EQ(p.p->byteCount, 0);
    for (uint8_t b : p.p->data) EXPECT_EQ(b, 0);
    EXPECT_EQ(aPacket_Reset(nullptr), aErrParam);
}

TEST(Packet, DestroyNullsThePointerAndRefusesNull) {
    aPacket* p = aPacket_Create();
    EXPECT_EQ(aPacket_Destroy(&p), aErrNone);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(aPacket_Destroy(&p), aErrParam);
    EXPECT_EQ(aPacket_Destroy(nullptr), aErrParam);
}

// Trace for 02 03 AA BB CC: 0x02 is the address, 0x03 the length, and the packet is complete only
// after the third payload byte, the fifth byte fed.
TEST(PacketAssembly, CompletesExactlyAfterTheLastPayloadByte) {
    PacketHolder p(aPacket_Create());
    Fed fed = sFeed(p.p, {0x02, 0x03, 0xAA, 0xBB, 0xCC});
    EXPECT_EQ(fed.results, std::vector<aErr>(5, aErrNone));
    EXPECT_EQ(fed.complete, (std::vector<bool>{false, false, false, false, true}));
    EXPECT_EQ(p.p->byteCount, 5);
    EXPECT_EQ(p.p->address, 2);
    EXPECT_EQ(p.p->data[0], 0xAA);
    EXPECT_EQ(p.p->data[2], 0xCC);
}

// With length 0 nothing more is expected, so the packet is complete right after the length byte.
TEST(PacketAssembly, EmptyPayloadIsCompleteAfterTheLengthByte) {
    PacketHolder p(aPacket_Create());
    Fed fed = sFeed(p.p, {0x04, 0x00});
    EXPECT_EQ(fed.results, std::vector<aErr>(2, aErrNone));
    EXPECT_EQ(fed.complete, (std::vector<bool>{false, true}));
    EXPECT_EQ(p.p->address, 4);
    // A finished packet takes no further byte until it is reset.
    EXPECT_NE(aPacket_AddByte(p.p, 0x05), aErrNone);
}

// An address byte must be even and nonzero, which rules out 0x00, 0x05 and 0xAD. A length byte
// above 28 is refused. In each case the last byte fed is checked, and the packet must still be
// incomplete.
TEST(PacketAssembly, RefusesBytesThatCannotStartOrContinueAPacket) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        aErr last;
    } cases[] = {
        {"address 0", {0x00}, aErrPacket},
        {"odd address", {0x05}, aErrPacket},
        {"link-control byte as address", {0xAD}, aErrPacket},
        {"length 29", {0x02, 0x1D}, aErrPacket},
        {"length 28 is fine", {0x02, 0x1C}, aErrNone},
    };
    for (const Case& c : cases) {
        PacketHolder p(aPacket_Create());
        Fed fed = sFeed(p.p, c.bytes);
        EXPECT_EQ(fed.results.back(), c.last) << c.what;
        EXPECT_FALSE(fed.complete.back()) << c.what;
    }
    EXPECT_EQ(aPacket_AddByte(nullptr, 2), aErrParam);
}

TEST(PacketAssembly, BytesPastACompletePacketAreRefused) {
    PacketHolder p(aPacket_Create());
    Fed fed = sFeed(p.p, {0x02, 0x01, 0x11, 0x22});
    EXPECT_TRUE(fed.complete[2]);
    EXPECT_EQ(fed.results[3], aErrPacket);

    // A never-reset packet cannot be pushed past its 30 wire bytes either.
    PacketHolder q(aPacket_Create());
    // 02 1C announces 28 payload bytes, 30 wire bytes in all. Resizing to 31 adds one extra byte:
    // it completes at index 29, and the extra byte gets aErrOverrun.
    std::vector<uint8_t> bytes = {0x02, 0x1C};
    bytes.resize(31, 0x33);
    Fed full = sFeed(q.p, bytes);
    EXPECT_TRUE(full.complete[29]);
    EXPECT_EQ(full.results[30], aErrOverrun);
}

// Values are big-endian: the first byte is the most significant. RetrieveShort reads only the
// first two bytes, so FF FF FF FE gives -1 as a short and -2 as an int. ModifyIntBuffer converts
// the ints in place from wire order to host order, so bytes 00 00 01 02 become 0x0102.
TEST(PayloadBytes, BigEndianIntsAndShorts) {
    const uint8_t in[4] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(aUEI_RetrieveInt(in), 0x12345678);
    const uint8_t neg[4] = {0xFF, 0xFF, 0xFF, 0xFE};
    EXPECT_EQ(aUEI_RetrieveInt(neg), -2);
    EXPECT_EQ(aUEI_RetrieveShort(neg), -1);
    EXPECT_EQ(aUEI_RetrieveShort(in), 0x1234);

    uint8_t out[4] = {};
    aUEI_StoreShort(out, 0x1234);
    EXPECT_EQ(out[0], 0x12);
    EXPECT_EQ(out[1], 0x34);
    aUEI_StoreInt(out, static_cast<int32_t>(0x89ABCDEF));
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(aUEI_RetrieveInt(out), static_cast<int32_t>(0x89ABCDEF));

    const uint8_t wire[8] = {0x00, 0x00, 0x01, 0x02, 0x80, 0x00, 0x00, 0x01};
    int32_t values[2];
    memcpy(values, wire, sizeof(values));
    aUEI_ModifyIntBuffer(values, 2);
    EXPECT_EQ(values[0], 0x0102);
    EXPECT_EQ(values[1], static_cast<int32_t>(0x80000001));
}

// The last payload byte carries the transfer fields: its bit 0x80 is the continue flag and its low
// seven bits are the sequence, so 0x85 gives sequence 5 with continue set. FullPacket is true at
// 28 and 27 payload bytes and false at 26. An empty or null packet gives 0 and false.
TEST(PayloadBytes, ByteTransferSequenceAndContinueFlag) {
    uint8_t data[28] = {};
    data[27] = 0x85;
    PacketHolder full(aPacket_CreateWithData(0x02, 28, data));
    EXPECT_EQ(aUEI_getBytesSequence(full.p), 5);
    EXPECT_TRUE(aUEI_getBytesContinue(full.p));
    EXPECT_TRUE(aUEI_getBytesFullPacket(full.p));
    data[26] = 0x7F;
    PacketHolder chunk(aPacket_CreateWithData(0x02, 27, data));
    EXPECT_EQ(aUEI_getBytesSequence(chunk.p), 0x7F);
    EXPECT_FALSE(aUEI_getBytesContinue(chunk.p));
    EXPECT_TRUE(aUEI_getBytesFullPacket(chunk.p));
    PacketHolder shortOne(aPacket_CreateWithData(0x02, 26, data));
    EXPECT_FALSE(aUEI_getBytesFullPacket(shortOne.p));
    PacketHolder empty(aPacket_CreateWithData(0x02, 0, data));
    EXPECT_EQ(aUEI_getBytesSequence(empty.p), 0) << "no last byte to read";
    EXPECT_FALSE(aUEI_getBytesContinue(empty.p));
    EXPECT_EQ(aUEI_getBytesSequence(nullptr), 0);
    EXPECT_FALSE(aUEI_getBytesContinue(nullptr));
    EXPECT_FALSE(aUEI_getBytesFullPacket(nullptr));
}

// Classification is by the first payload byte: every byte in this list is not UEI, and the bytes
// in the next loop are.
TEST(PayloadBytes, UEIPayloadClassification) {
    const uint8_t notUEI[] = {0, 1, 2, 4, 8, 9, 23, 24, 73, 94, 95, 173, 175};
    for (uint8_t cmd : notUEI) {
        uint8_t data[1] = {cmd};
        PacketHolder p(aPacket_CreateWithData(0x02, 1, data));
        EXPECT_TRUE(aUEI_isNotUEIPayload(p.p)) << int(cmd);
        EXPECT_FALSE(aUEI_isUEIPayload(p.p)) << int(cmd);
    }
    for (uint8_t cmd : {3, 5, 10, 74, 174}) {
        uint8_t data[1] = {static_cast<uint8_t>(cmd)};
        PacketHolder p(aPacket_CreateWithData(0x02, 1, data));
        EXPECT_TRUE(aUEI_isUEIPayload(p.p)) << cmd;
    }
    EXPECT_FALSE(aUEI_isNotUEIPayload(nullptr));
}

// A stream packet needs a UEI command, an option byte with no high bits (0x81 is refused), bit
// 0x40 set in the third byte, and five payload bytes (four is refused).
TEST(PayloadBytes, StreamPacketNeedsStreamBitPlainOptionAndFivePayloadBytes) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;
        bool stream;
    } cases[] = {
        {"streamed value", {0x03, 0x01, 0x40, 0, 0}, true},
        {"four payload bytes", {0x03, 0x01, 0x40, 0}, false},
        {"stream bit clear", {0x03, 0x01, 0x00, 0, 0}, false},
        {"option high bits set", {0x03, 0x81, 0x40, 0, 0}, false},
        {"not a UEI command", {0x08, 0x01, 0x40, 0, 0}, false},
    };
    for (const Case& c : cases) {
        PacketHolder p(aPacket_CreateWithData(0x02, static_cast<uint8_t>(c.payload.size()), c.payload.data()));
        EXPECT_EQ(aUEI_isStreamPacket(p.p), c.stream) << c.what;
    }
    EXPECT_FALSE(aUEI_isStreamPacket(nullptr));
}
