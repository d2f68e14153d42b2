#pragma once

#include <cstddef>

// Text that came from outside (a server reply, a module's name, a firmware file) may hold
// terminal control sequences that, printed raw, clear the screen or retitle the window.
// Replaces in place, by '?', every control character (C0 except line feed and tab, DEL and
// the C1 range, raw or UTF-8 encoded) and every byte that is not part of well-formed UTF-8.
// Returns how many bytes were replaced.
size_t ReplaceControlCharacters(char* text, size_t length);
