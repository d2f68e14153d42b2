/*
 * Exercises file-backed streams end to end: each test writes through an output stream, destroys
 * it, then reopens the same path as an input stream to check what comes back. The fixture makes a
 * fresh temporary directory per test but only names data.bin inside it, so a test that never
 * writes finds no file there. Teardown removes data.bin and then the directory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "aStream.h"

namespace {

class FileStream : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/streamfileXXXXXX";
        // mkdtemp fills in the XXXXXX of tmpl in place, and the result is copied into dir before
        // tmpl goes out of scope.
        dir = mkdtemp(tmpl);
        path = dir + "/data.bin";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    std::string dir, path;
};

} // namespace

TEST_F(FileStream, WhatIsWrittenReadsBackAsRecordsThenEndOfFile) {
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    ASSERT_EQ(aStream_WriteCString(out, "first"), aErrNone);
    ASSERT_EQ(aStream_WriteCStringRecord(out, "key=value", "\n"), aErrNone);
    const uint8_t raw[] = {0x01, 0x02, 0x03};
    ASSERT_EQ(aStream_Write(out, raw, 3), aErrNone);
    uint8_t b;
    EXPECT_EQ(aStream_Read(out, &b, 1), aErrMode) << "an output file has no get";
    ASSERT_EQ(aStream_Destroy(&out), aErrNone);

    aStream* in = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    char text[32];
    ASSERT_EQ(aStream_ReadCString(in, text, sizeof text), aErrNone);
    EXPECT_STREQ(text, "first");
    ASSERT_EQ(aStream_ReadCStringRecord(in, text, sizeof text, "\n"), aErrNone);
    EXPECT_STREQ(text, "key=value");
    ASSERT_EQ(aStream_Read(in, &b, 1), aErrNone);
    EXPECT_EQ(b, 0) << "the record terminator's NUL was written too";
    uint8_t rest[8] = {};
    // Only three bytes remain, so asking for eight gives aErrEOF, yet the three that were there
    // still land at the front of rest.
    EXPECT_EQ(aStream_Read(in, rest, 8), aErrEOF);
    EXPECT_EQ(rest[0], 1);
    EXPECT_EQ(rest[2], 3);
    EXPECT_EQ(aStream_Read(in, rest, 1), aErrEOF);
    EXPECT_EQ(aStream_Write(in, raw, 3), aErrMode) << "an input file has no put or write";
    ASSERT_EQ(aStream_Destroy(&in), aErrNone);
}

TEST_F(FileStream, FlushCopiesOneFileIntoAnother) {
    aStream* out = nullptr;
    ASSERT_EQ(aStream_CreateFileOutput(path.c_str(), &out), aErrNone);
    std::string data(5000, '\0');
    // Values run i*7 modulo 256, so the data holds NULs and newlines (byte 38 is 266 mod 256 =
    // 10), which checks that the copy keeps raw bytes.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char(i * 7);
    ASSERT_EQ(aStream_Write(out, reinterpret_cast<const uint8_t*>(data.data()), data.size()), aErrNone);
    aStream_Destroy(&out);

    std::string copyPath = dir + "/copy.bin";
    aStream* in = nullptr;
    aStream* copy = nullptr;
    ASSERT_EQ(aStream_CreateFileInput(path.c_str(), &in), aErrNone);
    ASSERT_EQ(aStream_CreateFileOutput(copyPath.c_str(), &copy), aErrNone);
    EXPECT_EQ(aStream_Flush(in, copy), aErrNone);
    aStream_Destroy(&in);
    aStream_Destroy(&copy);

    ASSERT_EQ(aStream_CreateFileInput(copyPath.c_str(), &in), aErrNone);
    std::string back(data.size(), '\0');
    // Reading exactly the 5000 bytes present reports aErrNone; only the next read past the end
    // gives aErrEOF.
    EXPECT_EQ(aStream_Read(in, reinterpret_cast<uint8_t*>(&back[0]), back.size()), aErrNone);
    EXPECT_EQ(back, data);
    uint8_t b;
    EXPECT_EQ(aStream_Read(in, &b, 1), aErrEOF);
    aStream_Destroy(&in);
    // Removed here because TearDown unlinks only data.bin, and rmdir fails on a directory that
    // still holds copy.bin.
    unlink(copyPath.c_str());
}

TEST_F(FileStream, MissingFilesAndArgumentsAreReported) {
    // Preset to a non-null value so the test can see a failed create clear the output pointer.
    aStream* s = reinterpret_cast<aStream*>(1);
    // SetUp never creates data.bin, so opening it for input fails.
    EXPECT_EQ(aStream_CreateFileInput(path.c_str(), &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateFileOutput((dir + "/no/such/dir").c_str(), &s), aErrResource);
    EXPECT_EQ(aStream_CreateFileInput(nullptr, &s), aErrParam);
    EXPECT_EQ(aStream_CreateFileOutput(path.c_str(), nullptr), aErrParam);
}
