/*
 * Replaces a file through a temporary beside it: the constructor first removes temporaries left by
 * writers that are gone, then creates its own exclusively and gives it the target's mode. Write
 * appends, and Commit flushes, closes and renames the temporary over the target. A failure in
 * either sets failed, which blocks later writes and makes the destructor unlink the temporary.
 */
#include "store/FileReplacer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kTmpSuffix[] = ".tmp";
constexpr int kNameAttempts = 16;
constexpr size_t kRandomDigits = 16;

// When getrandom cannot give all 8 bytes without blocking, two std::random_device draws make the
// high and low halves instead.
std::string _random_text() {
    uint64_t value = 0;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
        std::random_device device;
        value = static_cast<uint64_t>(device()) << 32 | device();
    }
    char text[kRandomDigits + 1];
    snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

bool _all_digits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// The writer's process number in a temporary name: ".NAME.PID.RANDOM.tmp", or the older
// ".NAME.PID.tmp"; 0 when the name is no temporary name.
pid_t _writer_of(const std::string& name) {
    const size_t suffix = sizeof kTmpSuffix - 1;
    if (name.size() <= suffix + 1 || name[0] != '.' || name.compare(name.size() - suffix, suffix, kTmpSuffix) != 0)
        return 0;
    const std::string stem = name.substr(0, name.size() - suffix);
    // In ".cfg.4321.0123456789abcdef.tmp" the last part is the random text, so the writer is the
    // part before it, 4321; in ".cfg.4321.tmp" the last part is the writer itself.
    size_t dot = stem.rfind('.');
    if (dot == std::string::npos || dot == 0) return 0;
    std::string last = stem.substr(dot + 1);
    if (!_all_digits(last)) {
        if (last.size() != kRandomDigits || last.find_first_not_of("0123456789abcdef") != std::string::npos) return 0;
        const size_t before = stem.rfind('.', dot - 1);
        if (before == std::string::npos || before == 0) return 0;
        last = stem.substr(before + 1, dot - before - 1);
        if (!_all_digits(last)) return 0;
    }
    if (last.size() > 9) return 0;
    return static_cast<pid_t>(std::stol(last));
}

} // namespace

FileReplacer::FileReplacer(const std::string& target) : targetPath(target) {
    const size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    RemoveStale(folder);
    for (int attempt = 0; fd < 0 && attempt < kNameAttempts; ++attempt) {
        tmpPath = folder + "." + name + "." + std::to_string(getpid()) + "." + _random_text() + kTmpSuffix;
        fd = open(tmpPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        // Only a name clash leads to a new random name; any other open error ends the tries at
        // once.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return;
    // The new file keeps the mode of the one it replaces (a settings file made private stays so).
    struct stat st;
    // lstat is used, so a link in the target's place lends no mode; a failed fchmod marks the
    // writer failed, so nothing from it is ever committed.
    if (lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && fchmod(fd, st.st_mode & 07777) != 0)
        failed = true;
}

FileReplacer::~FileReplacer() {
    if (fd >= 0) close(fd);
    // tmpPath keeps the last tried name even when no open succeeded, so this test removes only a
    // file this object created; after a failed Commit fd is -1 but failed is set.
    if (!committed && !tmpPath.empty() && (fd >= 0 || failed)) unlink(tmpPath.c_str());
}

aErr FileReplacer::Write(const void* data, size_t length) {
    if (fd < 0 || failed) return aErrIO;
    const char* p = static_cast<const char*>(data);
    while (length > 0) {
        // A partial write goes on from where it stopped; EINTR retries, and 0 counts as failure so
        // the loop cannot spin.
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            failed = true;
            return aErrIO;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return aErrNone;
}

aErr FileReplacer::Commit() {
    if (fd < 0) return aErrNotFound;
    // fsync comes before rename so the data is on disk before the name points to it; fd is reset,
    // so the destructor skips the close and a second Commit returns aErrNotFound.
    aErr err = failed || fsync(fd) != 0 ? aErrIO : aErrNone;
    if (close(fd) != 0) err = aErrIO;
    fd = -1;
    if (err == aErrNone && rename(tmpPath.c_str(), targetPath.c_str()) != 0) err = aErrIO;
    if (err == aErrNone) committed = true;
    else failed = true;
    return err;
}

void FileReplacer::RemoveStale(const std::string& folder) {
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        const pid_t writer = _writer_of(entry->d_name);
        if (writer <= 0 || writer == getpid()) continue;
        // A writer that still runs keeps its file; kill() with signal 0 only asks.
        if (kill(writer, 0) == 0 || errno != ESRCH) continue;
        // folder is joined directly to the name, so a non-empty one must end in '/', as the
        // constructor passes it.
        const std::string path = folder + entry->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) unlink(path.c_str());
    }
    closedir(dir);
}
