#pragma once
// Temporary folders and debug-log capture shared by the unit tests.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "display/Log.h"

namespace testsupport {

// A fresh folder under /tmp, removed with everything in it when the object goes.
class TempDir {
  public:
    explicit TempDir(const char* prefix = "updatertest") {
        std::string pattern = std::string("/tmp/") + prefix + "XXXXXX";
        path = mkdtemp(&pattern[0]) ? pattern : "";
    }
    ~TempDir() {
        if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string operator/(const std::string& rest) const { return path + "/" + rest; }
    std::string path;
};

// Collects the debug log of one package while alive.
class LogCapture {
  public:
    explicit LogCapture(uint32_t package) : package(package), file(std::tmpfile()) {
        Log::SetOutput(file);
        Log::ActivatePackage(package);
    }
    ~LogCapture() {
        Log::DeactivatePackage(package);
        Log::SetOutput(nullptr);
        if (file) std::fclose(file);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string Text() const {
        std::string text;
        std::fflush(file);
        std::rewind(file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            text.append(buffer, n);
        return text;
    }

  private:
    uint32_t package;
    FILE* file;
};

} // namespace testsupport
