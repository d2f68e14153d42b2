/*
 * Exercises UpdaterStore, which owns a root folder holding one folder per device named by the
 * serial as eight upper-case hex digits, and UpdaterStoreItem, which names a folder or file under
 * a base path together with its settings. Constructing the store creates the root and its parents;
 * AddDevice makes a device folder with a .settings file, and FindDevice and FindLocalBuilds return
 * items for what is already on disk. Items then write whole files into their folder and read bird
 * files, which MakeBird produces by running a Python script from the source tree.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <sys/stat.h>

#include "StoreTestSupport.h"
#include "store/UpdaterStore.h"

using namespace storetest;

namespace {

bool IsDir(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool MakeBird(const std::string& out, const std::string& args) {
    // SOURCE_DIR is joined to the neighbouring literals at compile time; timeout caps the script
    // at 60 seconds, and only a zero exit status counts as success.
    std::string command = "timeout 60 python3 '" SOURCE_DIR "/tests/sim/birdmaker.py' '" + out + "' " + args;
    return std::system(command.c_str()) == 0;
}

TEST(UpdaterStore, RootIsCreatedWithItsParentsOnce) {
    TempDir dir;
    // Three missing levels, which the constructor has to create in one go.
    std::string root = dir / "home/.vantorix/updater";
    {
        LogCapture log(DEBUG_Updater);
        UpdaterStore store(root.c_str());
        EXPECT_EQ(store.BasePath(), root);
        EXPECT_TRUE(IsDir(root));
        EXPECT_NE(log.Text().find("UpdaterStore: Created directory [" + root + "]."), std::string::npos);
    }
    LogCapture log(DEBUG_Updater);
    UpdaterStore again(root.c_str());
    // A second store on the same root logs that it already exists rather than creating it again.
    EXPECT_NE(log.Text().find("UpdaterStore: [" + root + "] already exists."), std::string::npos);
}

// A root that is a file, or lies below one, throws std::runtime_error with the messages below.
TEST(UpdaterStore, RootThatCannotBeADirectoryThrows) {
    TempDir dir;
    WriteText(dir / "file", "x");
    struct Case {
        std::string root;
        std::string message;
    } cases[] = {
        {dir / "file", "UpdaterStore: " + (dir / "file") + " exists and is a file"},
        {dir / "file/below",
         "UpdaterStore: Could not create directory " + (dir / "file/below") + " error 12"},
    };
    for (const Case& c : cases) {
        try {
            UpdaterStore store(c.root.c_str());
            ADD_FAILURE() << "no exception for " << c.root;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(UpdaterStore, AddDeviceMakesTheSerialFolderWithItsSettings) {
    TempDir dir;
    UpdaterStore store(dir.path.c_str());
    // 0x40F5849A becomes the folder name "40F5849A", and 0x1A is zero-padded to "0000001A"; the
    // item's base path is the root and its name is the folder.
    UpdaterStoreItem item = store.AddDevice(0x40F5849Au);
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.BasePath(), dir.path);
    EXPECT_EQ(item.Name(), "40F5849A");
    EXPECT_EQ(item.Type(), STORE_ITEM_DIRECTORY);
    std::string settings = dir / "40F5849A/.settings";
    std::vector<std::string> lines = Lines(ReadText(settings));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("CREATED_TIME=", 0), 0u);
    EXPECT_EQ(lines[1].rfind("UPDATED_TIME=", 0), 0u);

    item.Settings().Add("LATEST_DOWNLOAD", "99528558.bird");
    item.Settings().Save();
    std::string recorded = ReadText(settings);
    // AddDevice on an existing folder keeps its settings; GetInt reads 99528558 from the front of
    // "99528558.bird".
    UpdaterStoreItem again = store.AddDevice(0x40F5849Au);
    EXPECT_EQ(ReadText(settings), recorded) << "an existing folder keeps its settings";
    EXPECT_EQ(again.Settings().GetInt("LATEST_DOWNLOAD", 0), 99528558);

    store.AddDevice(0x1Au);
    EXPECT_TRUE(IsDir(dir / "0000001A"));
}

TEST(UpdaterStore, FindDeviceReportsAndFillsTheFolder) {
    TempDir dir;
    UpdaterStore store(dir.path.c_str());
    {
        LogCapture log(DEBUG_Updater);
        UpdaterStoreItem out;
        // A miss returns false, leaves the out item invalid and logs the padded serial.
        EXPECT_FALSE(store.FindDevice(0x1Au, &out));
        EXPECT_FALSE(out.IsValid());
        EXPECT_NE(log.Text().find("UpdaterStore: FindDevice Not Found 0000001A."), std::string::npos);
    }
    store.AddDevice(0x1Au);
    UpdaterStoreItem out;
    EXPECT_TRUE(store.FindDevice(0x1Au, &out));
    // A null out pointer is allowed when only the answer is wanted.
    EXPECT_TRUE(store.FindDevice(0x1Au, nullptr));
    EXPECT_EQ(out.BasePath(), dir.path);
    EXPECT_EQ(out.Name(), "0000001A");
    EXPECT_EQ(out.Type(), STORE_ITEM_DIRECTORY);
    EXPECT_EQ(out.Settings().Path(), dir / "0000001A/.settings");
    EXPECT_NE(out.Settings()["CREATED_TIME"], nullptr);
}

// A store root named after a device, as someone keeping one store per module might do.
TEST(UpdaterStore, FindDeviceMatchesEntriesNotTheRootPath) {
    TempDir dir;
    std::string root = dir / "40F5849A";
    UpdaterStore store(root.c_str());
    UpdaterStoreItem out;
    // The root's own name matches no device; only entries inside it count.
    EXPECT_FALSE(store.FindDevice(0x40F5849Au, &out));
    store.AddDevice(0x1Au);
    store.AddDevice(0x40F5849Au);
    ASSERT_TRUE(store.FindDevice(0x40F5849Au, &out));
    EXPECT_EQ(out.BasePath(), root);
    EXPECT_EQ(out.Name(), "40F5849A");
    EXPECT_EQ(Listing(root), (std::vector<std::string>{"0000001A", "40F5849A"}))
        << "nothing written into the root";
}

TEST(UpdaterStore, LocalBuildsAreTheVisibleFilesOfTheFolder) {
    TempDir dir;
    UpdaterStore store(dir.path.c_str());
    // The vector starts with one element because FindLocalBuilds appends; with no device folder it
    // still returns true and adds nothing.
    std::vector<UpdaterStoreItem> items(1);
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));
    EXPECT_EQ(items.size(), 1u) << "no folder adds nothing";
    items.clear();

    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    WriteText(dir / "40F5849A/99528558.bird", "x");
    WriteText(dir / "40F5849A/100.bird", "y");
    // Dot-prefixed files, including .settings and left-over temporaries, are not reported as
    // builds.
    WriteText(dir / "40F5849A/.100.bird.4242.tmp", "left over by an interrupted download");
    EXPECT_TRUE(store.FindLocalBuilds(0x40F5849Au, items));
    ASSERT_EQ(items.size(), 2u);
    std::vector<std::string> names;
    for (const UpdaterStoreItem& item : items) {
        names.push_back(item.Name());
        EXPECT_EQ(item.Type(), STORE_ITEM_FILE);
        EXPECT_EQ(item.BasePath(), dir / "40F5849A");
        EXPECT_NE(item.Settings()["CREATED_TIME"], nullptr);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"100.bird", "99528558.bird"}));
    // Each file item has its own settings, yet the build file's content stays unchanged.
    EXPECT_EQ(ReadText(dir / "40F5849A/100.bird"), "y") << "a file entry's settings never touch the file";
}

TEST(UpdaterStoreItem, WriteFileReplacesWholeFilesOnly) {
    TempDir dir;
    UpdaterStore store(dir.path.c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    const std::string folder = dir / "40F5849A";

    // Null data is refused with aErrNotFound, and no file appears.
    EXPECT_EQ(device.WriteFile("1.bird", nullptr, 10), aErrNotFound);
    EXPECT_FALSE(device.FileExists("1.bird"));

    const std::string first(3000, 'a');
    EXPECT_EQ(device.WriteFile("1.bird", reinterpret_cast<const unsigned char*>(first.data()), first.size()),
              aErrNone);
    EXPECT_EQ(ReadText(folder + "/1.bird"), first);
    EXPECT_TRUE(device.FileExists("1.bird"));

    const std::string second(100000, 'b');
    {
        // The 4096-byte limit makes the 100000-byte write fail with aErrIO; the old file must
        // survive and no temporary file may remain.
        FileSizeLimit limit(4096);
        EXPECT_EQ(
            device.WriteFile("1.bird", reinterpret_cast<const unsigned char*>(second.data()), second.size()),
            aErrIO);
    }
    EXPECT_EQ(ReadText(folder + "/1.bird"), first) << "the old file survives a failed write";
    std::vector<std::string> names = Listing(folder);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".settings", "1.bird"}));

    EXPECT_EQ(
        device.WriteFile("1.bird", reinterpret_cast<const unsigned char*>(second.data()), second.size()),
        aErrNone);
    EXPECT_EQ(ReadText(folder + "/1.bird"), second);

    // An item for a folder that does not exist cannot write into it.
    UpdaterStoreItem gone(dir.path.c_str(), "FFFFFFFF", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("1.bird", reinterpret_cast<const unsigned char*>("x"), 1), aErrNotFound);
}

TEST(UpdaterStoreItem, ReadBirdFileLoadsValidFilesAndNamesInvalidOnes) {
    TempDir dir;
    UpdaterStore store(dir.path.c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    // ASSERT stops the test when the script cannot produce the file.
    ASSERT_TRUE(MakeBird(dir / "40F5849A/99528558.bird", "--build 99528558"));
    BirdFile bird = device.ReadBirdFile("99528558.bird");
    EXPECT_EQ(bird.GetBuild(), 99528558u);
    EXPECT_FALSE(bird.FindBlocks(BirdFile::FIRMWARE).empty());

    WriteText(dir / "40F5849A/bad.bird", "not a bird file");
    ASSERT_EQ(mkfifo((dir / "40F5849A/pipe.bird").c_str(), 0600), 0);
    // Content that is not a bird file, a missing file and a FIFO all throw the same "Invalid bird"
    // message with the full path, and the FIFO must not block the read.
    for (const char* name : {"bad.bird", "missing.bird", "pipe.bird"}) {
        try {
            device.ReadBirdFile(name);
            ADD_FAILURE() << name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid bird " + (dir / "40F5849A/") + name);
        }
    }
}

TEST(UpdaterStoreItem, CopiesCarryTheirSettings) {
    TempDir dir;
    UpdaterStore store(dir.path.c_str());
    UpdaterStoreItem device = store.AddDevice(0x40F5849Au);
    device.Settings().Add("LATEST_TRANSFER", "5.bird");
    // A copy keeps the settings path and the unsaved modification of the original.
    UpdaterStoreItem copy = device;
    EXPECT_EQ(copy.Settings().Path(), device.Settings().Path());
    EXPECT_TRUE(copy.Settings().IsModified());
    EXPECT_EQ(copy.Settings().GetInt("LATEST_TRANSFER", 0), 5);
    // A default item is invalid, has type STORE_ITEM_NONE and settings with an empty path.
    UpdaterStoreItem none;
    EXPECT_FALSE(none.IsValid());
    EXPECT_EQ(none.Type(), STORE_ITEM_NONE);
    EXPECT_TRUE(none.Settings().Path().empty());
}

} // namespace
