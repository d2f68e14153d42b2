#include "display/Log.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

#include "display/PeerText.h"

FILE* Log::fh = nullptr;
uint32_t Log::package_bitmask = 0;
bool Log::timestamped = false;
const char* const Log::TIMESTAMP_FORMAT = "%Y:%m:%d:%H:%M:%S";
const char* const Log::SEPARATOR = " | ";

namespace {
const size_t kLineBufferSize = 2048;
const size_t kStampBufferSize = 128;
const size_t kMinStampedFormat = 10; // short formats are fragments of a line, not lines
} // namespace

void Log::log(uint32_t package, const char* format, ...) {
    if (!IsActive(package)) return;
    FILE* out = fh;
    if (out == nullptr) return;

    char line[kStampBufferSize + kLineBufferSize];
    size_t used = 0;
    if (timestamped && strlen(format) > kMinStampedFormat) {
        // The stamp goes into the same buffer as the line, so both leave in a single write.
        time_t now = time(nullptr);
        struct tm utc;
        gmtime_r(&now, &utc);
        char stamp[kStampBufferSize];
        size_t n = strftime(stamp, sizeof(stamp), TIMESTAMP_FORMAT, &utc);
        used = static_cast<size_t>(
            snprintf(line, kStampBufferSize, "%.*s%s", static_cast<int>(n), stamp, SEPARATOR));
        if (used >= kStampBufferSize) used = kStampBufferSize - 1;
    }
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, kLineBufferSize, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length =
        used + (static_cast<size_t>(n) < kLineBufferSize ? static_cast<size_t>(n) : kLineBufferSize - 1);
    // Debug lines quote what servers and modules sent.
    ReplaceControlCharacters(line + used, length - used);
    fwrite(line, 1, length, out);
}
