#pragma once

#include <string>
#include <vector>

#include "display/UpdaterDisplayInterface.h"

// Keeps every line with its stream, so tests can say where a message went.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    struct Line {
        bool error;
        std::string text;
    };

    void display_progress(bool on) override { events.push_back(on ? "progress on" : "progress off"); }
    void update_progress(double, const char*) override { events.push_back("progress"); }
    void update_spinner(bool on, const char*) override { events.push_back(on ? "spin" : "spin off"); }
    void info_message(const char* text) override { lines.push_back({false, text}); }
    void error_message(const char* text) override { lines.push_back({true, text}); }

    // Index of the first line containing the text, -1 when none.
    int find(const std::string& part) const {
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].text.find(part) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
    bool has(const std::string& part) const { return find(part) >= 0; }
    bool isError(const std::string& part) const {
        int i = find(part);
        return i >= 0 && lines[static_cast<size_t>(i)].error;
    }
    std::string all() const {
        std::string text;
        for (const Line& line : lines)
            text += (line.error ? "E: " : "I: ") + line.text + "\n";
        return text;
    }

    std::vector<Line> lines;
    std::vector<std::string> events;
};

// argv from a list of words; the words live as long as the object.
class Argv {
  public:
    Argv(std::initializer_list<const char*> words) {
        for (const char* w : words)
            store_.emplace_back(w);
        for (std::string& s : store_)
            pointers_.push_back(&s[0]);
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(store_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> store_;
    std::vector<char*> pointers_;
};
