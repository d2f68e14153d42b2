/*
 * Tests an aStream built over a scripted fake device, checking how reads, pushed-back bytes, C
 * strings, records, writes and flushes behave. Script queues bytes and result codes that its get
 * callback hands out one step at a time. It also records every byte passed to put or write, plus
 * the call counts. The StreamCore fixture binds one Script to one stream, so a test queues data
 * into script and then reads it back through the stream. The StreamObject tests instead build
 * their own streams, with some callbacks left null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "aStream.h"

namespace {

// A stream kind fed by the test: each queued step is a byte or a result code.
struct Script {
    // When isByte is false, get returns error and byte is ignored.
    struct Step {
        bool isByte;
        uint8_t byte;
        aErr error;
    };
    std::deque<Step> steps;
    // get returns this once the queue runs dry: aErrNotReady models late data, and tests switch it
    // to aErrEOF to model end of input.
    aErr whenEmpty = aErrNotReady;
    // Bytes from put and write land here in call order, so tests compare the whole output at once.
    std::vector<uint8_t> written;
    int writeCalls = 0;
    int putCalls = 0;
    bool deleted = false;

    void bytes(const std::vector<uint8_t>& b) {
        for (uint8_t x : b)
            steps.push_back({true, x, aErrNone});
    }
    void error(aErr e) { steps.push_back({false, 0, e}); }

    // An error step is consumed like a byte, so the next call goes on with the step after it. On
    // an error the caller's byte is left untouched.
    static aErr get(void* ref, uint8_t* byte) {
        Script* s = static_cast<Script*>(ref);
        if (s->steps.empty()) return s->whenEmpty;
        Step step = s->steps.front();
        s->steps.pop_front();
        if (!step.isByte) return step.error;
        *byte = step.byte;
        return aErrNone;
    }
    static aErr put(void* ref, uint8_t byte) {
        Script* s = static_cast<Script*>(ref);
        ++s->putCalls;
        s->written.push_back(byte);
        return aErrNone;
    }
    static aErr write(void* ref, const uint8_t* data, size_t n) {
        Script* s = static_cast<Script*>(ref);
        ++s->writeCalls;
        s->written.insert(s->written.end(), data, data + n);
        return aErrNone;
    }
    static aErr del(void* ref) {
        static_cast<Script*>(ref)->deleted = true;
        return aErrNone;
    }
};

class StreamCore : public ::testing::Test {
  protected:
    void SetUp() override {
        // All four callbacks share &script as their reference, so bytes queued into script feed
        // this stream.
        stream = aStream_Create(Script::get, Script::put, Script::write, Script::del, &script);
        ASSERT_NE(stream, nullptr);
    }
    // aStream_Destroy nulls the pointer, as StreamObject checks, so the stream is destroyed only
    // if it is still set.
    void TearDown() override {
        if (stream) {
            EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
        }
    }
    // Reads one byte at a time until any non-aErrNone result. This drains pushed-back and queued
    // bytes and stops at whenEmpty.
    std::vector<uint8_t> readAll() {
        std::vector<uint8_t> out;
        uint8_t b;
        while (aStream_Read(stream, &b, 1) == aErrNone)
            out.push_back(b);
        return out;
    }
    Script script;
    aStream* stream = nullptr;
};

} // namespace

TEST_F(StreamCore, ReadIsAllOrNothingWhileDataIsLate) {
    script.bytes({1, 2});
    uint8_t buffer[4] = {9, 9, 9, 9};
    // Only 2 of 4 bytes are available. The later read returning 1,2,3,4 shows the stream held on
    // to 1 and 2 rather than dropping them.
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrNotReady);
    EXPECT_EQ(buffer[0], 9) << "the caller's buffer stays untouched";
    script.bytes({3, 4});
    ASSERT_EQ(aStream_Read(stream, buffer, 4), aErrNone);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), (std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST_F(StreamCore, ReadCopiesBytesBeforeEndOfFileAndDropsThemOnOtherErrors) {
    script.bytes({7, 8});
    script.error(aErrEOF);
    uint8_t buffer[4] = {};
    // End of file after two bytes still copies those two into the buffer.
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrEOF);
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[1], 8);

    script.bytes({5});
    script.error(aErrIO);
    script.bytes({6});
    // Byte 5 is taken, then the I/O error ends the read. readAll shows 5 is lost and 6 comes next.
    EXPECT_EQ(aStream_Read(stream, buffer, 4), aErrIO);
    EXPECT_EQ(readAll(), std::vector<uint8_t>{6}) << "bytes taken before an I/O error are gone";
}

TEST_F(StreamCore, PushBackKeepsOrderAcrossGrowthAndComesBeforeTheDevice) {
    // Interleave reads with give-backs so the ring wraps before it grows.
    std::vector<uint8_t> expected;
    // Pushed bytes come back in the order they were given: 0 first, then 1, and so on.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(aStreamBufferChar(stream, uint8_t(i)), aErrNone);
    for (int i = 0; i < 200; ++i) {
        uint8_t b;
        ASSERT_EQ(aStream_Read(stream, &b, 1), aErrNone);
        ASSERT_EQ(b, uint8_t(i));
    }
    for (int i = 200; i < 300; ++i)
        expected.push_back(uint8_t(i));
    for (int i = 0; i < 1500; ++i) {
        // uint8_t(i * 7) wraps modulo 256; for example i = 40 gives 280, stored as 24.
        ASSERT_EQ(aStreamBufferChar(stream, uint8_t(i * 7)), aErrNone);
        expected.push_back(uint8_t(i * 7));
    }
    // Device bytes are queued last and are expected only after every buffered byte.
    script.bytes({0xAA, 0xBB});
    expected.push_back(0xAA);
    expected.push_back(0xBB);
    EXPECT_EQ(readAll(), expected);
}

TEST_F(StreamCore, LateMultiByteReadThroughAFullRingKeepsOrder) {
    std::vector<uint8_t> data;
    for (int i = 0; i < 1000; ++i)
        data.push_back(uint8_t(i * 13));
    script.bytes(data);
    std::vector<uint8_t> buffer(1200);
    // 1200 bytes are asked for but only 1000 exist. The stream must keep all 1000 in order for the
    // second read.
    EXPECT_EQ(aStream_Read(stream, buffer.data(), buffer.size()), aErrNotReady);
    script.bytes(std::vector<uint8_t>(200, 0x55));
    ASSERT_EQ(aStream_Read(stream, buffer.data(), buffer.size()), aErrNone);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), buffer.begin()));
    // Index 1000 is the first late 0x55, showing that held bytes come before the new device bytes.
    EXPECT_EQ(buffer[1000], 0x55);
}

TEST_F(StreamCore, CStringStopsAtNulAndLeavesTheRest) {
    script.bytes({0x61, 0x62, 0x00, 0x63});
    char text[16];
    // The NUL is consumed as the end of the string, so only 0x63 remains.
    ASSERT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "ab");
    EXPECT_EQ(readAll(), std::vector<uint8_t>{0x63});
}

TEST_F(StreamCore, CStringIsLimitedToCapacityMinusOneCharacters) {
    script.bytes({'a', 'b', 'c', 'd', 'e', 0});
    char text[4];
    // Capacity 4 holds 3 characters plus the NUL. 'd' stays unread, so the next call returns "de"
    // and consumes the 0.
    ASSERT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "abc");
    ASSERT_EQ(aStream_ReadCString(stream, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "de");
}

TEST_F(StreamCore, RecordStopsWhenCapacityIsFilled) {
    script.bytes({0x61, 0x62, 0x63, 0x64});
    uint8_t buffer[3];
    size_t length = 0;
    const uint8_t nl = '\n';
    // With no terminator seen, filling all 3 bytes still succeeds and leaves 0x64 unread.
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, 3, &nl, 1), aErrNone);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(readAll(), std::vector<uint8_t>{0x64});
}

TEST_F(StreamCore, RecordWithMultiByteTerminatorKeepsBrokenOffMatchesAsData) {
    struct Case {
        std::string input, terminator, record, rest;
    } cases[] = {
        {"ab\r\ncd", "\r\n", "ab", "cd"},
        {"a\rb\r\n", "\r\n", "a\rb", ""}, // a lone CR is data
        {"xaaab!", "aab", "xa", "!"},     // the match restarts inside the broken one
        {"ab\r\r\nz", "\r\n", "ab\r", "z"},
    };
    for (const Case& c : cases) {
        Script s;
        s.bytes(std::vector<uint8_t>(c.input.begin(), c.input.end()));
        // Reading needs only get, so the other procedures are null. Each case uses a fresh Script
        // and stream.
        aStream* st = aStream_Create(Script::get, nullptr, nullptr, nullptr, &s);
        char text[32];
        ASSERT_EQ(aStream_ReadCStringRecord(st, text, sizeof text, c.terminator.c_str()), aErrNone)
            << c.input;
        EXPECT_EQ(std::string(text), c.record) << c.input;
        std::string rest;
        uint8_t b;
        while (aStream_Read(st, &b, 1) == aErrNone)
            rest.push_back(char(b));
        EXPECT_EQ(rest, c.rest) << c.input;
        aStream_Destroy(&st);
    }
}

TEST_F(StreamCore, RecordGivesEverythingBackWhenLateAndEndsAtEndOfFile) {
    const uint8_t crlf[] = {'\r', '\n'};
    uint8_t buffer[16];
    size_t length = 0;
    script.bytes({'h', 'i', '\r'});
    // "hi\r" ends on a partial terminator with the device not ready. The next call returns "hi",
    // so all three bytes were given back.
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, crlf, 2), aErrNotReady);
    script.bytes({'\n'});
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "hi");

    script.bytes({'o', 'k', '\r'});
    // End of file ends the record, and the partial terminator "\r" is kept as data. The following
    // call, with nothing left, reports aErrEOF.
    script.whenEmpty = aErrEOF;
    ASSERT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, crlf, 2), aErrNone);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "ok\r");
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, &length, sizeof buffer, crlf, 2), aErrEOF);
}

TEST_F(StreamCore, RecordArgumentsAreChecked) {
    uint8_t buffer[4];
    const uint8_t t = 0;
    // These calls pass, in turn, a null terminator, a zero terminator length, a null buffer and a
    // null stream; each is rejected.
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, nullptr, 4, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(stream, buffer, nullptr, 4, &t, 0), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(stream, nullptr, nullptr, 4, &t, 1), aErrParam);
    EXPECT_EQ(aStream_ReadRecord(nullptr, buffer, nullptr, 4, &t, 1), aErrParam);
    EXPECT_EQ(aStream_WriteRecord(stream, buffer, 1, nullptr, 0), aErrParam);
}

TEST_F(StreamCore, WritesUseOneWriteCallOrOnePutPerByte) {
    const uint8_t data[] = {1, 2, 3};
    // A multi-byte write goes through one write call, while the single-byte write below goes
    // through put.
    ASSERT_EQ(aStream_Write(stream, data, 3), aErrNone);
    EXPECT_EQ(script.writeCalls, 1);
    ASSERT_EQ(aStream_Write(stream, data, 1), aErrNone);
    EXPECT_EQ(script.putCalls, 1);
    ASSERT_EQ(aStream_WriteCString(stream, "ok"), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(stream, "x", "\r\n"), aErrNone);
    // WriteCString sends its trailing NUL, and WriteCStringRecord sends the text, then the
    // terminator, then a NUL.
    EXPECT_EQ(script.written, (std::vector<uint8_t>{1, 2, 3, 1, 'o', 'k', 0, 'x', '\r', '\n', 0}));
}

TEST(StreamObject, MissingProceduresAndInvalidStreamsAreReported) {
    Script s;
    // inputOnly can only read and has a delete procedure; outputOnly can only put.
    aStream* inputOnly = aStream_Create(Script::get, nullptr, nullptr, Script::del, &s);
    aStream* outputOnly = aStream_Create(nullptr, Script::put, nullptr, nullptr, &s);
    uint8_t b = 0;
    EXPECT_EQ(aStream_Write(inputOnly, &b, 1), aErrMode);
    EXPECT_EQ(aStream_Read(outputOnly, &b, 1), aErrMode);
    // Flush reads from outputOnly, which has no get, so it fails with aErrMode.
    EXPECT_EQ(aStream_Flush(outputOnly, inputOnly), aErrMode);
    EXPECT_EQ(aStream_Read(inputOnly, nullptr, 1), aErrParam);
    EXPECT_EQ(aStream_Read(nullptr, &b, 1), aErrParam);
    EXPECT_EQ(aStreamBufferChar(nullptr, 1), aErrParam);
    // Create takes no wait procedure here, so the wait returns at once.
    EXPECT_EQ(aStream_WaitReadable(inputOnly, 1000), aErrNone)
        << "a stream without a wait procedure never waits";

    EXPECT_EQ(aStream_Destroy(&inputOnly), aErrNone);
    EXPECT_EQ(inputOnly, nullptr);
    EXPECT_TRUE(s.deleted);
    // The first Destroy nulled inputOnly, so a second Destroy sees a null stream.
    EXPECT_EQ(aStream_Destroy(&inputOnly), aErrParam);
    EXPECT_EQ(aStream_Destroy(&outputOnly), aErrNone);
}

TEST(StreamObject, FlushCopiesUntilEndOfFileAndStopsOnOtherErrors) {
    Script source, destination;
    source.bytes({1, 2, 3});
    // aErrEOF ends the flush as success; the later aErrNotReady is passed on to the caller.
    source.whenEmpty = aErrEOF;
    aStream* from = aStream_Create(Script::get, nullptr, nullptr, nullptr, &source);
    aStream* to = aStream_Create(nullptr, Script::put, nullptr, nullptr, &destination);
    EXPECT_EQ(aStream_Flush(from, to), aErrNone);
    EXPECT_EQ(destination.written, (std::vector<uint8_t>{1, 2, 3}));
    source.whenEmpty = aErrNotReady;
    EXPECT_EQ(aStream_Flush(from, to), aErrNotReady);
    aStream_Destroy(&from);
    aStream_Destroy(&to);
}
