#pragma once

#include <cstdint>

#include "aError.h"
#include "aFile.h"

// Called over and over on the logger's thread while it is enabled. It returns aErrNone
// when it wrote something; any other result means nothing was there, and the logger
// rests a little before the next call instead of spinning.
typedef aErr (*aLoggerProc)(aFile* file, uint32_t linkId);

struct aLogger;

// Opens path for appending (unbuffered); null on failure.
aLogger* aLogger_Create(uint32_t linkId, aLoggerProc procedure, const char* path);
aErr aLogger_Enable(aLogger* logger);
// Stops and joins the thread; from the logger's own thread it only clears the flag.
aErr aLogger_Disable(aLogger* logger);
aErr aLogger_Destroy(aLogger** logger);
// From now on the logger, once its procedure finds nothing, sleeps until aLogger_Wake instead
// of resting for a while and looking again: whoever adds work must call aLogger_Wake.
aErr aLogger_RestUntilWoken(aLogger* logger);
// There is something to write; safe from any thread.
aErr aLogger_Wake(aLogger* logger);
