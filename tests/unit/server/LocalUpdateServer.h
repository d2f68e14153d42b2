#pragma once

// Runs tests/sim/update_server.py as a child process on a temporary folder, so the client is
// tested against a real HTTP peer on the loopback interface.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class LocalUpdateServer {
  public:
    // `index` is the server's index.json; `files` are written into the folder first.
    explicit LocalUpdateServer(const std::string& index) {
        char dir[] = "/tmp/update_server_XXXXXX";
        if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
        root_ = dir;
        std::ofstream(root_ + "/index.json") << index;

        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const std::string script = std::string(SOURCE_DIR) + "/tests/sim/update_server.py";
            execl("/usr/bin/python3", "python3", script.c_str(), root_.c_str(), (char*)nullptr);
            _exit(127);
        }
        close(out[1]);
        FILE* f = fdopen(out[0], "r");
        char line[32] = {0};
        const bool got = f && std::fgets(line, sizeof line, f);
        if (f) std::fclose(f);
        port_ = got ? std::atoi(line) : 0;
        if (port_ <= 0) {
            stop();
            throw std::runtime_error("update server did not start");
        }
    }
    ~LocalUpdateServer() {
        stop();
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    void writeFile(const std::string& name, const std::string& data) {
        std::ofstream(root_ + "/" + name, std::ios::binary) << data;
    }
    // The requests seen so far, each as path and raw query ("/cgi/u?op=hi&rv=2&").
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream in(root_ + "/requests.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/cgi/u"; }
    int port() const { return port_; }

  private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    std::string root_;
    pid_t pid_ = -1;
    int port_ = 0;
};
