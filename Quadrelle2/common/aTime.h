#pragma once

#include <cstdint>

// Wall-clock time in milliseconds.
uint64_t aTime_GetMSTicks();
// Sleeps that many milliseconds.
void aTime_MSSleep(uint32_t ms);
