#pragma once

#include "aError.h"

// A named process-local mutex.
struct aMutex;

// Null for a name of 256 characters or more.
aMutex* aMutex_Create(const char* name);
aErr aMutex_Lock(aMutex* mutex);
aErr aMutex_TryLock(aMutex* mutex);
aErr aMutex_Unlock(aMutex* mutex);
aErr aMutex_Destroy(aMutex** mutex);
