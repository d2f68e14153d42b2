#pragma once

#include <string>

#include "aError.h"
#include "aFile.h"

// Writes a file so that it holds either its old contents or the whole new ones, never a
// torn mixture: the data goes to a hidden temporary file in the same folder, which replaces
// the target only once it was written and flushed completely. The temporary name begins
// with "." so that folder listings of the store pass over a left-over one.
class FileReplacer {
  public:
    explicit FileReplacer(const std::string& target);
    ~FileReplacer();
    FileReplacer(const FileReplacer&) = delete;
    FileReplacer& operator=(const FileReplacer&) = delete;

    // The temporary file to write to; null when it could not be created.
    aFile* file() const { return tmp; }
    const std::string& TemporaryPath() const { return tmpPath; }
    // Closes, flushes to disk and renames over the target. aErrIO when any step fails;
    // the target is then untouched and the temporary file removed.
    aErr Commit();

  private:
    std::string targetPath;
    std::string tmpPath;
    aFile* tmp = nullptr;
    bool committed = false;
};
