#include "aTime.h"

#include <sys/time.h>
#include <unistd.h>

uint64_t aTime_GetMSTicks() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
}

void aTime_MSSleep(uint32_t ms) {
    // usleep takes less than a second at a time.
    while (ms >= 999) {
        usleep(999000);
        ms -= 999;
    }
    if (ms) usleep(ms * 1000u);
}
