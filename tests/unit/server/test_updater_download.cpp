// The Updater's server operations against the local update server, watched through a
// display that records what the user would see.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LocalUpdateServer.h"
#include "tests/unit/birdfile/BirdTestSupport.h"
#include "tests/unit/support/TestFiles.h"
#include "updater/Updater.h"

using ::testing::Contains;
using ::testing::HasSubstr;

namespace {

// Records spinner calls as "+label" or "-label" and keeps every info and error text, so tests can
// check what the user was shown; progress calls are ignored.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool on, const char* label) override {
        spins.push_back(std::string(on ? "+" : "-") + (label ? label : ""));
    }
    void info_message(const char* text) override { infos.push_back(text); }
    void error_message(const char* text) override { errors.push_back(text); }

    std::vector<std::string> infos, errors, spins;
};

// Replies to op=bird are delayed by half a second, which gives the spinner test turns to count;
// the fingerprint maps to serial 0000ABCD and build 124.
const char INDEX[] = R"({"current": 123, "firmware": "QX", "builds": {"123": "1.2.3", "124": "1.10.0"},
 "fingerprints": {"00000001 00000002 00000003 00000004": {"serial": "0000ABCD", "build": 124}},
 "delays": {"bird": 0.5}})";

using testsupport::TempDir;

// A small firmware file that loads; `tag` tells builds apart.
std::string Bird(uint8_t tag) {
    using namespace birdtest;
    // One record of sixteen bytes equal to tag at address 0x100, wrapped into a whole file, so
    // builds 123 and 124 get different contents.
    const Bytes file = Wrap(Body({Record(1, AddressedData(0x100, Bytes(16, tag)))}));
    return std::string(file.begin(), file.end());
}

// Gives an empty string for a missing file, so checks for absent text pass then too.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct DownloadTest : ::testing::Test {
    // Members are built in declaration order, so server and store exist before updater reads their
    // URL and path here; declaring updater earlier would hand it unset values.
    DownloadTest() : server(INDEX), updater(server.url().c_str(), store.path.c_str(), display) {
        server.writeFile("123.bird", Bird(123));
        server.writeFile("124.bird", Bird(124));
    }
    LocalUpdateServer server;
    TempDir store;
    RecordingDisplay display;
    Updater updater;
};

} // namespace

TEST_F(DownloadTest, BuildTextThatIsNoNumberSendsNoRequest) {
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "abc", false, false), 0u);
    EXPECT_THAT(display.errors, Contains("Build number 'abc' must be an number"));
    EXPECT_EQ(updater.Download_Firmware(0, "", false, false), 0u);
    EXPECT_THAT(display.errors, Contains("Serial Number must be non-zero"));
    // Both bad inputs are refused before any request is sent, so the server's log stays empty.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadTest, BuildTextIsReadUpToItsFirstNonDigit) {
    // Digits are read up to the first other character, so "124a" asks for build 124; the file
    // lands in a folder named by the serial as eight hex digits.
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "124a", false, false), 124u);
    EXPECT_EQ(slurp(store.path + "/40F5849A/124.bird"), Bird(124));
    EXPECT_EQ(server.requests().back(), "/cgi/u?bld=124&fw=QX&no_cal=false&op=bird&sn=40F5849A&");
}

TEST_F(DownloadTest, SpinnerTurnsAboutEveryTenthOfASecondAndIsClearedAtTheEnd) {
    // An empty build text takes the server's current build, 123.
    ASSERT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 123u);
    ASSERT_GE(display.spins.size(), 2u);
    EXPECT_EQ(display.spins.back(), "-Downloading");
    // Every entry but the last is a turn; the last must switch the spinner off.
    const size_t turns = display.spins.size() - 1;
    // The reply takes half a second: about five turns. Far more would mean a busy loop.
    EXPECT_GE(turns, 3u);
    EXPECT_LE(turns, 30u);
    for (size_t i = 0; i < turns; ++i)
        EXPECT_EQ(display.spins[i], "+Downloading");
}

TEST_F(DownloadTest, FileThatCannotBeWrittenIsReportedAndNotRecorded) {
    // A folder where the file should go makes the write fail.
    ASSERT_EQ(mkdir((store.path + "/40F5849A").c_str(), 0755), 0);
    // A folder already standing at the file's path makes the write fail.
    ASSERT_EQ(mkdir((store.path + "/40F5849A/123.bird").c_str(), 0755), 0);
    EXPECT_EQ(updater.Download_Firmware(0x40F5849A, "", false, false), 0u);
    ASSERT_FALSE(display.errors.empty());
    EXPECT_THAT(display.errors.back(), HasSubstr("Failed to write file with"));
    // The failed download must not be recorded as the latest one in the serial's settings file.
    EXPECT_THAT(slurp(store.path + "/40F5849A/.settings"), ::testing::Not(HasSubstr("LATEST_DOWNLOAD")));
}

TEST_F(DownloadTest, StoreThatCannotBeOpenedStopsTheDownload) {
    const std::string file = store.path + "/plain-file";
    std::ofstream(file) << "x";
    // The store path lies below a regular file, so the store cannot be created.
    Updater blocked(server.url().c_str(), (file + "/updater").c_str(), display);
    EXPECT_EQ(blocked.Download_Firmware(0x40F5849A, "", false, false), 0u);
    ASSERT_FALSE(display.errors.empty());
    EXPECT_THAT(display.errors.back(),
                HasSubstr("Failed to Create UpdaterStore in: Download_Firmware - Exception: "));
}

TEST_F(DownloadTest, FingerprintFindsTheDeviceAndItsBuild) {
    Fingerprint fp;
    fp.words[0] = 1, fp.words[1] = 2, fp.words[2] = 3, fp.words[3] = 4;
    EXPECT_EQ(updater.Download_Firmware(fp, "", false), 124u);
    EXPECT_EQ(slurp(store.path + "/0000ABCD/124.bird"), Bird(124));
    // The fingerprint goes out first with op=fix, and the answer supplies both the serial folder
    // and the build.
    EXPECT_EQ(server.requests().front(),
              "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
    EXPECT_EQ(updater.Download_Firmware(fp, "123", false), 123u) << "a given build wins over the server's";

    fp.words[3] = 5;
    // No fingerprint entry matches 1 2 3 5, so no recovery information comes back and nothing is
    // downloaded.
    EXPECT_EQ(updater.Download_Firmware(fp, "", false), 0u);
    EXPECT_THAT(display.errors,
                Contains("Failed to retrieve recovery information from Vantorix update server"));
}
