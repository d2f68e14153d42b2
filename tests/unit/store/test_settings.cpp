/*
 * Exercises KeyValueStore, a file of KEY=VALUE lines, using the storetest helpers for temporary
 * folders, file text, directory listings, captured log output and a lowered file size limit. Load
 * parses a file and merges its lines into the entries already held; the getters read and convert
 * values; Add changes entries and marks the store modified only when a value really changes. Save
 * writes each key once in byte order, refreshing UPDATED_TIME when the store was modified, and a
 * failed write leaves the previous file and no temporary file behind. A file that cannot be a
 * settings file, such as a folder, a FIFO or a huge file, is never written.
 */
#include <gtest/gtest.h>

#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "StoreTestSupport.h"
#include "store/KeyValueStore.h"

using namespace storetest;

namespace {

using Entries = std::map<std::string, std::string>;

TEST(SettingsFile, MissingFileIsCreatedWithMatchingTimeStamps) {
    TempDir dir;
    std::string path = dir / ".settings";
    KeyValueStore store;
    // Loading a missing file returns aErrParam, yet the file is created with two time stamp lines
    // and the path is remembered.
    EXPECT_EQ(store.Load(path.c_str()), aErrParam);
    std::vector<std::string> lines = Lines(ReadText(path));
    ASSERT_EQ(lines.size(), 2u);
    ASSERT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
    ASSERT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);
    // 13 is the length of both "CREATED_TIME=" and "UPDATED_TIME=", so the substring is the stamp
    // alone, and both stamps must be equal.
    std::string stamp = lines[0].substr(13);
    EXPECT_EQ(stamp.size(), 24u) << stamp;
    EXPECT_EQ(lines[1].substr(13), stamp);
    EXPECT_EQ(store.GetString("CREATED_TIME"), stamp);
    EXPECT_EQ(store.GetString("UPDATED_TIME"), stamp);
    EXPECT_FALSE(store.IsModified());
    EXPECT_EQ(store.Path(), path);
    // A second Load of the file that was just created succeeds.
    EXPECT_EQ(store.Load(path.c_str()), aErrNone);
}

