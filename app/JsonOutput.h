#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "display/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// --json: every line meant for standard output goes to the error stream instead, the progress
// bar and spinner are left out, and the error lines are kept for the document, which alone
// goes to standard output at the end. Safe to call from several threads.
class JsonDisplay : public UpdaterDisplayInterface {
  public:
    explicit JsonDisplay(UpdaterDisplayInterface& inner) : inner_(inner) {}

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override;
    void error_message(const char* text) override;

    std::vector<std::string> errors() const;
    // The document, as one block of text on the information stream of the display beneath.
    void emit(const nlohmann::json& document);

  private:
    UpdaterDisplayInterface& inner_;
    mutable std::mutex lock_;
    std::vector<std::string> errors_;
};

// The parts of the documents (the schema is in the README).
nlohmann::json _json_device(const DeviceInfo& device);
nlohmann::json _json_builds(const BuildList& builds);
nlohmann::json _json_update(const UpdateReport& report);
std::string _json_serial(uint32_t serial);
