/*
 * Formats a display message into a fixed buffer, replaces its control characters, and sends it to
 * error_message or info_message by level.
 */
#include "display/UpdaterDisplayInterface.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "display/PeerText.h"

namespace {
const size_t kMessageBufferSize = 2048;
}

void UpdaterDisplayInterface::message(int level, const char* format, ...) {
    if (muted_) return;
    char buffer[kMessageBufferSize];
    va_list args;
    va_start(args, format);
    // Longer text is cut to fit and always terminated, so strlen below stays inside the buffer.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    // Messages carry texts from servers, modules and files.
    ReplaceControlCharacters(buffer, strlen(buffer));
    if (level == Error) {
        error_message(buffer);
    } else {
        info_message(buffer);
    }
}