// A leading '#' makes a comment only in column one; after leading blanks it becomes part of the
// key. Lines shorter than three characters are dropped, and a line of 2044 y's after "L=" plus its
// line feed is 2047 characters.
TEST(SettingsFile, LinesAreReadByTheFileRules) {
    struct Case {
        const char* name;
        std::string text;
        Entries expected;
    } cases[] = {
        {"blanks around key and value, CR LF", "  KEY =  some value  \r\n", {{"KEY", "some value"}}},
        {"comment only in column one", "#KEY=1\n #KEY=1\n", {{"#KEY", "1"}}},
        {"empty value", "a=\n", {{"a", ""}}},
        {"shorter than three characters", "a\n=\nb=", {}},
        {"no equals sign", "ab\n", {}},
        {"empty key", "  = value\n", {}},
        {"later equals signs belong to the value", "X=a=b\n", {{"X", "a=b"}}},
        {"the last line for a key wins", "K=1\nK=2\n", {{"K", "2"}}},
        {"last line without a line feed", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
        {"a line longer than the buffer is read whole, and the lines after it",
         "A=1\nL=" + std::string(3000, 'x') + "\nB=2\n",
         {{"A", "1"}, {"L", std::string(3000, 'x')}, {"B", "2"}}},
        {"a line of 2047 characters still counts",
         "L=" + std::string(2044, 'y') + "\nB=2\n",
         {{"L", std::string(2044, 'y')}, {"B", "2"}}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each case and read by a fresh store, so no entries leak
        // from one case into the next.
        WriteText(dir / "s", c.text);
        KeyValueStore store;
        EXPECT_EQ(store.Load((dir / "s").c_str()), aErrNone);
        EXPECT_EQ(store.Entries(), c.expected);
    }
}

// File values override existing ones, keys absent from the file are kept, and the Adds made before
// Load no longer count as modifications afterwards.
TEST(SettingsFile, LoadMergesIntoWhatIsThere) {
    TempDir dir;
    WriteText(dir / "s", "B=file\nC=3\n");
    KeyValueStore store;
    store.Add("A", "mine");
    store.Add("B", "mine");
    store.Load((dir / "s").c_str());
    EXPECT_EQ(store.Entries(), (Entries{{"A", "mine"}, {"B", "file"}, {"C", "3"}}));
    EXPECT_FALSE(store.IsModified());
}

// Byte order puts upper case before lower case ('L' before 'l'), and "LAST_" before "LATEST_"
// because 'S' comes before 'T'; a key added twice is written once with its last value.
TEST(SettingsFile, SaveWritesEveryKeyOnceInByteOrder) {
    TempDir dir;
    KeyValueStore store;
    store.Add("UPDATED_TIME", "u");
    store.Add("LATEST_DOWNLOAD", "99528558.bird");
    store.Add("lower", "l");
    store.Add("CREATED_TIME", "c");
    store.Add("LAST_DOWNLOAD_DATE", "d");
    store.Add("LATEST_DOWNLOAD", "100.bird");
    store.Save((dir / "s").c_str());
    std::vector<std::string> lines = Lines(ReadText(dir / "s"));
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "CREATED_TIME=c");
    EXPECT_EQ(lines[1].rfind("LAST_DOWNLOAD_DATE=", 0), 0u);
    EXPECT_EQ(lines[2], "LATEST_DOWNLOAD=100.bird");
    EXPECT_EQ(lines[3].rfind("UPDATED_TIME=", 0), 0u);
    // The store was modified, so Save replaces the added UPDATED_TIME with the time of saving.
    EXPECT_NE(lines[3], "UPDATED_TIME=u") << "a changed store refreshes its update time";
    EXPECT_EQ(lines[4], "lower=l");
    EXPECT_FALSE(store.IsModified());
}

// A numeric or boolean getter for a missing key inserts an empty entry without marking the store
// modified; GetString with a default does not insert one. Once an entry exists, even an empty one,
// GetString returns it instead of the default.
TEST(SettingsFile, NumericGettersLeaveAnEmptyEntryBehind) {
    TempDir dir;
    KeyValueStore store;
    EXPECT_EQ(store.GetInt("MISSING", 0), 0);
    EXPECT_EQ(store.GetHex("HEX", 7u), 7u);
    EXPECT_TRUE(store.GetBOOL("FLAG", true));
    EXPECT_EQ(store.GetDouble("REAL", 2.5), 2.5);
    EXPECT_FALSE(store.IsModified());
    EXPECT_EQ(store.GetString("OTHER", "x"), "x");
    EXPECT_EQ(store["OTHER"], nullptr);
    store.Save((dir / "s").c_str());
    EXPECT_EQ(ReadText(dir / "s"), "FLAG=\nHEX=\nMISSING=\nREAL=\n");
    EXPECT_EQ(store.GetString("MISSING", "x"), "");
    EXPECT_EQ(store.GetString("OTHER"), "");
}

// AddHex writes "0x" and eight upper-case hex digits, and GetInt on that text gives 0, not the
// default. GetInt reads 12345 from the front of "12345.bird", GetBOOL is true for "1" but false
// for "true", and an empty value falls back to the default.
TEST(SettingsFile, ValuesConvertAsTheirReadersExpect) {
    KeyValueStore store;
    store.AddHex("K", 255);
    store.Add("N", -42);
    store.Add("D", 1.5);
    store.Add("BUILD", "12345.bird");
    store.Add("ONE", "1");
    store.Add("WORD", "true");
    store.Add("EMPTY", "");
    EXPECT_STREQ(store["K"], "0x000000FF");
    EXPECT_EQ(store.GetHex("K", 0), 255u);
    EXPECT_EQ(store.GetInt("K", 5), 0);
    EXPECT_STREQ(store["N"], "-42");
    EXPECT_STREQ(store["D"], "1.500000");
    EXPECT_EQ(store.GetDouble("D", 0), 1.5);
    EXPECT_EQ(store.GetInt("BUILD", 0), 12345);
    EXPECT_TRUE(store.GetBOOL("ONE", false));
    EXPECT_FALSE(store.GetBOOL("WORD", true));
    EXPECT_EQ(store.GetInt("EMPTY", 7), 7);
    store.AddHex("BIG", 0xFFFFFFFF);
    // The largest 32-bit value survives the round trip through its hex text.
    EXPECT_EQ(store.GetHex("BIG", 0), 0xFFFFFFFFu);
}

TEST(SettingsFile, OnlyRealChangesMarkTheStoreModified) {
    TempDir dir;
    WriteText(dir / "s", "CREATED_TIME=then\nUPDATED_TIME=then\nK=v\n");
    // The path constructor loads the file at once and remembers its path for Save without
    // arguments.
    KeyValueStore store((dir / "s").c_str());
    store.Add("K", "v");
    store.Add("NEW", "");
    // Re-adding an equal value, or adding an empty value for an absent key, still creates the
    // entry but is no change.
    EXPECT_FALSE(store.IsModified()) << "same value, and an empty value for an absent key";
    EXPECT_NE(store["NEW"], nullptr);
    store.Save();
    // An unmodified store is saved with its old UPDATED_TIME.
    EXPECT_NE(ReadText(dir / "s").find("UPDATED_TIME=then\n"), std::string::npos) << "unchanged store";

    store.Add("K", "w");
    EXPECT_TRUE(store.IsModified());
    store.Save();
    EXPECT_EQ(ReadText(dir / "s").find("UPDATED_TIME=then"), std::string::npos);

    KeyValueStore other;
    // Merging another store marks this one modified only when the merge adds something.
    store.Add(other);
    EXPECT_FALSE(store.IsModified()) << "merging an empty store";
    other.Add("Z", "1");
    store.Add(other);
    EXPECT_TRUE(store.IsModified());
    EXPECT_STREQ(store["Z"], "1");
    store.Save();
    store.Clear();
    // Clear empties the entries and counts as a change.
    EXPECT_TRUE(store.IsModified());
    EXPECT_TRUE(store.Entries().empty());
}

// A 64-byte file size limit makes the write of a value of more than 5000 characters fail.
TEST(SettingsFile, FailedSaveKeepsThePreviousFile) {
    TempDir dir;
    std::string path = dir / ".settings";
    const std::string before = "CREATED_TIME=then\nLATEST_DOWNLOAD=100.bird\nUPDATED_TIME=then\n";
    WriteText(path, before);
    KeyValueStore store(path.c_str());
    store.Add("LATEST_DOWNLOAD", "99528558.bird");
    store.Add("PADDING", std::string(5000, 'p').c_str());
    LogCapture log(DEBUG_Attributes);
    {
        FileSizeLimit limit(64);
        store.Save();
    }
    // The old file is intact, no temporary file is left beside it, the store stays modified, and
    // the failure is logged with the path.
    EXPECT_EQ(ReadText(path), before);
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{".settings"}) << "no temporary file left";
    EXPECT_TRUE(store.IsModified());
    EXPECT_NE(log.Text().find("could not write attributes file: '" + path + "'"), std::string::npos)
        << log.Text();

    // Once the limit has gone out of scope, the same store saves normally and clears its modified
    // flag.
    store.Save();
    EXPECT_NE(ReadText(path).find("LATEST_DOWNLOAD=99528558.bird\n"), std::string::npos);
    EXPECT_FALSE(store.IsModified());
}

