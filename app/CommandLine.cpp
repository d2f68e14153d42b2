/*
 * Turns argv into Parameters and prints the usage text. _get_params resets the parameters, fills
 * in the defaults (server address, program name, home directory) and walks the options with
 * OptionIterator over kOptionTable. Each row's kind sends it to help, which ends the parse at
 * once, to the command handler, which sets a command bit, or to the parameter handlers, which
 * dispatch on the option's second character. A handler error is shown through the display and
 * makes the parse return 1, but the parse goes on, so every bad option is reported. Numbers go
 * through sParseDigits, which accepts only strings made wholly of the allowed digits and returns 0
 * otherwise.
 */
#include "app/CommandLine.h"

#include <cstdlib>
#include <cstring>

#include "BuildConfig.h"
#include "display/Log.h"
#include "store/aDirectory.h"

namespace {

// The row's kind picks the handler in _get_params; within a kind the handlers switch on the second
// character, so each row needs a distinct second character there.
const OptionSpec kOptionTable[] = {
    {"-B", OPTION_COMMAND, false},        {"-L", OPTION_COMMAND, false},   {"-D", OPTION_COMMAND, false},
    {"-G", OPTION_COMMAND, false},        {"-I", OPTION_COMMAND, false},   {"-U", OPTION_COMMAND, false},
    {"-OVERRIDE", OPTION_COMMAND, false}, {"-N", OPTION_COMMAND, false},   {"-Y", OPTION_COMMAND, false},
    {"-C", OPTION_COMMAND, false},        {"-J", OPTION_COMMAND, false},   {"-h", OPTION_HELP, false},
    {"-H", OPTION_HELP, false},           {"-n", OPTION_PARAMETER, false}, {"-X", OPTION_PARAMETER, true},
    {"-Z", OPTION_PARAMETER, true},       {"-m", OPTION_PARAMETER, true},  {"-i", OPTION_PARAMETER, true},
    {"-b", OPTION_PARAMETER, true},       {"-d", OPTION_PARAMETER, true},  {"-t", OPTION_PARAMETER, true},
    {"-f", OPTION_PARAMETER, true},       {"-r", OPTION_PARAMETER, true},  {"-s", OPTION_PARAMETER, true},
    {"-o", OPTION_PARAMETER, true},       {"-e", OPTION_PARAMETER, false}, {"-l", OPTION_PARAMETER, true},
    {"-k", OPTION_PARAMETER, true},       {"-u", OPTION_PARAMETER, true},  {"--help", OPTION_HELP, false},
    {"--no-verify", OPTION_PARAMETER, false}, {"--json", OPTION_PARAMETER, false},
    {"--all", OPTION_PARAMETER, false},       {"--jobs", OPTION_PARAMETER, true},
};
const size_t kOptionRows = sizeof(kOptionTable) / sizeof(kOptionTable[0]);
static_assert(sizeof(kOptionTable) / sizeof(kOptionTable[0]) == 34, "the option table has 34 rows");
// --jobs: at least one module at a time, and never more than a host can sensibly run.
const uint32_t kMaxJobs = 64;

const size_t kHomeBufferSize = 2048;
const char* const kHexDigits = "0123456789ABCDEFabcdef";
const char* const kDecimalDigits = "0123456789";

// 0 doubles as the error result: null input, an empty string or any character outside digits gives
// 0, and *end is set only on success. For example, "1A" in base 16 gives 1*16+10 = 26.
uint32_t sParseDigits(const char* text, const char** end, const char* digits, uint32_t base) {
    if (end == nullptr || text == nullptr) return 0;
    size_t length = strlen(text);
    if (length == 0 || strspn(text, digits) != length) return 0;
    // Accumulated modulo 2^32: a long number keeps its low 32 bits rather than saturating.
    uint32_t value = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        uint32_t digit =
            c <= '9' ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>((c | 0x20) - 'a' + 10);
        value = value * base + digit;
    }
    *end = text + length;
    return value;
}

