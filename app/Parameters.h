#pragma once

#include <cstdint>
#include <string>

// Command bits of the command line.
enum COMMANDS : uint32_t {
    CMD_DISCOVER = 0x1,       // -D
    CMD_UPDATE = 0x2,         // -U
    CMD_BUILDS = 0x4,         // -B
    CMD_GET = 0x8,            // -G
    CMD_INFO = 0x10,          // -I
    CMD_CHECK = 0x20,         // -C
    CMD_FINGERPRINT = 0x40,   // -N
    CMD_HIDDEN = 0x80,        // -Z
    CMD_JWT = 0x100,          // -J
    CMD_LOCAL_BUILDS = 0x200, // -L
    CMD_HELP = 0x80000000,    // -h, -H, --help
    // Bits that count as a command given; 0x400, 0x10000 and 0x20000 are set by no option.
    CMD_ANY = 0x307FF,
};

class CommandsClass {
  public:
    void Set(COMMANDS bits) { bits_ |= bits; }
    // With a mask of several bits: whether any of them is set.
    bool IsSet(COMMANDS bits) const { return (bits_ & bits) != 0; }
    uint32_t Bits() const { return bits_; }

  private:
    uint32_t bits_ = 0;
};

enum : uint32_t {
    TRANSPORT_INVALID = 0,
    TRANSPORT_USB = 1,
    TRANSPORT_TCPIP = 2,
    TRANSPORT_RECOVER = 255,
};

// Everything the command line says. The defaults are set by _get_params before any option
// is read.
struct Parameters {
    CommandsClass commands;
    uint32_t serialNumber = 0;
    uint32_t routerSerialNumber = 0;
    uint32_t transport = TRANSPORT_USB;
    bool transportGiven = false;
    std::string serialPort;
    uint32_t baudRate = 115200;
    uint8_t moduleAddress = 0;
    std::string birdFile;
    std::string historyMessage;
    std::string build; // decimal digits; empty means "the latest"
    bool echo = false;
    std::string serverURL;
    bool flagN = false;
    std::string storeBaseDirectory;
    std::string programName;
    std::string homeDirectory;
    std::string logMode = "a+";
    std::string logFile = "Updater.log";
    bool override = false;
    bool ueiBytesLoad = true;
    uint32_t logMask = 0;
    bool logMaskGiven = false;
    bool helpRequested = false;
    bool json = false;   // --json
    bool verify = true;  // off with --no-verify
    bool all = false;    // --all
    uint32_t jobs = 4;   // --jobs
};
