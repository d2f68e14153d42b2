/*
 * Runs UpdaterApp_Run end to end on argument lists and checks which updater operations it calls,
 * in what order and with which arguments, what status it returns, and which lines reach the
 * display on which stream. FakeUpdater stands in for UpdaterOperations: each override appends one
 * text line to a vector the fixture owns and returns a canned value from its Answers.
 * DispatchTest::run builds argv, always appends "-i <temp dir>", and passes a factory lambda that
 * records the server URL and store path and returns a new FakeUpdater. The constructed flag shows
 * whether that factory ran. Diagnostics fired from duringDeviceAccess test the permission hints
 * printed after a command's own messages.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "RecordingDisplay.h"
#include "aDiag.h"
#include "app/App.h"
#include "display/Log.h"

namespace {

// Records each call with its arguments; answers as the test sets it up.
class FakeUpdater : public UpdaterOperations {
  public:
    // The defaults describe a device on which every operation succeeds; tests copy the struct and
    // change single fields to make chosen operations fail.
    struct Answers {
        uint32_t downloadedBuild = 99528558;
        bool updateOk = true;
        bool recoverOk = true;
        bool fingerprintOk = true;
        // One entry gives the list commands something to print; clearing the list gives an empty
        // answer rather than a failure.
        BuildList builds{{"100", "2.11.5"}};
        std::string jwt = "eyJ.token";
        std::vector<DeviceInfo> devices;
        // Runs inside device-touching calls, as the library's reports would arrive.
        std::function<void()> duringDeviceAccess = [] {};
    };

    // calls_ refers to the fixture's vector, so the record stays readable after the app is done
    // with this object; the answers are copied by value.
    FakeUpdater(std::vector<std::string>& calls, const Answers& answers) : calls_(calls), answers_(answers) {}

    void Set_UEIBytes_Load(bool enable) override {
        calls_.push_back(std::string("uei ") + (enable ? "1" : "0"));
    }
    // Only discovery and the fingerprint read invoke duringDeviceAccess, so diagnostics a test
    // injects are raised only during these two calls.
    std::vector<DeviceInfo> Discover_Devices(linkType type) override {
        calls_.push_back("discover " + std::to_string(type));
        answers_.duringDeviceAccess();
        return answers_.devices;
    }
    std::vector<DeviceInfo> Discover_QLNetwork_Devices(uint32_t router, linkType type) override {
        calls_.push_back("netdiscover " + hex(router) + " " + std::to_string(type));
        return answers_.devices;
    }
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override,
                               bool noCal) override {
        // Format example: "download 40F5849A [12] TF" is the serial as eight hex digits, the build
        // text in brackets (empty when none is given), then the override and noCal flags as T or
        // F.
        calls_.push_back("download " + hex(serial) + " [" + build + "] " + flag(override) + flag(noCal));
        return answers_.downloadedBuild;
    }
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t address,
                         uint32_t router, bool override) override {
        // The numeric build is whatever the app passes: the downloaded build when -G runs first,
        // or 0 when -b is missing or not numeric, as the "-b abc" case shows.
        calls_.push_back("update " + hex(serial) + " " + std::to_string(build) + " [" + birdFile + "] " +
                         std::to_string(address) + " " + hex(router) + " " + flag(override));
        return answers_.updateOk;
    }
    BuildList Get_BuildList(uint32_t serial) override {
        calls_.push_back("builds " + hex(serial));
        return answers_.builds;
    }
    BuildList Get_BuildListLocal(uint32_t serial) override {
        calls_.push_back("local " + hex(serial));
        return answers_.builds;
    }
    std::string Get_JWT(uint32_t serial) override {
        calls_.push_back("jwt " + hex(serial));
        return answers_.jwt;
    }
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& birdFile, uint32_t baud, bool reset) override {
        // Only words 0 and 3 are checked because they are the ones this fake writes; a caller
        // passing a fresh Fingerprint gets " zeroed" in the record.
        bool zeroed = fingerprint.words[0] == 0 && fingerprint.words[3] == 0;
        calls_.push_back("fingerprint " + port + " " + hex(serial) + " [" + birdFile + "] " +
                         std::to_string(baud) + " " + flag(reset) + (zeroed ? " zeroed" : ""));
        answers_.duringDeviceAccess();
        // The words are written even when fingerprintOk is false; ResultsAreShown expects them
        // printed as "[ 00000011 00000000 00000000 A0B0C0D0 ]".
        fingerprint.words[0] = 0x11;
        fingerprint.words[3] = 0xA0B0C0D0;
        return answers_.fingerprintOk;
    }
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& birdFile, bool override) override {
        calls_.push_back("recover " + port + " " + std::to_string(build) + " " + std::to_string(baud) + " " +
                         hex(serial) + " [" + birdFile + "] " + flag(override));
        return answers_.recoverOk;
    }

  private:
    // Nine bytes hold eight hex digits plus the terminator; %08X pads with zeros, so 7 becomes
    // "00000007" and 0x1A becomes "0000001A".
    static std::string hex(uint32_t v) {
        char text[9];
        snprintf(text, sizeof(text), "%08X", v);
        return text;
    }
    static std::string flag(bool b) { return b ? "T" : "F"; }

    std::vector<std::string>& calls_;
    Answers answers_;
};

class DispatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp fills in the XXXXXX in place, so pattern becomes the directory name; the ASSERT
        // ends the test if no directory could be made.
        char pattern[] = "/tmp/dispatchXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        // The same call runs in SetUp and TearDown, so each test starts and ends with the same log
        // state.
        Log::DeactivatePackage(0xFFFFFFFFu);
    }
    void TearDown() override {
        // Removes the temporary directory with everything the app created in it, including the
        // updater store; the path is single-quoted for the shell.
        std::system(("rm -rf '" + dir + "'").c_str());
        Log::DeactivatePackage(0xFFFFFFFFu);
    }

    // Runs the command line with "-i <dir>" appended.
    int run(std::vector<const char*> words, const FakeUpdater::Answers& answers = FakeUpdater::Answers()) {
        // store owns the strings and is not resized after pointers into it are taken, so every
        // char* in argv stays valid for the call; argv[0] is the program name.
        std::vector<std::string> store{"Updater"};
        for (const char* w : words)
            store.emplace_back(w);
        store.emplace_back("-i");
        store.emplace_back(dir);
        std::vector<char*> argv;
        for (std::string& s : store)
            argv.push_back(&s[0]);
        // The trailing null matches a real main's argv but is not counted in argc.
        argv.push_back(nullptr);
        // Reset before each run so a test can tell whether this run called the factory.
        constructed = false;
        return UpdaterApp_Run(static_cast<int>(store.size()), argv.data(), display,
                              [&](const char* url, const char* storePath, UpdaterDisplayInterface&) {
                                  constructed = true;
                                  serverURL = url;
                                  this->storePath = storePath;
                                  return std::unique_ptr<UpdaterOperations>(new FakeUpdater(calls, answers));
                              });
    }

    std::string dir;
    RecordingDisplay display;
    std::vector<std::string> calls;
    bool constructed = false;
    std::string serverURL;
    std::string storePath;
};

TEST_F(DispatchTest, CommandsRunInTheirFixedOrderWithTheirArguments) {
    // The expected lists show that order comes from the app, not the command line: "-U -G" still
    // downloads first and updates with the build the download returned. Discovery (-D) excludes
    // the update and list commands, and among -U, -B, -L and -J only the first present in that
    // order runs. -I, -C and -Z make no calls.
    struct Case {
        std::vector<const char*> words;
        int status;
        std::vector<std::string> calls;
    } cases[] = {
        {{"-U", "-G", "-d", "40F5849A"},
         0,
         {"download 40F5849A [] FF", "uei 1", "update 40F5849A 99528558 [] 0 00000000 F"}},
        {{"-G", "-U", "-d", "40F5849A", "-b", "12", "-OVERRIDE", "-m", "0", "-f", "x.bird", "-r", "D272031D"},
         0,
         {"download 40F5849A [12] TF", "uei 0", "update 40F5849A 99528558 [x.bird] 0 D272031D T"}},
        {{"-U", "-d", "40F5849A", "-b", "abc"}, 0, {"uei 1", "update 40F5849A 0 [] 0 00000000 F"}},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyUSB0", "-o", "9600", "-b", "5"},
         0,
         {"uei 1", "recover /dev/ttyUSB0 5 9600 00000000 [] F"}},
        {{"-N", "-G", "-D", "-s", "USB", "-d", "1A"},
         0,
         {"fingerprint USB BFEEFAEB [] 115200 T zeroed", "download 0000001A [] FF", "discover 1"}},
        {{"-D", "-U", "-B", "-d", "1"}, 0, {"discover 1"}},
        {{"-D", "-t", "TCP"}, 0, {"discover 2"}},
        {{"-D", "-t", "RECOVER"}, 0, {"discover 1"}},
        {{"-D", "-r", "D272031D"}, 0, {"netdiscover D272031D 0"}},
        {{"-D", "-r", "D272031D", "-t", "USB"}, 0, {"netdiscover D272031D 1"}},
        {{"-U", "-B", "-L", "-J", "-d", "7"}, 0, {"uei 1", "update 00000007 0 [] 0 00000000 F"}},
        {{"-B", "-L", "-J", "-d", "7"}, 0, {"builds 00000007"}},
        {{"-L", "-J", "-d", "7"}, 0, {"local 00000007"}},
        {{"-J", "-d", "7"}, 0, {"jwt 00000007"}},
        {{"-I", "-d", "7"}, 0, {}},
        {{"-C"}, 0, {}},
        {{"-Z", "anything"}, 0, {}},
    };
    for (const Case& c : cases) {
        calls.clear();
        display.lines.clear();
        // On mismatch the message names the first word of the case and dumps every display line.
        EXPECT_EQ(run(c.words), c.status) << c.words[0] << display.all();
        EXPECT_EQ(calls, c.calls) << c.words[0];
    }
}

TEST_F(DispatchTest, FailuresGiveStatusOneAndTheirMessagesOnTheErrorStream) {
    // These answers make every operation fail, return build 0, an empty token and an empty build
    // list.
    FakeUpdater::Answers failing;
    failing.downloadedBuild = 0;
    failing.updateOk = false;
    failing.recoverOk = false;
    failing.fingerprintOk = false;
    failing.jwt = "";
    failing.builds.clear();
    struct Case {
        std::vector<const char*> words;
        // With a null errorLine the run must still exit 1, the failure being reported only through
        // the operation's result.
        const char* errorLine; // null: none expected from main
        std::vector<std::string> calls;
    } cases[] = {
        {{"-U", "-d", "1"}, nullptr, {"uei 1", "update 00000001 0 [] 0 00000000 F"}},
        {{"-U"}, "Must specify the specific device to be updated", {"uei 1"}},
        {{"-U", "-t", "RECOVER", "-s", "USB"}, nullptr, {"uei 1", "recover USB 0 115200 00000000 [] F"}},
        {{"-G", "-d", "1"}, nullptr, {"download 00000001 [] FF"}},
        {{"-G", "-U"}, "-G must specify a specific device via -d", {}},
        {{"-N", "-U", "-d", "2"}, "Must specify the serial port used for connecting", {}},
        {{"-N", "-s", "/dev/null"},
         "Got no response from chip",
         {"fingerprint /dev/null BFEEFAEB [] 115200 T zeroed"}},
        {{"-B"}, "Error must supply a serial number for the List Builds command", {}},
        {{"-L"}, "Error must supply a serial number for the List Local Builds command", {}},
        {{"-J"}, "Error must supply a serial number for the Get JWT command", {}},
        {{"-J", "-d", "3"}, nullptr, {"jwt 00000003"}},
        {{"-B", "-d", "3"}, nullptr, {"builds 00000003"}},
    };
    for (const Case& c : cases) {
        calls.clear();
        display.lines.clear();
        // Every case must exit 1, whether it stopped before any call or after a failing one.
        EXPECT_EQ(run(c.words, failing), 1) << c.words[0] << display.all();
        EXPECT_EQ(calls, c.calls) << c.words[0];
        if (c.errorLine != nullptr) {
            EXPECT_TRUE(display.isError(c.errorLine)) << display.all();
        }
    }
    // A failed download does not end the run: the fingerprint and the other commands still follow.
    calls.clear();
    // Status 0 although the download returned build 0: the failed download is not fatal, and the
    // local list that follows answers with an empty list.
    EXPECT_EQ(run({"-G", "-L", "-d", "1"}, failing), 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"download 00000001 [] FF", "local 00000001"}));
    // ... and a download that works does not hide a failed fingerprint read.
    FakeUpdater::Answers noChip;
    noChip.fingerprintOk = false;
    calls.clear();
    EXPECT_EQ(run({"-N", "-s", "USB", "-G", "-d", "1"}, noChip), 1);
    // Both the fingerprint read and the download ran, yet the failed read alone makes the status
    // 1.
    EXPECT_EQ(calls.size(), 2u);
}

// A list command without -d prints the usage heading on the error stream but not the full
// parameter section.
TEST_F(DispatchTest, MissingSerialForListCommandsShowsTheShortUsage) {
    EXPECT_EQ(run({"-B"}), 1);
    EXPECT_TRUE(display.isError("Application Usage:"));
    EXPECT_FALSE(display.has("Parameters to commands:"));
}

TEST_F(DispatchTest, MessagesGoToTheStreamOfTheirLevel) {
    // The serial is accepted with a 0x prefix and shown without it; the version banner goes to the
    // normal stream, not the error stream.
    EXPECT_EQ(run({"-G", "-d", "0x40F5849A"}), 0);
    EXPECT_FALSE(display.isError("Updater (Version: 2.11.5 Oct 13 2025)"));
    EXPECT_TRUE(display.has("Updater (Version: 2.11.5 Oct 13 2025)"));
    for (const char* line : {"Retrieving firmware for device with serial number 40F5849A",
                             "No build specified", "Using Latest build"}) {
        EXPECT_TRUE(display.has(line)) << line;
        EXPECT_FALSE(display.isError(line)) << line;
    }
    display.lines.clear();
    EXPECT_EQ(run({"-G", "-d", "1", "-b", "77"}), 0);
    EXPECT_TRUE(display.has("Retrieving firmware build 77"));
    EXPECT_FALSE(display.has("No build specified"));
    display.lines.clear();
    // With -r and no -t, network discovery reports the link type as Unknown, matching "netdiscover
    // D272031D 0" in the first test, while plain -D searches over USB, matching "discover 1".
    EXPECT_EQ(run({"-D", "-r", "0xD272031D"}), 0);
    EXPECT_TRUE(display.has("Searching for Quadrelle Network devices connected to D272031D"));
    EXPECT_TRUE(display.has("Discovered Devices: (Unknown)"));
    display.lines.clear();
    EXPECT_EQ(run({"-D"}), 0);
    EXPECT_TRUE(display.has("Searching for Quadrelle devices"));
    EXPECT_TRUE(display.has("Discovered Devices: (USB)"));
    EXPECT_TRUE(display.has("    No devices found."));
}

TEST_F(DispatchTest, ResultsAreShown) {
    FakeUpdater::Answers answers;
    EXPECT_EQ(run({"-N", "-s", "USB"}, answers), 0);
    EXPECT_TRUE(display.has("[ 00000011 00000000 00000000 A0B0C0D0 ]")) << display.all();
    EXPECT_EQ(run({"-J", "-d", "1"}, answers), 0);
    EXPECT_TRUE(display.has("eyJ.token"));
    EXPECT_EQ(run({"-B", "-d", "1"}, answers), 0);
    EXPECT_TRUE(display.has("Build List for device [00000001]:\n"));
    answers.builds.clear();
    EXPECT_EQ(run({"-L", "-d", "1"}, answers), 0); // an empty store is an answer, not a failure
    EXPECT_TRUE(display.has("No builds found for device [00000001]"));
}

TEST_F(DispatchTest, UsageWithoutCommandsAndHelpNeverTouchTheStore) {
    // full and extended say whether the "Parameters to commands:" and "Extended Parameters:"
    // sections must appear; the cases show "-X 0 -H" gives the extended section while "-h -X 0"
    // does not, and "-Y" or a non-hex serial exit 1.
    struct Case {
        std::vector<const char*> words;
        int status;
        bool full;
        bool extended;
    } cases[] = {
        {{}, 0, false, false},
        {{"-q"}, 0, false, false}, // unknown options are ignored
        {{"-h", "-Y"}, 0, true, false},
        {{"--he"}, 0, true, false},
        {{"-X", "0", "-H"}, 0, true, true},
        {{"-h", "-X", "0"}, 0, true, false},
        {{"-Y"}, 1, false, false},
        {{"-d", "XYZ", "-U"}, 1, false, false},
    };
    std::string storeDir = dir + "/updater";
    for (const Case& c : cases) {
        display.lines.clear();
        EXPECT_EQ(run(c.words), c.status);
        EXPECT_FALSE(constructed);
        EXPECT_TRUE(display.has("Updater (Version:"));
        EXPECT_TRUE(display.isError("Application Usage:"));
        EXPECT_EQ(display.has("Parameters to commands:"), c.full);
        EXPECT_EQ(display.has("Extended Parameters:"), c.extended);
        struct stat st;
        // A failing stat means the updater store under the temporary directory was never created.
        EXPECT_NE(stat(storeDir.c_str(), &st), 0);
    }
}

TEST_F(DispatchTest, StoreDirectoryIsCreatedBeforeTheUpdaterAndNamedInIt) {
    // Fixing the umask at 022 makes the 0755 check below independent of the umask the tests run
    // with; the old value is restored right after the run.
    mode_t old = umask(022);
    EXPECT_EQ(run({"-I", "-u", "http://127.0.0.1:9/cgi/u"}), 0);
    umask(old);
    EXPECT_TRUE(constructed);
    // The store path is "<-i directory>/updater", and the -u URL reaches the factory unchanged.
    EXPECT_EQ(storePath, dir + "/updater");
    EXPECT_EQ(serverURL, "http://127.0.0.1:9/cgi/u");
    struct stat st;
    ASSERT_EQ(stat(storePath.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST_F(DispatchTest, AStoreThatCannotBeMadeStopsTheRun) {
    // A plain file given as the -i directory makes the "updater" directory below it impossible to
    // create.
    std::string file = dir + "/file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // argv is built by hand because run() would append the temporary directory as -i; argc is 4
    // and no null terminator is added.
    std::vector<std::string> store{"Updater", "-I", "-i", file};
    std::vector<char*> argv;
    for (std::string& s : store)
        argv.push_back(&s[0]);
    int status =
        UpdaterApp_Run(4, argv.data(), display, [&](const char*, const char*, UpdaterDisplayInterface&) {
            constructed = true;
            return std::unique_ptr<UpdaterOperations>();
        });
    EXPECT_EQ(status, 1);
    EXPECT_FALSE(constructed);
    // The run stops with status 1 before the factory is called and names the path it could not
    // make.
    EXPECT_TRUE(display.isError("Could not find updater directory at " + file + "/updater")) << display.all();
}

// Raises one USB open diagnostic the way the library would: denied picks a permission error,
// otherwise a busy error. The path appends the address after "00", so address 4 gives
// "/dev/bus/usb/001/004".
void sReportUSB(uint8_t address, bool denied) {
    const aDiagUSBIdentity usb{1, address, 0x3A51, 0x0005};
    const std::string path = "/dev/bus/usb/001/00" + std::to_string(address);
    aDiag_Say(aDiagCauseUSBOpen, aDiagWarning, aDiagSubjectUSB, denied, denied ? aErrPermission : aErrBusy,
              denied ? -3 : -6, "LIBUSB_ERROR", path.c_str(), &usb, "skipped, open failed");
}

TEST_F(DispatchTest, ADeviceThisUserMayNotOpenIsNamedOnceAfterTheCommandsOwnMessages) {
    const std::string rulesRemedy =
        ": install the udev rules (60-quadrelle.rules, see \"Permissions\" in the README or man "
        "quadrelle-updater), then unplug the device and plug it in again; without a local login, join the "
        "plugdev group.";
    // Collects every display line that starts with "Permission denied"; rfind with position 0 is a
    // prefix test.
    auto hints = [this] {
        std::vector<std::string> found;
        for (const RecordingDisplay::Line& line : display.lines)
            if (line.text.rfind("Permission denied", 0) == 0) found.push_back(line.text);
        return found;
    };

    FakeUpdater::Answers refused;
    // A device in use is not a permission problem; of the two refused, the first is named.
    refused.duringDeviceAccess = [] {
        // Worked example: address 6 is only busy and is not counted; 4 is the first refused and is
        // named; 5 is counted as "and 1 other device"; the second report for 4 adds nothing.
        sReportUSB(6, false);
        sReportUSB(4, true);
        sReportUSB(5, true);
        sReportUSB(4, true);
    };
    EXPECT_EQ(run({"-D"}, refused), 0);
    // Guards the size()-2 index below; the command's own "No devices found." line must come just
    // before the hint, which is the last line and on the error stream.
    ASSERT_GE(display.lines.size(), 2u);
    EXPECT_EQ(display.lines[display.lines.size() - 2].text, "    No devices found.");
    EXPECT_TRUE(display.lines.back().error);
    EXPECT_EQ(hints(), std::vector<std::string>{"Permission denied: this user may not open the USB device "
                                                "/dev/bus/usb/001/004 (3a51:0005) (and 1 other device)" +
                                                rulesRemedy});

    // What was said is forgotten: the next run without refusals says nothing.
    display.lines.clear();
    // A run with no refusals prints no hint, so reports collected in an earlier run are not
    // carried into the next.
    EXPECT_EQ(run({"-D"}), 0);
    EXPECT_EQ(hints(), std::vector<std::string>{});

    FakeUpdater::Answers port;
    port.fingerprintOk = false;
    port.duringDeviceAccess = [] {
        // A refused serial port leads to the group-membership remedy instead of the USB rules
        // remedy.
        aDiag_Say(aDiagCauseSerialOpen, aDiagError, aDiagSubjectSerial, true, aErrPermission, 13,
                  "Permission denied", "/dev/ttyUSB0", nullptr, "open failed");
    };
    display.lines.clear();
    EXPECT_EQ(run({"-N", "-s", "/dev/ttyUSB0"}, port), 1);
    // The read's own failure message is the second-to-last line, and the permission hint follows
    // it.
    EXPECT_EQ(display.lines[display.lines.size() - 2].text, "Got no response from chip");
    EXPECT_EQ(hints(), std::vector<std::string>{
                           "Permission denied: this user may not open the serial port /dev/ttyUSB0: join the "
                           "dialout group (sudo adduser $USER dialout) and log in again."});
}

} // namespace