bool sHasHexPrefix(const char* text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// "-d" and "-r": an optional 0x prefix, then hexadecimal digits; 0 is refused.
bool sParseSerial(UpdaterDisplayInterface& display, const char* argument, uint32_t* out,
                  const char* prefixLine, const char* invalidFormat) {
    // "0x40F5849A" logs the prefix line and parses 40F5849A; "0", "0x" and "12G4" all give 0 and
    // are refused.
    const char* text = argument;
    if (sHasHexPrefix(text)) {
        Log::log(DEBUG_Updater, "%s", prefixLine);
        text += 2;
    }
    const char* end = nullptr;
    *out = _get_hex_arg(text, &end);
    if (*out == 0) {
        // invalidFormat receives the text after any prefix, so the message shows the digits as
        // parsed.
        display.message(kError, invalidFormat, text);
        return false;
    }
    return true;
}

// "-X": base 16 after 0x, else base 10; a mask with stray characters is not applied.
void sParseLogMask(UpdaterDisplayInterface& display, const char* optionText, const char* argument,
                   Parameters* params) {
    // Set even when the mask is rejected below, so any -X still brings up the extended usage
    // section.
    params->logMaskGiven = true;
    const char* text = argument;
    uint32_t base = 10;
    const char* digits = kDecimalDigits;
    if (sHasHexPrefix(text)) {
        text += 2;
        base = 16;
        digits = kHexDigits;
    }
    // For "0x1G", good is 1 and the error shows "G"; an empty mask or a bare "0x" has good 0 and
    // is refused.
    size_t good = strspn(text, digits);
    if (text[good] != '\0' || good == 0) {
        display.message(kError,
                        "Invalid format for \"%s\" parameter, unprocessed characters [%s]", optionText,
                        text + good);
        return;
    }
    const char* end = nullptr;
    params->logMask = sParseDigits(text, &end, digits, base);
    Log::ActivatePackage(params->logMask);
}

bool sParseTransport(UpdaterDisplayInterface& display, const char* argument, Parameters* params) {
    params->transportGiven = true;
    // Only the leading characters are compared, so "TCPIP" and "TCP" both select TCP/IP.
    if (strncmp(argument, "USB", 3) == 0) {
        params->transport = TRANSPORT_USB;
    } else if (strncmp(argument, "TCP", 3) == 0) {
        params->transport = TRANSPORT_TCPIP;
    } else if (strncmp(argument, "RECOVER", 7) == 0) {
        params->transport = TRANSPORT_RECOVER;
    } else {
        display.message(kError,
                        "Invalid transport type:[%s]\nMust be one of the following: USB, TCPIP, RECOVER",
                        argument);
        // Left as invalid and reported as a failure, which makes the whole parse return 1.
        params->transport = TRANSPORT_INVALID;
        return false;
    }
    return true;
}

bool sCommandOption(UpdaterDisplayInterface& display, const char* optionText, Parameters* params) {
    // "-OVERRIDE" falls under 'O' and sets the flag, not a command bit; command rows with no case
    // here, such as -Y, are reported as unhandled and fail the parse.
    switch (optionText[1]) {
    case 'B':
        params->commands.Set(CMD_BUILDS);
        return true;
    case 'C':
        params->commands.Set(CMD_CHECK);
        return true;
    case 'D':
        params->commands.Set(CMD_DISCOVER);
        return true;
    case 'G':
        params->commands.Set(CMD_GET);
        return true;
    case 'I':
        params->commands.Set(CMD_INFO);
        return true;
    case 'J':
        params->commands.Set(CMD_JWT);
        return true;
    case 'L':
        params->commands.Set(CMD_LOCAL_BUILDS);
        return true;
    case 'N':
        params->commands.Set(CMD_FINGERPRINT);
        return true;
    case 'U':
        params->commands.Set(CMD_UPDATE);
        return true;
    case 'O':
        params->override = true;
        return true;
    default:
        display.message(kError, "Unhandled command: [%s]", optionText);
        return false;
    }
}

// The options spelt out with "--" after the help option.
bool sLongOption(UpdaterDisplayInterface& display, const char* optionText, const char* argument, Parameters* params) {
    // An unmatched long option is accepted without effect; "--help" is a help row and never
    // reaches this function.
    if (strcmp(optionText, "--json") == 0) {
        params->json = true;
    } else if (strcmp(optionText, "--no-verify") == 0) {
        params->verify = false;
    } else if (strcmp(optionText, "--all") == 0) {
        params->all = true;
    } else if (strcmp(optionText, "--jobs") == 0) {
        const char* end = nullptr;
        // "8" gives 8 jobs; "0", "65" and "x" (parsed as 0) are all refused.
        uint32_t jobs = _get_int_arg(argument, &end);
        if (jobs == 0 || jobs > kMaxJobs) {
            display.message(kError, "Invalid number of jobs [%s]: 1 to %u", argument,
                            kMaxJobs);
            return false;
        }
        params->jobs = jobs;
    }
    return true;
}

bool sParameterOption(UpdaterDisplayInterface& display, const char* optionText, const char* argument,
                      Parameters* params) {
    const char* end = nullptr;
    switch (optionText[1]) {
    // Every "--" option has '-' as its second character, so all of them arrive here.
    case '-':
        return sLongOption(display, optionText, argument, params);
    case 'd':
        return sParseSerial(display, argument, &params->serialNumber,
                            "Discarding '0x' serial number prefix\n",
                            "Invalid serial number obtained from argument [%s]");
    case 'r':
        return sParseSerial(display, argument, &params->routerSerialNumber,
                            "Discarding '0x' router serial number prefix\n",
                            "Invalid router serial number obtained from argument [%s]");
    case 'b':
        // Stored back as a decimal string: "007" becomes "7" and a non-numeric argument becomes
        // "0".
        params->build = std::to_string(_get_int_arg(argument, &end));
        return true;
    case 'o':
        // A non-numeric rate gives 0.
        params->baudRate = _get_int_arg(argument, &end);
        return true;
    case 't':
        return sParseTransport(display, argument, params);
    case 'm':
        // "1...", or anything starting with "true", turns fast loading on; every other argument
        // turns it off.
        params->ueiBytesLoad = argument[0] == '1' || strncmp(argument, "true", 4) == 0;
        return true;
    case 'X':
        sParseLogMask(display, optionText, argument, params);
        return true;
    case 'i':
        params->storeBaseDirectory = argument;
        return true;
    case 'f':
        params->birdFile = argument;
        return true;
    case 's':
        params->serialPort = argument;
        return true;
    case 'u':
        params->serverURL = argument;
        return true;
    case 'k':
        params->logFile = argument;
        return true;
    case 'l':
        params->historyMessage = argument;
        return true;
    case 'e':
        params->echo = true;
        return true;
    case 'n':
        params->flagN = true;
        return true;
    case 'Z':
        params->commands.Set(CMD_HIDDEN);
        return true;
    default:
        return true;
    }
}

// Takes what follows the last '/' or '\': "/usr/bin/Updater" gives "Updater", a trailing separator
// gives "", and null gives "".
std::string sProgramName(const char* argv0) {
    if (argv0 == nullptr) return "";
    const char* name = argv0;
    for (const char* p = argv0; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    return name;
}

} // namespace

const OptionSpec* _option_table(size_t* rows) {
    if (rows != nullptr) *rows = kOptionRows;
    return kOptionTable;
}

uint32_t _get_hex_arg(const char* text, const char** end) {
    return sParseDigits(text, end, kHexDigits, 16);
}

uint32_t _get_int_arg(const char* text, const char** end) {
    return sParseDigits(text, end, kDecimalDigits, 10);
}

int _validate_params(Parameters*) {
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
    *params = Parameters();
    params->serverURL = std::string("http://") + UPDATER_SERVER_HOST + "/cgi/u";
    params->programName = sProgramName(argc > 0 ? argv[0] : nullptr);
    char home[kHomeBufferSize] = "";
    // The result is not checked; a failure leaves the home directory empty.
    aDirectory_GetHomeDirectory(home, sizeof(home));
    params->homeDirectory = home;
    Log::log(DEBUG_APP, "Home directory:[%s]\n", home);

    bool failed = false;
    OptionIterator options(kOptionTable, kOptionRows, argc, argv);
    OptionMatch match;
    while (options.Next(match)) {
        // Rows the iterator marks as errors are skipped here without failing the parse.
        if (match.error) continue;
        const OptionSpec& spec = kOptionTable[match.row];
        switch (spec.kind) {
        case OPTION_HELP:
            params->commands.Set(CMD_HELP);
            // Help ends the parse at once with success, even after a bad option, and leaves the
            // options after it unread.
            params->helpRequested = true;
            return 0;
        case OPTION_COMMAND:
            if (!sCommandOption(display, spec.text, params)) failed = true;
            break;
        case OPTION_PARAMETER:
            // A missing argument is handed on as "", which the number parsers turn into 0.
            if (!sParameterOption(display, spec.text, match.argument != nullptr ? match.argument : "",
                                  params)) {
                failed = true;
            }
            break;
        }
    }

    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params->programName.c_str());
    for (int i = 0; i < argc; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i]);

    // Once every option has been read, any handler failure gives 1; otherwise the result of
    // _validate_params.
    return failed ? 1 : _validate_params(params);
}

