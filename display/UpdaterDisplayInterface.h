#pragma once

// What the user is meant to read: one-line messages, a progress bar and a spinner.
// The console implementation is CLI_Display; tests put a recording one in its place.
class UpdaterDisplayInterface {
  public:
    enum Level { Info = 0, Error = 1 };

    UpdaterDisplayInterface() = default;
    virtual ~UpdaterDisplayInterface() = default;
    UpdaterDisplayInterface(const UpdaterDisplayInterface&) = delete;
    UpdaterDisplayInterface& operator=(const UpdaterDisplayInterface&) = delete;

    virtual void display_progress(bool on) = 0;
    // fraction from 0.0 to 1.0; label may be null.
    virtual void update_progress(double fraction, const char* label) = 0;
    // true advances the spinner, false clears it; label may be null.
    virtual void update_spinner(bool on, const char* label) = 0;
    virtual void info_message(const char* text) = 0;
    virtual void error_message(const char* text) = 0;

    // Formats one line (cut at 2047 characters, no newline) and hands it to error_message
    // for Error, to info_message for every other level. Does nothing while muted.
    void message(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Silences message() only; progress and spinner keep working.
    void mute_messages(bool mute) { muted_ = mute; }
    bool muted() const { return muted_; }

  private:
    bool muted_ = false;
};

// The levels by the short names every caller writes.
constexpr UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
constexpr UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;
