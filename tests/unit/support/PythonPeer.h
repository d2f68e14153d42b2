#pragma once
// A peer written as a short Python script, run as a child process: the script prints the TCP
// port it listens on as its first line of output. Killed when the object goes (and with the
// test process, should that die first).
#include <arpa/inet.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "aLinkSpecifier.h"

namespace testsupport {

// What a module listening on a loopback TCP port is reached by.
inline linkSpec LoopbackModuleSpec(int port) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.ipAddress = inet_addr("127.0.0.1");
    spec.ipPort = uint32_t(port);
    return spec;
}

class PythonPeer {
  public:
    PythonPeer() = default;
    ~PythonPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PythonPeer(const PythonPeer&) = delete;
    PythonPeer& operator=(const PythonPeer&) = delete;

    // Starts the script; its port, or 0 when it did not come up.
    int start(const char* script) {
        int out[2];
        if (pipe(out) != 0) return 0;
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            close(out[0]);
            execlp("python3", "python3", "-c", script, (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        int port = 0;
        if (!f || fscanf(f, "%d", &port) != 1) port = 0;
        if (f) fclose(f);
        return port;
    }

    // Starts a module on a loopback TCP port speaking the packet wire form: it accepts one
    // connection and calls handle(address, payload) for every whole packet. `body` defines
    // handle and whatever it needs; the socket is `c`.
    int startModule(const char* body) {
        const std::string script = std::string(R"(
import socket
srv = socket.socket(); srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(('127.0.0.1', 0)); srv.listen(1)
print(srv.getsockname()[1], flush=True)
c, _ = srv.accept()
buf = b''
)") + body + R"(
while True:
    try:
        d = c.recv(4096)
    except ConnectionResetError:
        break
    if not d: break
    buf += d
    while len(buf) >= 2 and len(buf) >= 2 + buf[1]:
        address, n = buf[0], buf[1]
        handle(address, buf[2:2 + n]); buf = buf[2 + n:]
)";
        return start(script.c_str());
    }

  private:
    pid_t pid_ = -1;
};

} // namespace testsupport
