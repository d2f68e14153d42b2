#pragma once

// Runs a piece of a test in a forked child that lives in a network namespace of its own, so that
// discovery traffic (multicast requests, beacons) can never reach the host's real interfaces and
// tests running in parallel cannot hear each other. Needs root; the caller skips otherwise.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace netns {

constexpr int kNotPermitted = 77;

// Address of the veth end the child gets with withVeth.
constexpr const char* kVethAddress = "10.231.0.1";
constexpr const char* kVethBroadcast = "10.231.0.255";

// Returns the child's exit status: 0 when body raised no failure, kNotPermitted when the
// namespace could not be made. Failures print from the child as they happen.
inline int runInPrivateNetwork(bool withVeth, const std::function<void()>& body, unsigned timeoutS = 60) {
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        alarm(timeoutS); // a hung child dies instead of hanging the test
        if (unshare(CLONE_NEWNET) != 0) _exit(kNotPermitted);
        std::string setup = "ip link set lo up";
        if (withVeth)
            setup += std::string(" && ip link add qv0 type veth peer name qv1 && ip addr add ") + kVethAddress +
                     "/24 broadcast " + kVethBroadcast + " dev qv0 && ip link set qv0 up && ip link set qv1 up";
        if (system((setup + " >/dev/null 2>&1").c_str()) != 0) _exit(kNotPermitted);
        body();
        fflush(stdout);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A Python helper process started inside the child's namespace; it prints "ready" once it
// listens, and is killed when this object goes away.
class Python {
  public:
    Python(const std::string& script, const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<const char*> argv{"python3", "-c", script.c_str()};
            for (const std::string& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execvp("python3", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        close(out[1]);
        output_ = out[0];
        pollfd p{output_, POLLIN, 0};
        char line[16] = {};
        if (poll(&p, 1, 5000) == 1 && read(output_, line, sizeof line - 1) > 0)
            ready_ = std::string(line).find("ready") == 0;
    }
    ~Python() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ >= 0) close(output_);
    }
    bool ready() const { return ready_; }

  private:
    pid_t pid_ = -1;
    int output_ = -1; // kept open while the helper lives, so its prints never fail
    bool ready_ = false;
};

} // namespace netns

#define RUN_IN_PRIVATE_NETWORK(withVeth, body)                                                                 \
    do {                                                                                                       \
        int status_ = netns::runInPrivateNetwork(withVeth, body);                                              \
        if (status_ == netns::kNotPermitted) GTEST_SKIP() << "needs root for a private network namespace";     \
        EXPECT_EQ(status_, 0) << "the test's body failed in its private network namespace";                   \
    } while (0)
