#pragma once
// A peer written as a short Python script, run as a child process: the script prints the TCP
// port it listens on as its first line of output. Killed when the object goes (and with the
// test process, should that die first).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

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

  private:
    pid_t pid_ = -1;
};

} // namespace testsupport
