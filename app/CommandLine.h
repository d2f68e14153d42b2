#pragma once

#include <cstddef>
#include <cstdint>

#include "app/OptionIterator.h"
#include "app/Parameters.h"
#include "display/UpdaterDisplayInterface.h"

// The 34 options of the command line, in table order.
const OptionSpec* _option_table(size_t* rows);

// Fills *params from the command line. 0 on success, 1 when an option value was bad or an
// option is not handled. Unknown options and missing arguments are passed over silently.
int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params);
// Hook for checks across options after a clean parse; accepts every record.
int _validate_params(Parameters* params);

// Every character hexadecimal (or decimal): the value's low 32 bits, *end set past the
// text. Otherwise 0 with *end untouched. 0 when end is null; 0 for an empty text.
uint32_t _get_hex_arg(const char* text, const char** end);
uint32_t _get_int_arg(const char* text, const char** end);

// Usage text on the error stream: the short form always, the full form on request, the
// extended parameters and commands only with both flags.
void _display_usage(UpdaterDisplayInterface& display, bool extended, bool full);
