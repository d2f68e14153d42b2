#pragma once
// Reading a peer's end of a pseudo-terminal or socket in tests.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace testsupport {

// Reads n bytes, never more; fewer when the descriptor ends or nothing comes for timeoutMs.
inline std::string ReadExactly(int fd, size_t n, int timeoutMs = 5000) {
    std::string got;
    char buffer[4096];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) != 1) break;
        ssize_t r = read(fd, buffer, std::min(sizeof buffer, n - got.size()));
        if (r <= 0) break;
        got.append(buffer, size_t(r));
    }
    return got;
}

} // namespace testsupport
