/*
 * Tests the updater's command-line handling: the option table, the iterator that matches words to
 * rows, _get_params filling Parameters and reporting errors through a RecordingDisplay, the hex
 * and decimal argument readers, and the usage text. parse and parseRow both deactivate every log
 * package first, because -X applies the log mask while it is read and would otherwise carry over
 * into the next case. The last two tests compare a one-line summary of every parsed field, so each
 * row states the whole result of a command line.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "BuildConfig.h"

#include "RecordingDisplay.h"
#include "app/CommandLine.h"
#include "display/Log.h"

namespace {

// The outputs of one parse together: the return code, the parameters, and every message the parser
// displayed.
struct Parsed {
    int result;
    Parameters params;
    RecordingDisplay display;
};

// Takes the words including the program name; Argv keeps the strings alive for the call.
void parse(Parsed& out, std::initializer_list<const char*> words) {
    Log::DeactivatePackage(0xFFFFFFFFu);
    Argv args(words);
    out.result = _get_params(out.display, args.argc(), args.argv(), &out.params);
}

// argv for a table row: the program name, then the row's words.
std::vector<char*> programWith(const std::vector<const char*>& words) {
    // Puts "Updater" first as argv[0], so table rows list only the options.
    std::vector<char*> argv{const_cast<char*>("Updater")};
    for (const char* w : words)
        argv.push_back(const_cast<char*>(w));
    return argv;
}

// Same as parse, but for table rows, which leave out the program name.
void parseRow(Parsed& out, const std::vector<const char*>& words) {
    Log::DeactivatePackage(0xFFFFFFFFu);
    std::vector<char*> argv = programWith(words);
    out.result = _get_params(out.display, static_cast<int>(argv.size()), argv.data(), &out.params);
}

TEST(OptionTable, RowsInTheirOrderWithKindsAndArguments) {
    size_t rows = 0;
    const OptionSpec* table = _option_table(&rows);
    // The table has 34 rows. Pinning a few rows by index, plus the joined texts of all rows that
    // take an argument, makes a row being added, removed or reordered fail here.
    ASSERT_EQ(rows, 34u);
    EXPECT_STREQ(table[0].text, "-B");
    EXPECT_STREQ(table[6].text, "-OVERRIDE");
    EXPECT_STREQ(table[29].text, "--help");
    EXPECT_STREQ(table[30].text, "--no-verify");
    EXPECT_STREQ(table[31].text, "--json");
    EXPECT_STREQ(table[33].text, "--jobs");
    std::string withArgument;
    for (size_t i = 0; i < rows; ++i) {
        if (table[i].takesArgument) withArgument += table[i].text;
    }
    EXPECT_EQ(withArgument, "-X-Z-m-i-b-d-t-f-r-s-o-l-k-u--jobs");
    EXPECT_EQ(table[11].kind, OPTION_HELP);
    EXPECT_EQ(table[13].kind, OPTION_PARAMETER);
}

TEST(OptionIterator, ExactAbbreviatedInlineAndMissingArguments) {
    size_t rows = 0;
    const OptionSpec* table = _option_table(&rows);
    struct Case {
        std::vector<const char*> words;
        std::string expected; // per yielded option: row text or "!" for an error, then "=arg"
    } cases[] = {
        {{"-OVER"}, "-OVERRIDE"},
        {{"--he"}, "--help"},
        {{"-"}, "!"},                             // a leading part of every row: ambiguous
        {{"-OVERRIDEX"}, "!"},                    // longer than any row
        {{"-b"}, "!"},                            // argument missing at the end
        {{"-b", "-U"}, "! -U"},                   // the next word is an option in its own right
        {{"-b", "12", "word", "-U"}, "-b=12 -U"}, // words that are not options are skipped
        {{"-b=77"}, "-b=77"},
        {{"-d=0x1=2"}, "-d=0x1=2"}, // split at the first "="
        {{"-U=1"}, "!"},            // no argument expected
        {{"-u", "http://h/cgi/u?a=b"}, "-u=http://h/cgi/u?a=b"},
        {{"-q"}, "!"},
        {{"-h", "-x"}, "-h !"},
    };
    // For example, "-b 12 word -U" gives "-b=12 -U": 12 is taken as -b's argument, word is not an
    // option and yields nothing, and -U matches exactly.
    for (const Case& c : cases) {
        std::vector<char*> argv = programWith(c.words);
        OptionIterator it(table, rows, static_cast<int>(argv.size()), argv.data());
        OptionMatch m;
        std::string got;
        while (it.Next(m)) {
            if (!got.empty()) got += " ";
            got += m.error ? "!" : table[m.row].text;
            if (m.argument != nullptr) got += std::string("=") + m.argument;
        }
        EXPECT_EQ(got, c.expected) << c.words[0];
    }
}

// With only a program path, programName keeps just "Updater" and the defaults stand: transport 1
// and not given, 115200 baud, log file Updater.log, and no messages.
TEST(GetParams, DefaultsBeforeAnyOption) {
    Parsed p;
    parse(p, {"/usr/local/bin/Updater"});
    EXPECT_EQ(p.result, 0);
    EXPECT_EQ(p.params.commands.Bits(), 0u);
    EXPECT_EQ(p.params.transport, 1u);
    EXPECT_FALSE(p.params.transportGiven);
    EXPECT_EQ(p.params.baudRate, 115200u);
    EXPECT_TRUE(p.params.ueiBytesLoad);
    EXPECT_EQ(p.params.programName, "Updater");
    EXPECT_EQ(p.params.serverURL, std::string("http://") + UPDATER_SERVER_HOST + "/cgi/u");
    EXPECT_EQ(p.params.logFile, "Updater.log");
    EXPECT_FALSE(p.params.homeDirectory.empty());
    EXPECT_TRUE(p.display.lines.empty());
}

// Each command option sets one bit (-G 0x8 and -U 0x2 together give 0xA), and -OVER sets only the
// override flag; no case displays anything.
TEST(GetParams, CommandBitsAndFlags) {
    struct Case {
        std::vector<const char*> words;
        uint32_t bits;
        bool override;
    } cases[] = {
        {{"-B"}, 0x4, false},       {{"-L"}, 0x200, false}, {{"-D"}, 0x1, false},
        {{"-G"}, 0x8, false},       {{"-I"}, 0x10, false},  {{"-U"}, 0x2, false},
        {{"-N"}, 0x40, false},      {{"-C"}, 0x20, false},  {{"-J"}, 0x100, false},
        {{"-Z", "x"}, 0x80, false}, {{"-OVER"}, 0, true},   {{"-G", "-U"}, 0xA, false},
        {{"-q", "-U"}, 0x2, false}, // an unknown option is passed over silently
        {{"-d"}, 0, false},         // so is a missing argument
    };
    for (const Case& c : cases) {
        Parsed p;
        parseRow(p, c.words);
        EXPECT_EQ(p.result, 0) << c.words[0];
        EXPECT_EQ(p.params.commands.Bits(), c.bits) << c.words[0];
        EXPECT_EQ(p.params.override, c.override) << c.words[0];
        EXPECT_TRUE(p.display.lines.empty()) << c.words[0] << p.display.all();
    }
}

// -Y fails the parse with result 1 and an error line naming it, unlike the unknown -q, which is
// passed over.
TEST(GetParams, UnhandledCommandFailsWithTheOptionText) {
    Parsed p;
    parse(p, {"Updater", "-Y"});
    EXPECT_EQ(p.result, 1);
    EXPECT_TRUE(p.display.isError("Unhandled command: [-Y]")) << p.display.all();
}

// Nothing after -h is read: -Y and the bad serial zz cause no error, and -X after -h leaves
// logMaskGiven false, while -X before -h sets it.
TEST(GetParams, HelpStopsReadingSoLaterBadOptionsAreNeverSeen) {
    Parsed p;
    parse(p, {"Updater", "-h", "-Y", "-d", "zz"});
    EXPECT_EQ(p.result, 0);
    EXPECT_TRUE(p.params.helpRequested);
    EXPECT_TRUE(p.params.commands.IsSet(CMD_HELP));
    EXPECT_TRUE(p.display.lines.empty());

    Parsed late;
    parse(late, {"Updater", "-h", "-X", "1"});
    EXPECT_FALSE(late.params.logMaskGiven);
    Parsed early;
    parse(early, {"Updater", "-X", "0", "-h"});
    EXPECT_TRUE(early.params.logMaskGiven);
}

// Serials are read as hex with or without 0x, and more than eight digits keep the low 32 bits.
// Zero, empty, a leading space or a non-hex digit fails. For "0x" the brackets in the message are
// empty, so the prefix is removed before the message is built.
TEST(GetParams, SerialNumberValues) {
    struct Case {
        const char* option;
        const char* value;
        int result;
        uint32_t serial;
        const char* message;
    } cases[] = {
        {"-d", "0x40F5849A", 0, 0x40F5849A, nullptr},
        {"-d", "0X40f5849a", 0, 0x40F5849A, nullptr},
        {"-d", "40F5849A", 0, 0x40F5849A, nullptr},
        {"-d", "140F5849A", 0, 0x40F5849A, nullptr}, // nine digits keep the low 32 bits
        {"-d", "40F5849G", 1, 0, "Invalid serial number obtained from argument [40F5849G]"},
        {"-d", "0x", 1, 0, "Invalid serial number obtained from argument []"},
        {"-d", "0", 1, 0, "Invalid serial number obtained from argument [0]"},
        {"-d", " 1A", 1, 0, "Invalid serial number obtained from argument [ 1A]"},
        {"-r", "0xD272031D", 0, 0xD272031D, nullptr},
        {"-r", "nothex", 1, 0, "Invalid router serial number obtained from argument [nothex]"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(p, {"Updater", c.option, c.value});
        EXPECT_EQ(p.result, c.result) << c.value;
        // option[1] selects the field: 'd' for serialNumber, otherwise routerSerialNumber.
        uint32_t got = c.option[1] == 'd' ? p.params.serialNumber : p.params.routerSerialNumber;
        EXPECT_EQ(got, c.serial) << c.value;
        if (c.message != nullptr) {
            EXPECT_TRUE(p.display.isError(c.message)) << p.display.all();
        } else {
            EXPECT_TRUE(p.display.lines.empty()) << p.display.all();
        }
    }
}

// Non-numeric build and baud values read as 0 rather than failing. Transports match only the exact
// upper-case names, and a refused name still sets transportGiven with transport 0. -m reads "0"
// and "yes" as false, and "1" and "trueish" as true.
TEST(GetParams, NumberTransportAndSwitchValues) {
    struct Case {
        std::vector<const char*> words;
        int result;
        std::function<bool(const Parameters&)> check;
        const char* what;
    } cases[] = {
        {{"-b", "99528558"}, 0, [](const Parameters& p) { return p.build == "99528558"; }, "build"},
        {{"-b", "abc"}, 0, [](const Parameters& p) { return p.build == "0"; }, "non-numeric build is 0"},
        {{"-b", "007"}, 0, [](const Parameters& p) { return p.build == "7"; }, "build as decimal text"},
        {{"-o", "9600"}, 0, [](const Parameters& p) { return p.baudRate == 9600; }, "baud"},
        {{"-o", "fast"}, 0, [](const Parameters& p) { return p.baudRate == 0; }, "non-numeric baud is 0"},
        {{"-t", "USB"}, 0, [](const Parameters& p) { return p.transport == 1 && p.transportGiven; }, "USB"},
        {{"-t", "TCP"}, 0, [](const Parameters& p) { return p.transport == 2; }, "TCP"},
        {{"-t", "TCPIP"}, 0, [](const Parameters& p) { return p.transport == 2; }, "TCPIP"},
        {{"-t", "RECOVER"}, 0, [](const Parameters& p) { return p.transport == 255; }, "RECOVER"},
        {{"-t", "usb"}, 1, [](const Parameters& p) { return p.transport == 0 && p.transportGiven; }, "usb"},
        {{"-t", "RECOV"}, 1, [](const Parameters& p) { return p.transport == 0; }, "RECOV"},
        {{"-m", "0"}, 0, [](const Parameters& p) { return !p.ueiBytesLoad; }, "-m 0"},
        {{"-m", "1"}, 0, [](const Parameters& p) { return p.ueiBytesLoad; }, "-m 1"},
        {{"-m", "trueish"}, 0, [](const Parameters& p) { return p.ueiBytesLoad; }, "-m true..."},
        {{"-m", "yes"}, 0, [](const Parameters& p) { return !p.ueiBytesLoad; }, "-m yes"},
        {{"-i", "/tmp/x", "-f", "a.bird", "-s", "/dev/ttyS1", "-u", "http://127.0.0.1:1/cgi/u"},
         0,
         [](const Parameters& p) {
             return p.storeBaseDirectory == "/tmp/x" && p.birdFile == "a.bird" &&
                    p.serialPort == "/dev/ttyS1" && p.serverURL == "http://127.0.0.1:1/cgi/u";
         },
         "texts kept unchanged"},
        {{"-e", "-n", "-k", "my.log", "-l", "hello"},
         0,
         [](const Parameters& p) {
             return p.echo && p.flagN && p.logFile == "my.log" && p.historyMessage == "hello";
         },
         "recorded values"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parseRow(p, c.words);
        EXPECT_EQ(p.result, c.result) << c.what;
        EXPECT_TRUE(c.check(p.params)) << c.what;
    }
    Parsed bad;
    // The bad-transport error lists the accepted names on a second line of the same message.
    parse(bad, {"Updater", "-t", "usb"});
    EXPECT_TRUE(bad.display.isError(
        "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER"))
        << bad.display.all();
}

// -X reads hex after 0x or 0X and decimal otherwise (1025 is 0x401), and applies the mask to Log
// at once. With trailing characters it reports them, leaves the mask at 0, and still returns
// result 0.
TEST(GetParams, LogMaskIsAppliedAtOnceUnlessMalformed) {
    struct Case {
        const char* value;
        uint32_t mask;
        const char* rest; // null: accepted
    } cases[] = {
        {"0x400", 0x400, nullptr}, {"1025", 0x401, nullptr}, {"0X10000", 0x10000, nullptr},
        {"12abc", 0, "abc"},       {"0x4G", 0, "G"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parse(p, {"Updater", "-X", c.value});
        EXPECT_EQ(p.result, 0) << c.value; // a bad mask does not fail the parse
        EXPECT_TRUE(p.params.logMaskGiven) << c.value;
        EXPECT_EQ(Log::Packages(), c.mask) << c.value;
        if (c.rest != nullptr) {
            std::string expected =
                std::string("Invalid format for \"-X\" parameter, unprocessed characters [") + c.rest + "]";
            EXPECT_TRUE(p.display.isError(expected)) << p.display.all();
        }
    }
    // Clears the mask the last accepted case left, so later tests start from zero.
    Log::DeactivatePackage(0xFFFFFFFFu);
}

// The readers take only their own digits, with no sign or space, and overflow keeps the low 32
// bits (4294967297 gives 1). On refusal they return 0 and leave end untouched; with a null end
// pointer they return 0.
TEST(NumberArguments, HexAndDecimalAcceptOnlyTheirDigits) {
    struct Case {
        const char* text;
        bool hex;
        uint32_t value;
        bool accepted;
    } cases[] = {
        {"40F5849A", true, 0x40F5849A, true},
        {"ff", true, 0xFF, true},
        {"1FFFFFFFF", true, 0xFFFFFFFF, true},
        {"123456789ABCDEF01", true, 0xABCDEF01u, true},
        {"12G", true, 0, false},
        {"", true, 0, false},
        {"-1", true, 0, false},
        {"4294967297", false, 1, true},
        {"1234", false, 1234, true},
        {"12a", false, 0, false},
        {"+5", false, 0, false},
    };
    for (const Case& c : cases) {
        // The sentinel shows whether end was written at all.
        const char* sentinel = "untouched";
        const char* end = sentinel;
        uint32_t got = c.hex ? _get_hex_arg(c.text, &end) : _get_int_arg(c.text, &end);
        EXPECT_EQ(got, c.value) << c.text;
        if (c.accepted) {
            EXPECT_EQ(end, c.text + strlen(c.text)) << c.text;
        } else {
            EXPECT_EQ(end, sentinel) << c.text;
        }
    }
    EXPECT_EQ(_get_hex_arg("10", nullptr), 0u);
    EXPECT_EQ(_get_int_arg("10", nullptr), 0u);
}

// All four forms write only error lines and share the synopsis and the help hint. The second flag
// adds the parameter section and the samples; the extended commands appear with both flags set and
// come before the sample usage.
TEST(Usage, ShortFullAndExtendedFormsAllOnTheErrorStream) {
    RecordingDisplay shortForm, fullForm, extended, extendedOnly;
    _display_usage(shortForm, false, false);
    _display_usage(fullForm, false, true);
    _display_usage(extended, true, true);
    _display_usage(extendedOnly, true, false);
    for (RecordingDisplay* d : {&shortForm, &fullForm, &extended, &extendedOnly}) {
        for (const auto& line : d->lines)
            EXPECT_TRUE(line.error) << line.text;
        EXPECT_TRUE(d->has("Updater <-B | -D | -G | -U > [-Hh | --help] [-b build_num]"));
        EXPECT_TRUE(d->has("-H -h or --help for full usage information."));
    }
    EXPECT_FALSE(shortForm.has("Parameters to commands:"));
    EXPECT_FALSE(extendedOnly.has("Extended Parameters:"));
    EXPECT_TRUE(fullForm.has("Parameters to commands:"));
    EXPECT_TRUE(fullForm.has("Sample usage for network discovery and updates:"));
    EXPECT_FALSE(fullForm.has("Extended Commands:"));
    EXPECT_TRUE(extended.has("Extended Commands:"));
    EXPECT_TRUE(extended.has("DEBUG_Network_FIRM"));
    EXPECT_TRUE(extended.find("Extended Commands:") < extended.find("Sample usage:"));
}

} // namespace

namespace {

// Everything a command line can set, as one line, so a table row states a whole meaning.
std::string meaning(const Parsed& p) {
    const Parameters& q = p.params;
    char text[1024];
    snprintf(text, sizeof text,
             "rc=%d cmd=%X ovr=%d help=%d d=%X r=%X t=%u%s b=%s f=%s s=%s o=%u u=%s i=%s m=%d X=%X e=%d n=%d l=%s "
             "k=%s verify=%d json=%d all=%d jobs=%u",
             p.result, q.commands.Bits(), q.override, q.helpRequested, q.serialNumber, q.routerSerialNumber,
             q.transport, q.transportGiven ? "!" : "", q.build.c_str(), q.birdFile.c_str(), q.serialPort.c_str(),
             q.baudRate, q.serverURL.find("http://127.") == 0 ? q.serverURL.c_str() : "default",
             q.storeBaseDirectory.c_str(), q.ueiBytesLoad, q.logMask, q.echo, q.flagN, q.historyMessage.c_str(),
             q.logFile.c_str(), q.verify, q.json, q.all, q.jobs);
    return text;
}

// The tail of meaning() for a command line that sets none of the text or number fields.
const char* const kDefaults = "b= f= s= o=115200 u=default i= m=1 X=0 e=0 n=0 l= k=Updater.log";
// The values of the fields the long options set when none of those options is given.
const char* const kNew = "verify=1 json=0 all=0 jobs=4";

} // namespace

// Command lines the program took before the options spelt with "--" beyond --help joined the
// table: each still means what it meant, and none of them switches on anything new. The one
// change is the bare "--", which was the leading part of --help alone.
TEST(GetParams, CommandLinesOfBeforeKeepTheirMeaning) {
    // plain is the whole tail when only commands, serials and transport change.
    const std::string plain = std::string(kDefaults) + " " + kNew;
    // For example, -B -L -J -I -C -Z z adds 0x4, 0x200, 0x100, 0x10, 0x20 and 0x80 to give 0x3B4.
    struct Case {
        std::vector<const char*> words;
        std::string expected;
    } cases[] = {
        {{"-D"}, "rc=0 cmd=1 ovr=0 help=0 d=0 r=0 t=1 " + plain},
        {{"-D", "-t", "TCP"}, "rc=0 cmd=1 ovr=0 help=0 d=0 r=0 t=2! " + plain},
        {{"-D", "-r", "D272031D"}, "rc=0 cmd=1 ovr=0 help=0 d=0 r=D272031D t=1 " + plain},
        {{"-U", "-d", "40F5849A", "-t", "TCPIP", "-f", "fw.bird", "-m", "0", "-OVER"},
         "rc=0 cmd=2 ovr=1 help=0 d=40F5849A r=0 t=2! b= f=fw.bird s= o=115200 u=default i= m=0 X=0 e=0 n=0 l= "
         "k=Updater.log " + std::string(kNew)},
        {{"-G", "-U", "-d=0x40F5849A", "-b", "1500", "-u", "http://127.0.0.1:9/cgi/u", "-i", "/tmp/s"},
         "rc=0 cmd=A ovr=0 help=0 d=40F5849A r=0 t=1 b=1500 f= s= o=115200 u=http://127.0.0.1:9/cgi/u i=/tmp/s m=1 "
         "X=0 e=0 n=0 l= k=Updater.log " + std::string(kNew)},
        {{"-U", "-t", "RECOVER", "-s", "/dev/ttyS1", "-o", "9600"},
         "rc=0 cmd=2 ovr=0 help=0 d=0 r=0 t=255! b= f= s=/dev/ttyS1 o=9600 u=default i= m=1 X=0 e=0 n=0 l= "
         "k=Updater.log " + std::string(kNew)},
        {{"-N", "-s", "USB", "-e", "-n", "-l", "note", "-k", "log.txt", "-X", "0x10000"},
         "rc=0 cmd=40 ovr=0 help=0 d=0 r=0 t=1 b= f= s=USB o=115200 u=default i= m=1 X=10000 e=1 n=1 l=note "
         "k=log.txt " + std::string(kNew)},
        {{"-B", "-L", "-J", "-I", "-C", "-Z", "z", "-d", "1"}, "rc=0 cmd=3B4 ovr=0 help=0 d=1 r=0 t=1 " + plain},
        {{"--help"}, "rc=0 cmd=80000000 ovr=0 help=1 d=0 r=0 t=1 " + plain},
        {{"--he", "-U"}, "rc=0 cmd=80000000 ovr=0 help=1 d=0 r=0 t=1 " + plain},
        {{"-D", "-h", "-d", "zz"}, "rc=0 cmd=80000001 ovr=0 help=1 d=0 r=0 t=1 " + plain},
        {{"-Y"}, "rc=1 cmd=0 ovr=0 help=0 d=0 r=0 t=1 " + plain},
        {{"-U", "-d", "zz"}, "rc=1 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + plain},
        {{"-D", "-t", "usb"}, "rc=1 cmd=1 ovr=0 help=0 d=0 r=0 t=0! " + plain},
        {{"-U", "-q", "-", "word", "-b"}, "rc=0 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + plain},
        // The changed abbreviation: "--" now fits several options and is passed over.
        {{"--", "-D"}, "rc=0 cmd=1 ovr=0 help=0 d=0 r=0 t=1 " + plain},
    };
    // In "-U -q - word -b", the unknown -q, the ambiguous "-" and the stray word are passed over,
    // and -b with no argument sets nothing, so only cmd=2 remains.
    for (const Case& c : cases) {
        Parsed p;
        parseRow(p, c.words);
        EXPECT_EQ(meaning(p), c.expected) << c.words[0] << " ...";
    }
}

// The options added with "--": each sets its own field, --jobs takes 1 to 64, and an
// abbreviation works only where it fits one of them.
TEST(GetParams, LongOptionsAndTheirAbbreviations) {
    // The fields before verify, which are at their defaults in every row.
    const std::string rest = std::string("b= f= s= o=115200 u=default i= m=1 X=0 e=0 n=0 l= k=Updater.log ");
    struct Case {
        std::vector<const char*> words;
        std::string tail;
        const char* errorLine;
    } cases[] = {
        {{"-U", "--all", "--jobs", "16"}, "rc=0 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=1 json=0 all=1 jobs=16",
         nullptr},
        {{"-U", "--no-verify", "--json"}, "rc=0 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=0 json=1 all=0 jobs=4",
         nullptr},
        {{"-U", "--a", "--jobs=1", "--n"}, "rc=0 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=0 json=0 all=1 jobs=1",
         nullptr},
        {{"-U", "--j", "3"}, "rc=0 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=1 json=0 all=0 jobs=4",
         nullptr}, // --jobs or --json: ambiguous, passed over
        {{"-U", "--jobs", "0"}, "rc=1 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=1 json=0 all=0 jobs=4",
         "Invalid number of jobs [0]: 1 to 64"},
        {{"-U", "--jobs", "65"}, "rc=1 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=1 json=0 all=0 jobs=4",
         "Invalid number of jobs [65]: 1 to 64"},
        {{"-U", "--jobs", "x4"}, "rc=1 cmd=2 ovr=0 help=0 d=0 r=0 t=1 " + rest + "verify=1 json=0 all=0 jobs=4",
         "Invalid number of jobs [x4]: 1 to 64"},
    };
    for (const Case& c : cases) {
        Parsed p;
        parseRow(p, c.words);
        // Rows are named by their second word, because the first is -U in every row. --a, --n and
        // --jobs=1 are accepted because each fits one long option. --j fits two options and is
        // passed over, leaving 3 as a stray word. A bad job count gives result 1 and leaves jobs
        // at 4.
        EXPECT_EQ(meaning(p), c.tail) << c.words[1];
        if (c.errorLine != nullptr) {
            EXPECT_TRUE(p.display.isError(c.errorLine)) << p.display.all();
        }
    }
}
