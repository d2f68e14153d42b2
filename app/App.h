#pragma once

#include <functional>
#include <memory>

#include "display/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// Builds the object that carries the commands out: the Updater in the program, a recording
// stand-in in tests.
typedef std::function<std::unique_ptr<UpdaterOperations>(const char* serverURL, const char* storePath,
                                                         UpdaterDisplayInterface& display)>
    UpdaterFactory;

// Everything main does after setting up the display and the log: parse, banner, store
// directory, then the commands in their fixed order. Returns the exit status.
int UpdaterApp_Run(int argc, char** argv, UpdaterDisplayInterface& display,
                   const UpdaterFactory& makeUpdater);
