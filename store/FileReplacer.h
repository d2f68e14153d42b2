#pragma once

#include <string>

#include "aError.h"

// Writes a file so that it holds either its old contents or the whole new ones, never a
// torn mixture: the data goes to a hidden temporary file in the same folder, which replaces
// the target only once it was written and flushed completely. The temporary name begins
// with "." so that folder listings of the store pass over a left-over one; it carries the
// writer's process number and a random part, and is created exclusively without following
// links, so a file or link planted under a foreseeable name is never written through.
class FileReplacer {
  public:
    explicit FileReplacer(const std::string& target);
    ~FileReplacer();
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // False when the temporary file could not be created.
    bool IsOpen() const { return fd >= 0; }
    const std::string& TemporaryPath() const { return tmpPath; }
    // Appends to the temporary file; aErrIO when the write fails.
    aErr Write(const void* data, size_t length);
    // Flushes to disk and renames over the target, which keeps the mode the replaced file had.
    // aErrIO when any step (or an earlier Write) failed; the target is then untouched and the
    // temporary file removed.
    aErr Commit();

    // Removes the temporary files in `folder` (empty: the working directory) whose writing
    // process is gone: a run killed while saving leaves them behind.
    static void RemoveStale(const std::string& folder);

  private:
    std::string targetPath;
    std::string tmpPath;
    int fd = -1;
    bool failed = false;
    bool committed = false;
};
