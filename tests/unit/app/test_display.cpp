/*
 * Drives the console display, the recording display, the formatting helpers and the log, then
 * compares what they produce with exact expected text. The console tests point fd 1 at a
 * pseudo-terminal or a pipe through StdoutRedirect, close the writing end, and read everything
 * back with drain, so only bytes written during the redirect are seen. The message and format
 * tests read RecordingDisplay's lines, each with its text and error flag, and its events, in call
 * order. LogTest gives each test a fresh temporary file and clears the package mask and timestamp
 * flag afterwards, so global Log state does not carry from one test to the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <unistd.h>

#include "RecordingDisplay.h"
#include "app/AppDisplay.h"
#include "app/CLI_Display.h"
#include "display/PeerText.h"
#include "display/Log.h"

namespace {

// Standard output (fd 1) redirected to another descriptor for the life of the object.
class StdoutRedirect {
  public:
    // Flushing first keeps text already buffered by stdio from landing on the new descriptor; the
    // dup keeps the original fd 1 so the destructor can restore it.
    explicit StdoutRedirect(int fd) {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        dup2(fd, STDOUT_FILENO);
    }
    // The flush comes before dup2 so output buffered during the redirect still reaches the
    // redirected descriptor; saved_ is closed once it is copied back so no descriptor is left
    // open.
    ~StdoutRedirect() {
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

  private:
    // Duplicate of the original standard output, owned by this object until the destructor closes
    // it.
    int saved_;
};

// Everything readable on fd within a short time; a pty master gives EIO once drained.
std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    // Stops when poll finds nothing readable within 200 ms, or when read returns 0 (pipe writer
    // gone) or -1 (the pty master's EIO), so a silent writer cannot hang a test.
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) break;
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    return text;
}

// Calls every drawing entry point once, including null labels and switching progress and spinner
// off, then writes one Info line; both console tests replay this same sequence so a terminal and a
// pipe can be compared.
void drawEverything(CLI_Display& display) {
    display.display_progress(true);
    display.update_progress(0.0, nullptr);
    display.update_progress(1.0, nullptr);
    display.update_progress(0.5, "Loader");
    display.display_progress(false);
    display.update_spinner(true, "Downloading");
    display.update_spinner(true, nullptr);
    display.update_spinner(false, "Downloading");
    display.message(UpdaterDisplayInterface::Info, "plain line %d", 7);
}

TEST(ConsoleDisplay, ProgressAndSpinnerReachATerminal) {
    int master = -1, slave = -1;
    // The slave end is a real terminal, so the display draws progress and spinner there, unlike
    // the pipe test below.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw); // no "\n" -> "\r\n" translation, so the bytes arrive as written
    tcsetattr(slave, TCSANOW, &raw);
    CLI_Display display;
    {
        StdoutRedirect to(slave);
        drawEverything(display);
    }
    // Closing the slave first lets drain see the master run dry instead of waiting on a live
    // terminal.
    close(slave);
    std::string out = drain(master);
    close(master);

    // At 0.0 the arrow sits at the left edge followed by 68 spaces; at 1.0 there are 69 '=' before
    // the arrow.
    std::string empty = "\r[>" + std::string(68, ' ') + "] (  0% ) ";
    std::string full = "\r[" + std::string(69, '=') + "> ] (100% ) ";
    // With a label the bar narrows to 69 - 6 - 4 = 59 cells; at 0.5 that is 29 '=', the arrow,
    // then 59 - 29 - 1 = 29 spaces.
    int width = 69 - 6 - 4;
    std::string labelled = "\r (Loader) [" + std::string(width / 2, '=') + ">" +
                           std::string(width - width / 2 - 1, ' ') + "] ( 50% ) ";
    // Line-clearing sequence: 88 spaces between two carriage returns.
    std::string erase = "\r" + std::string(88, ' ') + "\r";
    EXPECT_NE(out.find(empty), std::string::npos) << out;
    EXPECT_NE(out.find(full), std::string::npos) << out;
    EXPECT_NE(out.find(labelled), std::string::npos) << out;
    EXPECT_NE(out.find(erase), std::string::npos);
    EXPECT_NE(out.find("\r (Downloading) "), std::string::npos);
    // The Info message ends in a newline and is the one piece of output that both a terminal and a
    // pipe receive.
    EXPECT_NE(out.find("plain line 7\n"), std::string::npos);
}

// Exact equality with the message text means any progress, spinner or erase bytes written to a
// pipe would fail this test.
TEST(ConsoleDisplay, NothingOfTheProgressKindReachesAFileOrPipe) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    CLI_Display display;
    {
        StdoutRedirect to(fds[1]);
        drawEverything(display);
    }
    close(fds[1]);
    std::string out = drain(fds[0]);
    close(fds[0]);
    EXPECT_EQ(out, "plain line 7\n");
}

// Sixteen calls cover two full rounds of the eight-frame dot cycle.
TEST(ConsoleDisplay, SpinnerFramesGrowToFiveDotsAndShrink) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    CLI_Display display;
    {
        StdoutRedirect to(slave);
        for (int i = 0; i < 16; ++i)
            display.update_spinner(true, nullptr);
    }
    close(slave);
    std::string out = drain(master);
    close(master);
    // The counter is shared by every display, so the sequence may start at any frame.
    std::vector<size_t> dots;
    // Each frame starts with "\r " followed by its dots; matches with no dots after them are
    // skipped rather than counted.
    for (size_t pos = out.find("\r "); pos != std::string::npos; pos = out.find("\r ", pos + 1)) {
        size_t n = 0;
        while (pos + 2 + n < out.size() && out[pos + 2 + n] == '.')
            ++n;
        if (n > 0) dots.push_back(n);
    }
    ASSERT_EQ(dots.size(), 16u) << out;
    const size_t cycle[] = {1, 2, 3, 4, 5, 4, 3, 2};
    size_t start = 0;
    // Finds the rotation of the cycle that fits the first three counts; one count alone is
    // ambiguous, since for example 3 appears twice in the cycle.
    while (start < 8 && !(cycle[start] == dots[0] && cycle[(start + 1) % 8] == dots[1] &&
                          cycle[(start + 2) % 8] == dots[2])) {
        ++start;
    }
    // start reaching 8 means no rotation of the cycle matched.
    ASSERT_LT(start, 8u);
    for (size_t i = 0; i < dots.size(); ++i)
        EXPECT_EQ(dots[i], cycle[(start + i) % 8]) << i;
}

// Level 7 is neither Info nor Error and is recorded as a non-error line; while muted the Error
// message is dropped but the spinner still records its event.
TEST(DisplayMessages, LevelsMutingAndTheLengthLimit) {
    RecordingDisplay display;
    display.message(UpdaterDisplayInterface::Error, "bad %s", "thing");
    display.message(UpdaterDisplayInterface::Info, "fine");
    display.message(7, "odd level is information");
    display.mute_messages(true);
    display.message(UpdaterDisplayInterface::Error, "hidden");
    display.update_spinner(true, nullptr);
    display.mute_messages(false);
    std::string huge(5000, 'x');
    display.message(UpdaterDisplayInterface::Info, "%s", huge.c_str());
    // Four lines: the hidden Error message adds none.
    ASSERT_EQ(display.lines.size(), 4u);
    EXPECT_TRUE(display.lines[0].error);
    EXPECT_FALSE(display.lines[1].error);
    EXPECT_FALSE(display.lines[2].error);
    // A 5000-character message is cut to 2047 characters.
    EXPECT_EQ(display.lines[3].text.size(), 2047u);
    EXPECT_EQ(display.events, std::vector<std::string>{"spin"}); // muting leaves the spinner alone
}

// Fingerprint words print as eight-digit upper-case hex, zero padded, so 0x1 gives 00000001;
// build-list columns are 15 characters wide and cut, so "1234567890123456789" shows as
// "123456789012345" and "10.200.3000.40000.5" as "10.200.3000.400".
TEST(DisplayFormats, VersionFingerprintJwtAndBuilds) {
    RecordingDisplay display;
    _display_app_version(display);
    Fingerprint fp;
    fp.words[0] = 0x1;
    fp.words[1] = 0xDEADBEEF;
    fp.words[2] = 0x00ABCDEF;
    fp.words[3] = 0xFFFFFFFF;
    _display_fingerprint(display, fp);
    _display_jwt(display, "a.b.c");
    _display_builds(display, BuildList{}, 0x1A);
    _display_builds(display,
                    BuildList{{"99528558", "2.11.5"}, {"1234567890123456789", "10.200.3000.40000.5"}},
                    0x40F5849A);
    std::vector<std::string> expected = {
        "Updater (Version: 2.11.5 Oct 13 2025)",
        "[ 00000001 DEADBEEF 00ABCDEF FFFFFFFF ]",
        "a.b.c",
        "No builds found for device [0000001A]",
        "Build List for device [40F5849A]:\n",
        "Build          \tVersion        ",
        // Highest version first; a version that is not three numbers goes last.
        "99528558       \t2.11.5         ",
        "123456789012345\t10.200.3000.400",
    };
    ASSERT_EQ(display.lines.size(), expected.size()) << display.all();
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(display.lines[i].text, expected[i]) << i;
        EXPECT_FALSE(display.lines[i].error) << i;
    }
}

// Every field is fixed (module 2, router 0x10, version 2.11.5, build 99528558) except the link
// type, serial and error code that a test varies.
DeviceInfo device(linkType type, uint32_t serial, uint32_t error) {
    DeviceInfo d;
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.moduleAddress = 2;
    d.spec.routerAddress = 0x10;
    d.buildNumber = 99528558;
    d.major = 2;
    d.minor = 11;
    d.patch = 5;
    d.modelName = "QuadHub";
    d.deviceName = "bench";
    d.errorCode = error;
    return d;
}

// The TCP/IP device carries error code 25 yet gets a full row, so not every nonzero code replaces
// the row with an error text as code 5 does.
TEST(DisplayFormats, DeviceListRowsFollowEachDevicesOwnLinkType) {
    RecordingDisplay display;
    _display_device_list(display, {}, linkTypeTCPIP);
    // all() marks information lines with "I: "; an empty list still prints the heading with the
    // requested link type.
    EXPECT_EQ(display.all(), "I: Discovered Devices: (TCPIP)\nI:     No devices found.\n");

    display.lines.clear();
    DeviceInfo tcp = device(linkTypeTCPIP, 0x2181F0EE, 25);
    tcp.spec.ipAddress = htonl(0xC0A80107); // 192.168.1.7
    _display_device_list(display, {device(linkTypeUSB, 0x40F5849A, 0), device(linkTypeUSB, 0x1A, 5), tcp},
                         linkTypeUSB);
    std::vector<std::string> expected = {
        "Discovered Devices: (USB)",
        "    Device    Module   Router  Model          Firmware Version (Build)    Device Name",
        "    40F5849A  02       10      QuadHub        2.11.5 (  99528558)         bench",
        "    0000001A  [Error (5): Is someone else connected to this device?]",
        "    2181F0EE  02       10      QuadHub        2.11.5 (  99528558)        [192.168.1.7]      bench",
    };
    ASSERT_EQ(display.lines.size(), expected.size()) << display.all();
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(display.lines[i].text, expected[i]) << i;

    display.lines.clear();
    // A link type the code does not name shows as "(Unknown)" and gets the heading with the IP
    // address column.
    _display_device_list(display, {tcp}, 9);
    EXPECT_EQ(display.lines[0].text, "Discovered Devices: (Unknown)");
    EXPECT_EQ(display.lines[1].text,
              "    Device    Module   Router  Model          Firmware Version (Build)   "
              "[IP address]       Device Name");
}

// The log writes to a temporary file; each test leaves the mask empty.
class LogTest : public ::testing::Test {
  protected:
    // Clearing every package bit gives each test an empty mask to start from.
    void SetUp() override {
        file = tmpfile();
        ASSERT_NE(file, nullptr);
        Log::SetOutput(file);
        Log::DeactivatePackage(0xFFFFFFFFu);
    }
    // The output is detached before fclose so the Log never keeps a closed FILE.
    void TearDown() override {
        Log::SetOutput(nullptr);
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::timestamped = false;
        fclose(file);
    }
    // Flushes the Log's writes, then reads the whole file from its start.
    std::string written() {
        fflush(file);
        rewind(file);
        std::string text;
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0)
            text.append(buffer, n);
        return text;
    }
    FILE* file = nullptr;
};

// 0x400 turns on the firmware package alone, and 1025 (0x401) adds the updater package; package 0
// is written whatever the mask holds.
TEST_F(LogTest, OnlyPackagesSwitchedOnAreWrittenAndPackageZeroAlways) {
    struct Case {
        uint32_t mask;
        const char* expected;
    } cases[] = {
        {0, "always\n"},
        {0x400, "always\nfirm\n"},
        {1025, "always\nupdater\nfirm\n"},
        {0x10000, "always\napp\n"},
        {0xFFFFFFFF, "always\nupdater\nfirm\napp\nimx\n"},
    };
    for (const Case& c : cases) {
        // A fresh file per case means written() sees only that case's lines.
        fclose(file);
        file = tmpfile();
        Log::SetOutput(file);
        Log::DeactivatePackage(0xFFFFFFFFu);
        Log::ActivatePackage(c.mask);
        Log::log(0, "always\n");
        Log::log(DEBUG_Updater, "updater\n");
        Log::log(DEBUG_Network_FIRM, "firm\n");
        Log::log(DEBUG_APP, "app\n");
        Log::log(DEBUG_iMXSerial, "imx\n");
        EXPECT_EQ(written(), c.expected) << std::hex << c.mask;
    }
    Log::DeactivatePackage(0xFFFFFFFFu);
    Log::ActivatePackage(0x401);
    Log::DeactivatePackage(0x400);
    // 0x401 with 0x400 switched off leaves 0x1.
    EXPECT_EQ(Log::Packages(), 0x1u);
}

TEST_F(LogTest, LongLinesAreCutAndNothingIsWrittenWithoutAnOutput) {
    Log::ActivatePackage(DEBUG_Updater);
    std::string huge(5000, 'y');
    // The 5000-character line is cut to 2047 characters, so the file holds exactly that many.
    Log::log(DEBUG_Updater, "%s", huge.c_str());
    EXPECT_EQ(written().size(), 2047u);
    Log::SetOutput(nullptr);
    // With no output set the line is discarded, so the file size seen after reattaching is
    // unchanged.
    Log::log(0, "lost\n"); // must not crash
    Log::SetOutput(file);
    EXPECT_EQ(written().size(), 2047u);
}

// The short format is written without a prefix, while the longer one gets a 19-character timestamp
// and " | " in front of it.
TEST_F(LogTest, TimestampPrefixesLongFormatsOnTheSameLine) {
    Log::timestamped = true;
    Log::log(0, "short\n");
    Log::log(0, "a longer line\n");
    std::string text = written();
    EXPECT_EQ(text.rfind("short\n", 0), 0u) << text;
    // The second line starts just after the first newline.
    size_t second = text.find('\n') + 1;
    std::string line = text.substr(second);
    // "YYYY:MM:DD:HH:MM:SS | a longer line"
    ASSERT_GE(line.size(), 19u + 3u);
    EXPECT_EQ(line.substr(19, 3), " | ") << line;
    EXPECT_EQ(line.substr(22), "a longer line\n");
}

} // namespace

// Each byte of a control character, a C1 code in either form, or a broken or overlong UTF-8
// sequence becomes '?', while tab, newline and well-formed multibyte letters are kept; "\xc2\x9b"
// therefore turns into two question marks.
TEST(PeerText, ControlCharactersAreReplacedAndPrintableTextKept) {
    struct Case {
        const char* name;
        std::string in, out;
    } cases[] = {
        {"plain text with line feed and tab", "Lab-East\tv1\n", "Lab-East\tv1\n"},
        {"escape sequences and bell", "a\x1b]0;t\x07\x1b[2Jb", "a?]0;t??[2Jb"},
        {"carriage return and DEL", "x\ry\x7f", "x?y?"},
        {"raw C1 introducer", "\x9b" "31m", "?31m"},
        {"C1 in UTF-8 form", "\xc2\x9b" "31m", "??31m"},
        {"UTF-8 letters stay", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80", "Gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"cut sequence and overlong form", "\xe2\x82" "a\xc0\xaf", "??a??"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.in;
        // The replacement is done in place, so each case works on a copy of its input.
        ReplaceControlCharacters(&text[0], text.size());
        EXPECT_EQ(text, c.out);
    }
}
