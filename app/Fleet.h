#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "app/App.h"
#include "app/Parameters.h"

// -U --all (and -G -U --all): finds the modules on the link the parameters name (USB, -t TCP,
// or behind -r), updates every one that does not already run the target build -- the file's
// with -f (modules of its model only), each module's current server build with -G -- and ends
// with a summary table. Modules on independent links go side by side, at most params.jobs at a
// time; modules behind one router share its bus and go one after another, and so do USB
// modules, which share the USB library's context. Each module has its own Updater and its own
// lines, so one that fails leaves the others alone. 1 when any module failed.
int _update_fleet(UpdaterDisplayInterface& display, UpdaterOperations& finder, const Parameters& params,
                  const UpdaterFactory& makeUpdater, const std::string& storePath, nlohmann::json* doc);