TEST(SettingsFile, FolderInPlaceOfTheFileIsReportedAndNeverWritten) {
    TempDir dir;
    std::string path = dir / "taken";
    mkdir(path.c_str(), 0755);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    // A folder where the file should be yields aErrRead and an error in the log.
    EXPECT_EQ(store.Load(path.c_str()), aErrRead);
    EXPECT_NE(log.Text().find("Attibutes: Error - cannot open attributes file: '" + path + "'"),
              std::string::npos);
    store.Add("LATEST_TRANSFER", "1.bird");
    store.Save(nullptr);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Save after that failed Load leaves the folder as it is and adds nothing next to it.
    EXPECT_EQ(Listing(dir.path), std::vector<std::string>{"taken"});
}

TEST(SettingsFile, LongLinesAreSavedWholeAndAFileTooOddToKeepIsNeverWritten) {
    TempDir dir;
    const std::string path = dir / ".settings";
    const std::string longValue(5000, 'v');
    WriteText(path, "A=1\nL=" + longValue + "\nZ=2\n");
    {
        KeyValueStore store(path.c_str());
        store.Add("N", "new");
        store.Save(nullptr);
    }
    Entries saved = KeyValueStore(path.c_str()).Entries();
    // The modified store gained a fresh UPDATED_TIME; no CREATED_TIME is added to a file that
    // lacked one.
    EXPECT_EQ(saved.erase("UPDATED_TIME"), 1u);
    EXPECT_EQ(saved, (Entries{{"A", "1"}, {"L", longValue}, {"N", "new"}, {"Z", "2"}}));

    // Beyond any line a writer makes, and a pipe that a reader would wait on for ever.
    const std::string hugeText = "A=1\nH=" + std::string(2u << 20, 'h') + "\nZ=2\n";
    const std::string huge = dir / "huge";
    WriteText(huge, hugeText);
    const std::string pipe = dir / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A file of more than two million characters and a FIFO are both refused without being created
    // anew (not aErrParam), and Save afterwards must leave both untouched.
    for (const std::string& odd : {huge, pipe}) {
        SCOPED_TRACE(odd);
        KeyValueStore store;
        EXPECT_NE(store.Load(odd.c_str()), aErrParam);
        store.Add("N", "new");
        store.Save(nullptr);
    }
    EXPECT_EQ(ReadText(huge), hugeText);
    struct stat st;
    ASSERT_EQ(lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// With no path ever given, Save falls back to ".settings" in the working directory and logs that
// default.
TEST(SettingsFile, SaveWithoutAnyPathUsesTheWorkingDirectory) {
    TempDir dir;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    LogCapture log(DEBUG_Attributes);
    KeyValueStore store;
    store.Add("K", "v");
    store.Save();
    // The working directory is restored before any check, so a failing expectation cannot leave
    // later tests in the temporary folder.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_NE(log.Text().find("Attibutes: no filename given for attributes, using default:[.settings]"),
              std::string::npos);
    EXPECT_NE(ReadText(dir / ".settings").find("K=v\n"), std::string::npos);
}

} // namespace
