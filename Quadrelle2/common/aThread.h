#pragma once

#include "aError.h"

struct aThread;
typedef void (*aThreadProc)(void* argument);

// Starts a joinable thread running procedure(argument); null on failure.
aThread* aThread_Create(aThreadProc procedure, void* argument);
// Joins the thread, frees the handle and nulls the pointer.
aErr aThread_Destroy(aThread** thread);
// Gives the processor away for a few microseconds.
void aThread_Yield();
