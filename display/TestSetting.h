#pragma once

#include <cstdint>

// Tests shorten the program's long limits (request deadlines, the verification wait, the
// serial budgets) through environment settings. Returns the setting's value when it is a
// whole decimal number from 1 up to `normal`; anything else (unset, junk, zero, larger)
// gives `normal`, so a stray setting can never lift a limit.
uint64_t ShortenedByTestSetting(const char* variable, uint64_t normal);
