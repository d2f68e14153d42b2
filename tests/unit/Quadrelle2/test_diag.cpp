/*
 * Checks the diagnostic reports raised when a serial port or a TCP connection cannot be opened,
 * and how the report callback behaves when it is swapped across threads or absent. The Diagnostics
 * fixture installs Collector::Take in SetUp and removes it in TearDown. Every report made during a
 * test is therefore copied into a Seen record under the collector's mutex. Each case clears the
 * list first and then expects exactly one report. The DiagnosticsCallback tests do not use the
 * fixture and set or clear the callback themselves.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <linux/capability.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "aDiag.h"
#include "aStream.h"
#include "aStream_ZeroMQClient.h"
#include "tests/unit/support/Descriptors.h"

namespace {

// A copy of one report, kept past the callback: its fields, and the texts it pointed to.
struct Seen : aDiagReport {
    // Filled in Collector::Take from the report's systemText, path and text pointers, in that
    // declaration order.
    std::string systemText, path, text;
};

// Receives reports from whichever thread raises them; lock serialises concurrent Take calls on the
// shared vector.
struct Collector {
    std::mutex lock;
    std::vector<Seen> reports;

    // ref is the Collector registered in SetUp. The brace initialiser copies the aDiagReport base
    // from *r, then builds the three strings in the order the members are declared.
    static void Take(const aDiagReport* r, void* ref) {
        Collector* c = static_cast<Collector*>(ref);
        std::lock_guard<std::mutex> hold(c->lock);
        c->reports.push_back({*r, r->systemText, r->path, r->text});
    }
};

// Installs a collector for one test and removes it afterwards.
class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override { aDiag_SetCallback(Collector::Take, &collector); }
    // The collector is a fixture member destroyed with the test, so the callback must be cleared
    // or later reports would reach a dead object.
    void TearDown() override { aDiag_SetCallback(nullptr, nullptr); }
    Collector collector;
};

// The process id keeps parallel test processes off each other's files. For example, "locked-port"
// with pid 4242 and no TMPDIR gives /tmp/locked-port.4242. An empty TMPDIR is treated like an
// unset one.
std::string TempPath(const char* name) {
    const char* dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/" + name + "." + std::to_string(getpid());
}

// Runs body on a thread without the capabilities that let root ignore file modes, so a
// mode-000 file is refused to it as to any user. Capabilities belong to a thread.
void WithoutFileOverride(const std::function<void()>& body) {
    std::thread t([&] {
        // Version 3 of the capability interface uses two 32-bit data words, hence data[2]. Pid 0
        // in the header means the calling thread.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) == 0) {
            // Capability number cap lives in word cap/32 at bit cap%32, and only the effective set
            // is cleared. If capget fails, body still runs with the thread's rights unchanged.
            for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) data[cap / 32].effective &= ~(1u << (cap % 32));
            syscall(SYS_capset, &header, data);
        }
        body();
    });
    // Joining before returning keeps the references the lambda captured valid while body runs.
    t.join();
}

TEST_F(Diagnostics, APortThatCannotBeOpenedIsNamedWithTheSystemsWords) {
    // One case per way a port fails: missing, refused to this user, not a terminal.
    std::string missing = TempPath("no-such-port");
    std::string locked = TempPath("locked-port");
    std::string plain = TempPath("plain-file");
    // Only locked and plain are created; missing stays absent so its open fails with ENOENT.
    for (const std::string& p : {locked, plain}) {
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    // Mode 0 makes open fail with EACCES, but only for a thread without the file-override
    // capabilities. That is why this case runs through WithoutFileOverride.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // A plain file opens without trouble but is not a terminal, so setting it up as a line fails
    // with ENOTTY rather than at open.
    struct Case {
        std::string path;
        bool dropCapabilities;
        bool denied;
        // The expected errno; the report's systemText and the tail of its text must both equal
        // strerror of this value.
        int systemError;
        const char* what;
    } cases[] = {
        {missing, false, false, ENOENT, "open failed"},
        {locked, true, true, EACCES, "open failed"},
        {plain, false, false, ENOTTY, "line set-up failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // Reports from the previous case are dropped so the size check counts this case alone.
        collector.reports.clear();
        aStream* stream = nullptr;
        auto attempt = [&] { EXPECT_NE(aStream_CreateSerial(c.path.c_str(), 6, false, 0, 0, &stream), aErrNone); };
        if (c.dropCapabilities)
            WithoutFileOverride(attempt);
        else
            attempt();
        EXPECT_EQ(stream, nullptr);
        ASSERT_EQ(collector.reports.size(), 1u);
        const Seen& r = collector.reports[0];
        EXPECT_EQ(r.cause, aDiagCauseSerialOpen);
        EXPECT_EQ(r.subject, aDiagSubjectSerial);
        EXPECT_EQ(r.severity, aDiagError);
        EXPECT_EQ(r.denied, c.denied);
        EXPECT_EQ(r.systemError, c.systemError);
        EXPECT_EQ(r.systemText, strerror(c.systemError));
        EXPECT_EQ(r.path, c.path);
        // Example for the missing case with pid 4242: "serial port /tmp/no-such-port.4242: open
        // failed: No such file or directory".
        EXPECT_EQ(r.text, "serial port " + c.path + ": " + c.what + ": " + strerror(c.systemError));
    }
    unlink(locked.c_str());
    unlink(plain.c_str());
}

// A refused connection names the address and the reason, for a module's socket link and for a
// client of a network server alike (ZeroMQ reports no system code for the latter).
TEST_F(Diagnostics, ARefusedConnectionNamesTheAddressAndTheReason) {
    // A listener bound and then closed leaves a loopback port that nothing accepts on, so a
    // connection to it is refused.
    uint16_t port = 0;
    int listener = testsupport::ListenOnLoopback(&port);
    ASSERT_GE(listener, 0);
    close(listener);
    const std::string where = "127.0.0.1:" + std::to_string(port);
    struct Case {
        const char* what;
        // Both constructors share this shape: address in network byte order, port, and the stream
        // out-parameter.
        aErr (*create)(uint32_t, uint16_t, aStream**);
        int systemError;
        std::string text;
    } cases[] = {
        {"socket link", aStream_CreateSocket, ECONNREFUSED,
         "TCP connection to " + where + ": connect failed: " + strerror(ECONNREFUSED)},
        {"server client", aStream_CreateClient, 0,
         "TCP connection to " + where + ": network server connection failed: refused or closed by the peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        collector.reports.clear();
        aStream* stream = nullptr;
        // htonl puts the loopback address in the network byte order the constructors take.
        EXPECT_NE(c.create(htonl(INADDR_LOOPBACK), port, &stream), aErrNone);
        EXPECT_EQ(stream, nullptr);
        ASSERT_EQ(collector.reports.size(), 1u);
        const Seen& r = collector.reports[0];
        EXPECT_EQ(r.cause, aDiagCauseSocketConnect);
        EXPECT_EQ(r.subject, aDiagSubjectSocket);
        EXPECT_FALSE(r.denied);
        EXPECT_EQ(r.error, aErrConnection);
        EXPECT_EQ(r.systemError, c.systemError);
        EXPECT_EQ(r.path, where);
        EXPECT_EQ(r.text, c.text);
    }
}

// Reports from several threads while the callback is replaced and removed: calls never
// overlap, and once aDiag_SetCallback returns the old callback is neither running nor called.
TEST(DiagnosticsCallback, ReplacingTheCallbackWhileOthersReportIsSafe) {
    // inside counts callbacks running right now, so a non-zero value on entry marks an overlap.
    // The yield inside Count widens that window so an overlap is more likely to be caught.
    struct Counter {
        std::atomic<int> inside{0};
        std::atomic<int> overlaps{0};
        std::atomic<int> calls{0};
        static void Count(const aDiagReport*, void* ref) {
            Counter* c = static_cast<Counter*>(ref);
            if (c->inside.fetch_add(1) != 0) c->overlaps++;
            c->calls++;
            std::this_thread::yield();
            c->inside.fetch_sub(1);
        }
    };
    Counter first, second;
    std::atomic<bool> stop{false};
    std::vector<std::thread> reporters;
    // Two reporters call aDiag_Say nonstop until stop is set, racing every callback change below.
    for (int i = 0; i < 2; ++i)
        reporters.emplace_back([&] {
            while (!stop.load())
                aDiag_Say(aDiagCauseLinkStart, aDiagWarning, aDiagSubjectLink, false, aErrConnection, 0, nullptr,
                          nullptr, nullptr, "test");
        });
    // Each round installs first, swaps in second, then removes the callback. After the removal
    // returns, neither counter may be mid-call.
    for (int round = 0; round < 50; ++round) {
        aDiag_SetCallback(Counter::Count, &first);
        aDiag_SetCallback(Counter::Count, &second);
        aDiag_SetCallback(nullptr, nullptr);
        int before = first.calls.load() + second.calls.load();
        EXPECT_EQ(first.inside.load() + second.inside.load(), 0);
        std::this_thread::yield();
        // A call started after the removal would raise the total across the yield.
        EXPECT_EQ(first.calls.load() + second.calls.load(), before);
    }
    stop = true;
    for (std::thread& t : reporters) t.join();
    EXPECT_EQ(first.overlaps.load() + second.overlaps.load(), 0);
}

// With no callback, a failed open under a missing directory must write nothing to stdout or
// stderr.
TEST(DiagnosticsCallback, WithoutACallbackFailuresStayQuiet) {
    aDiag_SetCallback(nullptr, nullptr);
    aStream* stream = nullptr;
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_NE(aStream_CreateSerial("/nonexistent/port", 6, false, 0, 0, &stream), aErrNone);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
