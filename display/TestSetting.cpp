/*
 * Reads a limit override from the environment and accepts it only if it shortens the limit; for
 * example, 250 with normal 1000 gives 250, while 5000 gives 1000.
 */
#include "display/TestSetting.h"

#include <cerrno>
#include <cstdlib>

uint64_t ShortenedByTestSetting(const char* variable, uint64_t normal) {
    const char* text = std::getenv(variable);
    if (text == nullptr || *text < '0' || *text > '9') return normal;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (*end != '\0' || errno == ERANGE || value == 0 || value > normal) return normal;
    return value;
}
