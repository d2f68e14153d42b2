#pragma once
// Stand-in for the debug log until app/Log.h exists; same call shape.
#include <cstdint>
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
enum : uint32_t { DEBUG_Updater = 0x1, DEBUG_Attributes = 0x4, DEBUG_BirdFile = 0x8 };
struct Log {
    static void log(uint32_t, const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!getenv("BIRD_LOG")) return;
        va_list a;
        va_start(a, format);
        vfprintf(stderr, format, a);
        va_end(a);
    }
};
