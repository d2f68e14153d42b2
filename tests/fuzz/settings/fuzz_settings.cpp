// Feeds arbitrary settings files to the reader and checks that what it read survives a
// save and a reload unchanged.
#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "store/KeyValueStore.h"

namespace {

std::string scratch(const char* what) {
    return std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/fuzz_settings." +
           std::to_string(getpid()) + what;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string in = scratch(".in"), out = scratch(".out");
    FILE* f = fopen(in.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);

    KeyValueStore first;
    first.Load(in.c_str());
    first.GetInt("LATEST_DOWNLOAD", 0);
    first.GetHex("K", 0);
    first.GetBOOL("B", false);
    first.GetDouble("D", 0.0);
    first.GetString("LATEST_DOWNLOAD", "x");
    first.Save(out.c_str());

    KeyValueStore second;
    second.Load(out.c_str());
    for (const auto& entry : first.Entries()) {
        // A key that starts with "#" reads back as a comment line; the format cannot hold it.
        if (entry.first[0] == '#') continue;
        const char* again = second[entry.first.c_str()];
        if (!again || entry.second != again) __builtin_trap();
    }
    return 0;
}
