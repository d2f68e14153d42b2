#pragma once

#include "display/UpdaterDisplayInterface.h"

// The console: information on standard output, errors on standard error, and the
// progress bar and spinner redrawn in place with "\r" -- only when standard output is a
// terminal, so redirected output holds messages and nothing else.
class CLI_Display : public UpdaterDisplayInterface {
  public:
    // Makes standard output and standard error unbuffered, so redrawn lines show at once.
    CLI_Display();

    void display_progress(bool on) override;
    void update_progress(double fraction, const char* label) override;
    void update_spinner(bool on, const char* label) override;
    void info_message(const char* text) override;
    void error_message(const char* text) override;

  private:
    static unsigned char spinnerPosition_;
};
