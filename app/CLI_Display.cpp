/*
 * Draws the updater's console output: information lines on standard output, errors on standard
 * error, and a progress bar and a spinner redrawn in place on standard output. The bar and the
 * spinner draw nothing unless standard output is a terminal. The spinner frame index is static and
 * therefore shared by every instance.
 */
#include "app/CLI_Display.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const char kFill[] = "=====================================================================";
const int kBarWidth = sizeof(kFill) - 1;   // 69
const int kMaxLabelLength = kBarWidth - 4; // keeps the bar width from going negative
// Wide enough to blank out the longest bar line or spinner line drawn here.
const int kEraseWidth = 88;
const char* const kSpinnerFrames[] = {".", "..", "...", "....", ".....", "....", "...", ".."};
const unsigned kSpinnerFrameCount = sizeof(kSpinnerFrames) / sizeof(kSpinnerFrames[0]);

bool sOnTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void sEraseLine() {
    fprintf(stdout, "\r%*s\r", kEraseWidth, " ");
}

} // namespace

static_assert(sizeof(kFill) - 1 == 69, "the progress bar is 69 characters wide");

unsigned char CLI_Display::spinnerPosition_ = 0;

CLI_Display::CLI_Display() {
    setvbuf(stdout, nullptr, _IONBF, 0);
    setvbuf(stderr, nullptr, _IONBF, 0);
}

void CLI_Display::display_progress(bool on) {
    // Switching progress on draws nothing by itself; switching it off erases the bar line, and
    // only on a terminal.
    if (on || !sOnTerminal()) return;
    sEraseLine();
}

void CLI_Display::update_progress(double fraction, const char* label) {
    if (!sOnTerminal()) return;
    // Out-of-range or NaN fractions would draw past the bar.
    if (!(fraction >= 0.0)) fraction = 0.0;
    if (fraction > 1.0) fraction = 1.0;
    int labelLength = label != nullptr ? static_cast<int>(strlen(label)) : 0;
    if (labelLength > kMaxLabelLength) labelLength = kMaxLabelLength;
    // With label "Writing" (7 characters) the bar is 69 - 7 - 4 = 58 wide; at 0.5, 29 "=" are
    // drawn, then ">", then 28 spaces, shown as 50%.
    int width = label != nullptr ? kBarWidth - labelLength - 4 : kBarWidth;
    int filled = static_cast<int>(width * fraction);
    int percent = static_cast<int>(100 * fraction);
    if (label == nullptr) {
        fprintf(stdout, "\r[%.*s>%*s] (%3d%% ) ", filled, kFill, width - filled - 1, "", percent);
    } else {
        fprintf(stdout, "\r (%.*s) [%.*s>%*s] (%3d%% ) ", labelLength, label, filled, kFill,
                width - filled - 1, "", percent);
    }
}

void CLI_Display::update_spinner(bool on, const char* label) {
    if (!sOnTerminal()) return;
    if (!on) {
        sEraseLine();
        return;
    }
    const char* frame = kSpinnerFrames[spinnerPosition_];
    // Steps through all 8 frames and wraps back to the first.
    spinnerPosition_ = static_cast<unsigned char>((spinnerPosition_ + 1) % kSpinnerFrameCount);
    if (label == nullptr) {
        // The trailing spaces cover what remains of a longer previous frame, and the final "\r"
        // leaves the cursor ready for the next redraw.
        fprintf(stdout, "\r %s      \r", frame);
    } else {
        fprintf(stdout, "\r (%s) %s      \r", label, frame);
    }
}

void CLI_Display::info_message(const char* text) {
    fprintf(stdout, "%s\n", text);
}

void CLI_Display::error_message(const char* text) {
    fprintf(stderr, "%s\n", text);
}
