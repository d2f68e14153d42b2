#include "store/FileReplacer.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

FileReplacer::FileReplacer(const std::string& target) : targetPath(target) {
    size_t slash = target.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    tmpPath = folder + "." + name + "." + std::to_string(getpid()) + ".tmp";
    tmp = aFile_Open(tmpPath.c_str(), aFileModeWrite);
}

FileReplacer::~FileReplacer() {
    if (tmp) aFile_Close(&tmp);
    if (!committed) unlink(tmpPath.c_str());
}

aErr FileReplacer::Commit() {
    if (!tmp) return aErrNotFound;
    // The close reports write errors that buffering held back (a full disk, a size limit).
    aErr err = aFile_Close(&tmp);
    if (err == aErrNone) {
        int fd = open(tmpPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) err = aErrIO;
        if (fd >= 0) close(fd);
    }
    if (err == aErrNone && rename(tmpPath.c_str(), targetPath.c_str()) != 0) err = aErrIO;
    if (err == aErrNone) committed = true;
    return err;
}
