/*
 * Exercises the aDirectory functions against a fresh mkdtemp folder: making nested directories,
 * testing for them, listing entries through a callback, deleting one or a whole tree, and filling
 * caller buffers with the home, working and executable paths or a joined path. The fixture creates
 * the folder in SetUp, the tests build names under it with path() and touch(), and TearDown
 * removes it with everything inside. Listing results are gathered by sCollect into a Seen record
 * passed as the opaque context pointer. The DirectoryPaths tests need no folder and use plain
 * TEST.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "store/aDirectory.h"

namespace {

// A fresh folder under /tmp, removed with everything in it at the end of the test.
class DirectoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the six X characters in place, so the pattern must be a writable array
        // rather than a string literal.
        char pattern[] = "/tmp/dirtestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
    }
    // The single quotes stop the shell from splitting the path on blanks.
    void TearDown() override { std::system(("rm -rf '" + root + "'").c_str()); }

    std::string path(const std::string& rest) const { return root + "/" + rest; }
    void touch(const std::string& rest, const std::string& content = "x") const {
        std::ofstream(path(rest)) << content;
    }
    static mode_t modeOf(const std::string& p) {
        struct stat st;
        if (stat(p.c_str(), &st) != 0) return 0;
        // Masking with 07777 drops the file type bits and keeps only permission, setuid, setgid
        // and sticky bits, so the result compares directly with 0755; 0 means stat failed.
        return st.st_mode & 07777;
    }

    std::string root;
};

TEST_F(DirectoryTest, EnsureCreatesEveryMissingLevelWithTheGivenMode) {
    // A zero umask lets the requested mode reach the disk unchanged; under a umask of 077, for
    // example, 0755 would become 0700 and the mode checks would fail.
    mode_t old = umask(0);
    std::string deep = path("a/b/c/updater");
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
    umask(old);
    // Every intermediate level is checked, not only the leaf, to show that each missing parent got
    // the same mode.
    for (const char* level : {"a", "a/b", "a/b/c", "a/b/c/updater"}) {
        EXPECT_TRUE(aDirectory_Exists(path(level).c_str())) << level;
        EXPECT_EQ(modeOf(path(level)), 0755u) << level;
    }
    // A second call on an existing directory is a success, not an error.
    EXPECT_EQ(aDirectory_Ensure(deep.c_str(), 0755), aErrNone);
}

TEST_F(DirectoryTest, EnsureFailsWhereADirectoryCannotBeMade) {
    touch("file");
    struct Case {
        const char* rest;
        const char* why;
    } cases[] = {
        {"file/below", "a regular file stands in the way above"},
        {"file", "a regular file already has the name itself"},
    };
    for (const Case& c : cases) {
        // Both obstacles report aErrPermission; there is no separate code for a path component
        // that is not a directory.
        EXPECT_EQ(aDirectory_Ensure(path(c.rest).c_str(), 0755), aErrPermission) << c.why;
    }
    // Even root cannot make directories in /proc.
    EXPECT_EQ(aDirectory_Ensure("/proc/no-such-dir/updater", 0755), aErrPermission);
    // A null path and an empty path are both parameter errors rather than filesystem errors.
    EXPECT_EQ(aDirectory_Ensure(nullptr, 0755), aErrParam);
    EXPECT_EQ(aDirectory_Ensure("", 0755), aErrParam);
}

TEST_F(DirectoryTest, EnsureWithoutWritePermissionReportsPermission) {
    // Root ignores the missing write bit, so the expectation below could not hold for it.
    if (geteuid() == 0) GTEST_SKIP() << "root may write anywhere";
    // Mode 0555 has no write bit, so "x" cannot be created inside "locked".
    ASSERT_EQ(mkdir(path("locked").c_str(), 0555), 0);
    EXPECT_EQ(aDirectory_Ensure(path("locked/x/y").c_str(), 0755), aErrPermission);
}

TEST_F(DirectoryTest, ExistsOnlyForDirectories) {
    touch("file");
    EXPECT_TRUE(aDirectory_Exists(root.c_str()));
    EXPECT_FALSE(aDirectory_Exists(path("file").c_str()));
    EXPECT_FALSE(aDirectory_Exists(path("missing").c_str()));
    EXPECT_FALSE(aDirectory_Exists(nullptr));
}

// Collects what the list callback saw; stopAfter of -1 means the callback never asks to stop.
struct Seen {
    std::set<std::string> names;
    std::string firstPath;
    uint32_t fileSize = 0;
    uint32_t dirFlag = 0;
    int calls = 0;
    int stopAfter = -1;
};

bool sCollect(const aDirectoryListData* data, void* context) {
    Seen* seen = static_cast<Seen*>(context);
    std::string full = data->path;
    // When the path has no slash, find_last_of yields npos, and npos + 1 wraps to 0, so the whole
    // path becomes the name.
    std::string name = full.substr(full.find_last_of('/') + 1);
    seen->names.insert(name);
    if (seen->calls == 0) seen->firstPath = full;
    if (name == "file") seen->fileSize = data->size;
    if (name == "sub") seen->dirFlag = data->isDirectory;
    ++seen->calls;
    // Returning false asks the lister to stop: with stopAfter 1, the first call makes calls 1, and
    // 1 < 1 is false, so only one entry is reported.
    return seen->stopAfter < 0 || seen->calls < seen->stopAfter;
}

TEST_F(DirectoryTest, ListReportsEveryEntryWithFullPathSizeAndDirectoryFlag) {
    touch("file", "twelve bytes");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
    Seen seen;
    EXPECT_EQ(aDirectory_List(root.c_str(), sCollect, &seen), aErrNone);
    // The "." and ".." entries are reported too, so callers of aDirectory_List must skip them
    // themselves.
    EXPECT_EQ(seen.names, (std::set<std::string>{".", "..", "file", "sub"}));
    EXPECT_EQ(seen.fileSize, 12u);
    EXPECT_EQ(seen.dirFlag, 1u);
    // rfind with start position 0 can only match at the front, so this is a starts-with test
    // showing the callback receives full paths.
    EXPECT_EQ(seen.firstPath.rfind(root + "/", 0), 0u) << seen.firstPath;
}

TEST_F(DirectoryTest, ListStopsWhenTheCallbackSaysSoAndFailsOnAMissingDirectory) {
    touch("a");
    touch("b");
    Seen seen;
    seen.stopAfter = 1;
    EXPECT_EQ(aDirectory_List(root.c_str(), sCollect, &seen), aErrNone);
    EXPECT_EQ(seen.calls, 1);
    Seen none;
    // A missing directory is reported as aErrNotFound before the callback is ever called.
    EXPECT_EQ(aDirectory_List(path("missing").c_str(), sCollect, &none), aErrNotFound);
    EXPECT_EQ(none.calls, 0);
}

TEST_F(DirectoryTest, DeleteTreeRemovesNestedContentButNotWhatALinkPointsTo) {
    ASSERT_EQ(aDirectory_Ensure(path("tree/x/y").c_str(), 0755), aErrNone);
    touch("tree/f1");
    touch("tree/x/y/f2");
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    touch("outside/keep");
    // The link inside the tree points at a folder outside it; DeleteTree must remove the link
    // itself and not follow it.
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/link").c_str()), 0);

    EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(path("tree").c_str()));
    EXPECT_EQ(access(path("outside/keep").c_str(), F_OK), 0);
    EXPECT_EQ(aDirectory_DeleteTree(path("tree").c_str()), aErrNotFound);
}

TEST_F(DirectoryTest, DeleteOnlyRemovesEmptyDirectories) {
    ASSERT_EQ(mkdir(path("full").c_str(), 0755), 0);
    touch("full/f");
    // A non-empty directory yields the generic aErrUnknown rather than a specific code.
    EXPECT_EQ(aDirectory_Delete(path("full").c_str()), aErrUnknown);
    ASSERT_EQ(mkdir(path("empty").c_str(), 0755), 0);
    EXPECT_EQ(aDirectory_Delete(path("empty").c_str()), aErrNone);
    EXPECT_FALSE(aDirectory_Exists(path("empty").c_str()));
}

TEST(DirectoryPaths, HomeComesFromThePasswordDatabaseAndIsAlwaysTerminated) {
    char home[2048];
    EXPECT_EQ(aDirectory_GetHomeDirectory(home, sizeof(home)), aErrNone);
    EXPECT_GT(strlen(home), 0u);
    char tiny[4];
    memset(tiny, 'z', sizeof(tiny));
    // The buffer is pre-filled with 'z' so that a missing terminator would make strlen reach 4 or
    // more; truncating to fit still returns aErrNone.
    EXPECT_EQ(aDirectory_GetHomeDirectory(tiny, sizeof(tiny)), aErrNone);
    EXPECT_LT(strlen(tiny), sizeof(tiny));
}

TEST(DirectoryPaths, WorkingDirectoryAndExecutablePath) {
    char cwd[4096];
    ASSERT_EQ(aDirectory_CWD(cwd, sizeof(cwd)), aErrNone);
    char expected[4096];
    ASSERT_NE(getcwd(expected, sizeof(expected)), nullptr);
    EXPECT_STREQ(cwd, expected);
    char small[2];
    // Unlike the home and executable lookups, CWD does not truncate: a buffer too small for the
    // path is aErrParam.
    EXPECT_EQ(aDirectory_CWD(small, sizeof(small)), aErrParam);

    char exe[4096];
    ASSERT_EQ(aDirectory_ExecutableFilePath(exe, sizeof(exe)), aErrNone);
    EXPECT_NE(strstr(exe, "unit_store"), nullptr) << exe;
    char cut[5];
    ASSERT_EQ(aDirectory_ExecutableFilePath(cut, sizeof(cut)), aErrNone);
    // A five-byte buffer holds four characters plus the terminator, and the cut-off path still
    // counts as success.
    EXPECT_EQ(strlen(cut), 4u);
}

TEST(DirectoryPaths, BuildPathAlwaysInsertsTheSeparator) {
    // The std::string form always adds a slash, even after a part that already ends in one, and
    // has no length limit: 1 + 1 + 5000 = 5002.
    EXPECT_EQ(BuildPath("a/", "b", nullptr), "a//b");
    EXPECT_EQ(BuildPath("/home/u", ".vantorix", "updater", nullptr), "/home/u/.vantorix/updater");
    EXPECT_EQ(BuildPath("alone", nullptr), "alone");
    std::string longPart(5000, 'q');
    EXPECT_EQ(BuildPath("r", longPart.c_str(), nullptr).size(), 5002u);
}

TEST(DirectoryPaths, BufferBuildPathJoinsWithOneSeparatorAndChecksLimits) {
    // The variadic part lists end with this null sentinel.
    const char* N = nullptr;
    struct Case {
        const char* a;
        const char* b;
        const char* c;
        size_t size;
        aErr err;
        const char* text;
    } cases[] = {
        {"a/", "b", N, 64, aErrNone, "a/b"},
        {"a", "/b", N, 64, aErrNone, "a/b"},
        {"a", "b", "c", 64, aErrNone, "a/b/c"},
        {"abc", "d", N, 7, aErrNone, "abc/d"},   // a part must leave one spare character
        {"abc", "d", N, 6, aErrOverrun, "abc/"}, // what was joined so far stays
        {"abcde", N, N, 6, aErrOverrun, ""},     // first of size less one characters
        {"abcd", N, N, 6, aErrNone, "abcd"},
    };
    // The buffer form drops a doubled separator at a join. A part fits only if it leaves one spare
    // character: "abc/" plus "d" makes 5, which fits in size 7 but not size 6, and there the
    // "abc/" already written stays in the buffer.
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_EQ(aDirectory_BuildPath(buffer, c.size, c.a, c.b, c.c, N), c.err) << c.a << "|" << c.b;
        EXPECT_STREQ(buffer, c.text) << c.a << "|" << c.b;
    }
}

TEST(DirectoryPaths, BufferBuildPathRejectsTooManyPartsAliasingAndNullBuffer) {
    char buffer[256];
    // Ten parts are accepted; an eleventh makes the whole call aErrParam.
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   static_cast<const char*>(nullptr)),
              aErrNone);
    EXPECT_STREQ(buffer, "1/2/3/4/5/6/7/8/9/10");
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "1", "2", "3", "4", "5", "6", "7", "8", "9", "10",
                                   "11", static_cast<const char*>(nullptr)),
              aErrParam);
    strcpy(buffer, "x");
    // A part that is the output buffer itself is rejected, whether it comes first or later.
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), "a", buffer, static_cast<const char*>(nullptr)),
              aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(buffer, sizeof(buffer), buffer, static_cast<const char*>(nullptr)),
              aErrParam);
    EXPECT_EQ(aDirectory_BuildPath(nullptr, 10, "a", static_cast<const char*>(nullptr)), aErrParam);
    // JoinPath is the two-part form and uses the same single slash.
    EXPECT_EQ(aDirectory_JoinPath(buffer, sizeof(buffer), "dir", "file"), aErrNone);
    EXPECT_STREQ(buffer, "dir/file");
}

} // namespace