void _display_usage(UpdaterDisplayInterface& display, bool extended, bool full) {
    // Every usage line goes out at error level, the same as the error messages.
    auto line = [&display](const char* text) { display.message(kError, "%s", text); };

    line("");
    line("Application Usage:");
    // The program is always shown as "Updater", not by the name it was started under.
    display.message(kError, "%s <-B | -D | -G | -U > [-Hh | --help] [-b build_num]",
                    "Updater");
    line("        [-d serial_num]");
    line("        [-t transport] [-r router_serial]");
    line("        [-s serial_port] [-o baud_rate]");
    line("Quadrelle Update and Maintenance Application");
    line("-H -h or --help for full usage information.");
    // Without full only the short block is shown.
    if (!full) return;

    line("");
    line("Parameters to commands:");
    line("  -i <directory>      Base directory of the firmware store (default ~/.vantorix).");
    line("  -b <build_num>      Firmware build number (decimal); the latest build when not given.");
    line("  -d <serial_num>     Serial number of the device, hexadecimal (a 0x prefix is allowed).");
    line("  -t <transport>      Transport [USB,TCP,RECOVER] (default USB).");
    line("  -f <bird_file>      Path of a BIRD firmware file to use instead of the store.");
    line("  -r <router_serial>  Serial number of the routing module of a Quadrelle network, hexadecimal.");
    line("  -s <serial_port>    Serial port for recovery (a device path, or USB).");
    line("  -o <baud_rate>      Baud rate of the serial port: 2400, 4800, 9600, 19200, 38400,");
    line("                      57600, 115200 (default) or 230400.");
    line("  --no-verify         Do not read the module back after an update.");
    line("  --json              One JSON document on standard output (-D -B -L -J -N -G -U);");
    line("                      the other lines go to standard error.");
    line("  --all               With -U: every module found (USB, -t TCP, or behind -r);");
    line("                      needs -f <bird_file> or -G.");
    line("  --jobs <n>          With -U --all: modules updated at once (default 4).");
    line("");
    line("Commands:");
    line("  -B                  List the builds the update server offers for a device; requires -d.");
    line("  -L                  List the builds kept in the local store for a device; requires -d.");
    line("  -D                  Discover the devices on USB, or on TCP/IP with -t TCP.");
    line("  -G                  Get (download) firmware for a device into the store; requires -d.");
    line("  -U                  Update the firmware of a device; requires -d.");
    line("  -J                  Get the JWT describing the software features of a device; requires -d.");
    line("  -H or -h            Show this usage information.");

    // The extended block appears only when full is also true, since the short form returned above.
    if (extended) {
        line("");
        line("Extended Parameters:");
        line("  -e                  Echo during recovery.");
        line("  -m <1|true|0>       Fast loading with UEI bytes on or off (default on).");
        line("  -l <message>        Device history message.");
        line("  -k <file>           Log file name.");
        line("  -u <url>            Update server address (default http://" UPDATER_SERVER_HOST "/cgi/u).");
        line("");
        line("Extended Commands:");
        line("  -I                  View stored device information.");
        line("  -OVERRIDE           Skip the checks of the build against the server and of the file");
        line("                      against the device.");
        line("  -N                  Read the chip fingerprint through the ROM boot loader; requires -s.");
        line("  -X <BIT_MASK>       Write debug lines of the packages in the mask to standard error");
        line("                      (decimal, or hexadecimal with 0x):");
        line("                        0x00000001  DEBUG_Updater");
        line("                        0x00000002  DEBUG_History");
        line("                        0x00000004  DEBUG_Attributes");
        line("                        0x00000008  DEBUG_BirdFile");
        line("                        0x00000010  DEBUG_Network");
        line("                        0x00000020  DEBUG_ServerComm");
        line("                        0x00000100  DEBUG_Network");
        line("                        0x00000200  DEBUG_Network_SR");
        line("                        0x00000400  DEBUG_Network_FIRM");
        line("                        0x00001000  DEBUG_NXPSerial");
        line("                        0x00002000  DEBUG_NXPSerial_E");
        line("                        0x00004000  DEBUG_NXPSerial_SR");
        line("                        0x00010000  DEBUG_APP");
        line("                        0x10000000  DEBUG_iMXSerial");
        line("  -C                  Check a BIRD file.");
    }

    line("");
    line("Sample usage:");
    line("  Updater -D");
    line("      Discover the devices on USB.");
    line("  Updater -D -t USB");
    line("      The same, with the transport named.");
    line("  Updater -D -t USB -d 0F5849A");
    line("      Discover the devices on USB (-D does not use -d).");
    line("  Updater -G -d 40F5849A");
    line("      Download the latest build for device 40F5849A into the store.");
    line("  Updater -U -d 40F5849A");
    line("      Update device 40F5849A with the build chosen from the server and the store.");
    line("  Updater -G -d 40F5849A -b 99528558");
    line("      Download build 99528558 for device 40F5849A into the store.");
    line("  Updater -G -U -d 40F5849A");
    line("      Download the latest build for device 40F5849A, then write exactly that build");
    line("      into the device.");
    line("  Updater -U -t RECOVER -s /dev/serial");
    line("      Recover a device whose firmware no longer runs, through the chip's ROM loader");
    line("      on the serial port /dev/serial.");
    line("");
    line("Sample usage for network discovery and updates:");
    line("  Updater -D -r D272031D");
    line("      Discover the devices on the Quadrelle network of routing module D272031D.");
    line("  Updater -G -U -d 2181F0EE -r D272031D");
    line("      Download the latest build for device 2181F0EE and write it through routing");
    line("      module D272031D.");
}
