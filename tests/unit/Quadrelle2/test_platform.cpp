/*
 * Tests the small platform wrappers: error code lookups, the link-spec record, the file wrapper
 * and the mutex wrapper. Error lookups map any code past the table to aErrUnknown. The link-spec
 * record is created zero-filled, and Copy makes a byte-identical copy. The file tests cover line
 * reads, modes, seeking and append behaviour, each in a fresh temporary directory that FileTest
 * creates in SetUp and removes in TearDown. The mutex test checks how misuse maps to error codes.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

#include "aError.h"
#include "aFile.h"
#include "aLinkSpecifier.h"
#include "aMutex.h"

// Codes 34, 35 and 0xFFFFFFFF are past the table and all give the aErrUnknown texts, so no lookup
// reads beyond the table's end.
TEST(ErrorTexts, NamesAndDescriptionsIncludingCodesPastTheTable) {
    struct Case {
        aErr code;
        const char* name;
        const char* description;
    } cases[] = {
        {0, "aErrNone", "Success, no error"},
        {18, "aErrTimeout", "Timeout occurred"},
        {27, "aErrShortCommand", "Quadrelle command to short"},
        {34, "aErrUnknown", "Unknown error"},
        {35, "aErrUnknown", "Unknown error"},
        {0xFFFFFFFFu, "aErrUnknown", "Unknown error"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(aError_GetErrorText(c.code), c.name) << c.code;
        EXPECT_STREQ(aError_GetErrorDescription(c.code), c.description) << c.code;
    }
}

TEST(LinkSpec, CreateZeroesCopyDuplicatesDestroyTwiceIsAnError) {
    linkSpec* spec = aLinkSpec_Create(linkTypeSerial);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->type, linkTypeSerial);
    const unsigned char* raw = reinterpret_cast<const unsigned char*>(spec);
    // The check starts at byte 4, past the type checked above. Every later byte, padding included,
    // must be zero.
    for (size_t i = 4; i < sizeof(linkSpec); ++i) EXPECT_EQ(raw[i], 0) << i;
    spec->baudRate = 115200;
    strcpy(spec->portName, "/dev/ttyS0");
    // Copy takes the record by value and returns a new allocation. memcmp shows the copy is
    // byte-identical, including the port name and baud rate.
    linkSpec* copy = aLinkSpec_Copy(*spec);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(memcmp(copy, spec, sizeof(linkSpec)), 0);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrNone);
    EXPECT_EQ(spec, nullptr);
    EXPECT_EQ(aLinkSpec_Destroy(&spec), aErrParam);
    EXPECT_EQ(aLinkSpec_Destroy(&copy), aErrNone);
}

class FileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the XXXXXX in place, so the template must be a writable array and not
        // a string literal.
        char tmpl[] = "/tmp/afileXXXXXX";
        dir_ = mkdtemp(tmpl);
        path_ = dir_ + "/f.txt";
    }
    void TearDown() override {
        // The file is removed before the directory because rmdir only removes an empty directory.
        // If a test already deleted the file, the failed unlink does no harm.
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    void write(const char* text) {
        aFile* f = aFile_Open(path_.c_str(), aFileModeWrite);
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(aFile_Write(f, text, strlen(text), nullptr), aErrNone);
        aFile_Close(&f);
    }
    std::string dir_, path_;
};

// buf holds 7 characters plus the terminator. "abcdefg\n" needs 8, so the first read stops at
// "abcdefg" with aErrOverrun, and the next read returns only the leftover newline. "abcdef\n" fits
// exactly, so that read returns aErrNone.
TEST_F(FileTest, ReadLineReportsOverrunOnlyWhenTheLineDidNotFit) {
    write("abcdefg\nabcdef\n");
    aFile* f = aFile_Open(path_.c_str(), aFileModeRead);
    ASSERT_NE(f, nullptr);
    char buf[8];
    size_t len = 0;
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrOverrun);
    EXPECT_STREQ(buf, "abcdefg");
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrNone); // the newline left over
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrNone);
    EXPECT_STREQ(buf, "abcdef\n");
    EXPECT_EQ(aFile_ReadLine(f, buf, sizeof buf, &len), aErrEOF);
    aFile_Close(&f);
    EXPECT_EQ(f, nullptr);
}

TEST_F(FileTest, ModesSeekAndRefusals) {
    write("0123456789");
    aFile* f = aFile_Open(path_.c_str(), aFileModeRead);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(aFile_Write(f, "x", 1, nullptr), aErrMode);
    uint64_t size = 0;
    EXPECT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u);
    // Origin 0 counts from the start and origin 2 from the end. In the 10-byte file, -1 and 11
    // fall outside, while -3 from the end lands on offset 7, so the read gives "789" and the next
    // read gives aErrEOF.
    EXPECT_EQ(aFile_Seek(f, -1, 0), aErrRange);
    EXPECT_EQ(aFile_Seek(f, 11, 0), aErrRange);
    EXPECT_EQ(aFile_Seek(f, -3, 2), aErrNone);
    char buf[4] = {};
    size_t got = 0;
    EXPECT_EQ(aFile_Read(f, buf, 3, &got), aErrNone);
    EXPECT_EQ(got, 3u);
    EXPECT_STREQ(buf, "789");
    EXPECT_EQ(aFile_Read(f, buf, 3, &got), aErrEOF);
    aFile_Close(&f);

    // Refused opens: an empty name, mode 3, a directory, and a 4097-character name. Exists is
    // false for a directory, and deleting an over-long name reports aErrFileNameLength.
    EXPECT_EQ(aFile_Open("", aFileModeRead), nullptr);
    EXPECT_EQ(aFile_Open(path_.c_str(), 3), nullptr);
    EXPECT_EQ(aFile_Open(dir_.c_str(), aFileModeRead), nullptr);
    EXPECT_EQ(aFile_Open(std::string(4097, 'a').c_str(), aFileModeRead), nullptr);
    EXPECT_TRUE(aFile_Exists(path_.c_str()));
    EXPECT_FALSE(aFile_Exists(dir_.c_str()));
    EXPECT_EQ(aFile_Delete(path_.c_str()), aErrNone);
    EXPECT_EQ(aFile_Delete(path_.c_str()), aErrNotFound);
    EXPECT_EQ(aFile_Delete(std::string(4097, 'a').c_str()), aErrFileNameLength);
}

// Names may be up to 255 characters. Locking again from the same thread gives aErrDuplicate,
// TryLock while locked gives aErrBusy, and unlocking an unlocked mutex gives aErrPermission.
TEST(Mutex, NameLengthLimitAndErrorMapping) {
    EXPECT_EQ(aMutex_Create(std::string(256, 'm').c_str()), nullptr);
    aMutex* m = aMutex_Create(std::string(255, 'm').c_str());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(aMutex_Lock(m), aErrNone);
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer reports the deliberate misuse itself, before the error code comes back.
    EXPECT_EQ(aMutex_Lock(m), aErrDuplicate);
#endif
    EXPECT_EQ(aMutex_TryLock(m), aErrBusy);
    EXPECT_EQ(aMutex_Unlock(m), aErrNone);
#if !defined(__SANITIZE_THREAD__)
    EXPECT_EQ(aMutex_Unlock(m), aErrPermission);
#endif
    EXPECT_EQ(aMutex_Destroy(&m), aErrNone);
    EXPECT_EQ(m, nullptr);
    EXPECT_EQ(aMutex_Lock(nullptr), aErrParam);
}

// Append mode can both read and write. GetSize counts bytes written but still buffered, giving 5 +
// 5 = 10. After a read, a write still goes to the end and moves the position there, so the next
// ReadLine gets aErrEOF. The final read shows every write landed at the end, in call order.
TEST_F(FileTest, AppendModeReadsBackWhatWasJustWrittenAndAppendsAfterReading) {
    write("head\n");
    aFile* f = aFile_Open(path_.c_str(), aFileModeAppend);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(aFile_Write(f, "tail\n", 5, nullptr), aErrNone);
    uint64_t size = 0;
    EXPECT_EQ(aFile_GetSize(f, &size), aErrNone);
    EXPECT_EQ(size, 10u) << "buffered bytes count towards the size";
    ASSERT_EQ(aFile_Seek(f, 0, 0), aErrNone);
    char line[16];
    size_t length = 0;
    ASSERT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);
    EXPECT_STREQ(line, "head\n");
    // Writing right after reading, then reading right after writing.
    ASSERT_EQ(aFile_Printf(f, "%s", "more\n"), aErrNone);
    ASSERT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrEOF)
        << "appending moved the position to the end";
    ASSERT_EQ(aFile_Seek(f, 5, 0), aErrNone);
    ASSERT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrNone);
    EXPECT_STREQ(line, "tail\n");
    ASSERT_EQ(aFile_Write(f, "end\n", 4, nullptr), aErrNone);
    ASSERT_EQ(aFile_ReadLine(f, line, sizeof line, &length), aErrEOF);
    aFile_Close(&f);

    f = aFile_Open(path_.c_str(), aFileModeRead);
    char all[64] = {};
    size_t got = 0;
    aFile_Read(f, all, sizeof all - 1, &got);
    EXPECT_STREQ(all, "head\ntail\nmore\nend\n");
    aFile_Close(&f);
}
