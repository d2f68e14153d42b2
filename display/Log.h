#pragma once

#include <cstdint>
#include <cstdio>

// Debug log packages: each line carries one bit and is written only when "-X" switched
// that bit on. Package 0 is always written.
enum : uint32_t {
    DEBUG_Updater = 0x00000001,
    DEBUG_History = 0x00000002,
    DEBUG_Attributes = 0x00000004,
    DEBUG_BirdFile = 0x00000008,
    // 0x00000010 is also listed under the name DEBUG_Network; nothing logs under it.
    DEBUG_ServerComm = 0x00000020,
    DEBUG_Network = 0x00000100,
    DEBUG_Network_SR = 0x00000200,
    DEBUG_Network_FIRM = 0x00000400,
    DEBUG_NXPSerial = 0x00001000,
    DEBUG_NXPSerial_E = 0x00002000,
    DEBUG_NXPSerial_SR = 0x00004000,
    DEBUG_APP = 0x00010000,
    DEBUG_iMXSerial = 0x10000000,
};

// Developer lines. No lock: each line is formatted into a local buffer and written with
// one write, so lines of the download worker and the main thread never tear.
class Log {
  public:
    Log() {}
    ~Log() {}

    static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3)));
    static void SetOutput(FILE* out) { fh = out; }
    static void ActivatePackage(uint32_t bits) { package_bitmask |= bits; }
    static void DeactivatePackage(uint32_t bits) { package_bitmask &= ~bits; }
    static uint32_t Packages() { return package_bitmask; }
    static bool IsActive(uint32_t package) { return package == 0 || (package & package_bitmask) != 0; }

    static FILE* fh;
    static uint32_t package_bitmask;
    static bool timestamped;
    static const char* const TIMESTAMP_FORMAT;
    static const char* const SEPARATOR;
};
