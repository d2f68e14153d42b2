/*
 * Takes an exclusive flock on the folder that holds a file, retrying every 20 ms without blocking
 * until WAIT_MS has passed; the destructor unlocks and closes.
 */
#include "store/FolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "aTime.h"
#include "display/Log.h"

namespace {
constexpr unsigned kRetryMS = 20;
}

FolderLock::FolderLock(const std::string& fileInFolder) {
    const size_t slash = fileInFolder.rfind('/');
    // "a/b.txt" locks "a", "b.txt" locks ".", "/b.txt" locks "/".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : fileInFolder.substr(0, slash);
    fd_ = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return;
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + WAIT_MS;
    // flock has no time-out of its own: short pauses between tries until the deadline.
    while (!(held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0)) {
        // Any error other than a busy lock or an interruption ends the wait at once.
        if ((errno != EWOULDBLOCK && errno != EINTR) || aTime_GetMonotonicMSTicks() >= deadline) break;
        aTime_MSSleep(kRetryMS);
    }
    if (!held_) Log::log(DEBUG_Attributes, "Attibutes: no lock on '%s' (%d), going on without it\n", folder.c_str(), errno);
}

FolderLock::~FolderLock() {
    if (fd_ < 0) return;
    if (held_) flock(fd_, LOCK_UN);
    close(fd_);
}
