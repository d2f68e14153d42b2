#pragma once
// Stand-in for the debug log until app/Log.h exists; same call shape.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
enum : uint32_t { DEBUG_Updater = 0x1, DEBUG_Attributes = 0x4, DEBUG_BirdFile = 0x8 };
class Log {
  public:
    static void log(uint32_t package, const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!fh || (package && !(package & package_bitmask))) return;
        va_list a;
        va_start(a, format);
        vfprintf(fh, format, a);
        va_end(a);
    }
    static void SetOutput(FILE* out) { fh = out; }
    static void ActivatePackage(uint32_t bits) { package_bitmask |= bits; }
    static void DeactivatePackage(uint32_t bits) { package_bitmask &= ~bits; }
    static inline FILE* fh = nullptr;
    static inline uint32_t package_bitmask = 0;
};
