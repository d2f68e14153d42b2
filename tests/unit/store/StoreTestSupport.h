#pragma once
// Temporary folders, file contents, the debug log and a write-size limit for the store tests.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "display/Log.h"
#include "tests/unit/support/TestFiles.h"

namespace storetest {

using testsupport::LogCapture;
using testsupport::TempDir;

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Files in a folder, "." and ".." left out.
inline std::vector<std::string> Listing(const std::string& folder) {
    std::vector<std::string> names;
    FILE* p = popen(("ls -A '" + folder + "'").c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        std::string name(line);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        names.push_back(name);
    }
    if (p) pclose(p);
    return names;
}

// While alive, no file of this process may grow past `bytes`: writes beyond fail as on a
// full disk. Works for root too, unlike permission tricks.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit limited = old;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, oldHandler);
    }

  private:
    rlimit old;
    void (*oldHandler)(int);
};

} // namespace storetest
