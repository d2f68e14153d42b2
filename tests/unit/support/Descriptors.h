#pragma once
// Peers for tests and benchmarks: a loopback listener, and reading a pseudo-terminal or socket.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace testsupport {

// A TCP socket listening on 127.0.0.1 at a port the system picks; *port receives it.
// Returns the descriptor, or -1.
inline int ListenOnLoopback(uint16_t* port, int backlog = 4) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A client connection to 127.0.0.1:port with no delay, as the raw baselines use; -1 on failure.
inline int ConnectToLoopback(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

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

// The master side of a new pseudo-terminal pair, unlocked so that its slave (ptsname) can be
// opened; raw when asked (a device node passes bytes unchanged). Returns -1 on failure.
inline int OpenPtyMaster(bool raw = false) {
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) return -1;
    bool ok = grantpt(master) == 0 && unlockpt(master) == 0;
    if (ok && raw) {
        termios t{};
        ok = tcgetattr(master, &t) == 0;
        if (ok) {
            cfmakeraw(&t);
            ok = tcsetattr(master, TCSANOW, &t) == 0;
        }
    }
    if (!ok) {
        close(master);
        return -1;
    }
    return master;
}

} // namespace testsupport
