#pragma once

#include <string>

// An advisory lock (flock) on the folder that holds a file, for the length of a
// read-modify-write of that file by cooperating runs of this program. Waits at most a few
// seconds for another holder; after that the work goes on without the lock (and says so in
// the debug log) rather than leave the run hanging on a stuck process.
class FolderLock {
  public:
    explicit FolderLock(const std::string& fileInFolder);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    bool Held() const { return held_; }

    static constexpr unsigned WAIT_MS = 10000;

  private:
    int fd_ = -1;
    bool held_ = false;
};
