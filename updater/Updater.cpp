/*
 * Builds an Updater that keeps a null server URL or store path as an empty string, and opens an
 * UpdaterStore. A runtime_error from the store's constructor becomes an error message naming the
 * caller and a null result.
 */
#include "updater/Updater.h"

#include <stdexcept>

#include "store/UpdaterStore.h"

Updater::Updater(const char* serverURL, const char* storePath, UpdaterDisplayInterface& display)
    : serverURL_(serverURL != nullptr ? serverURL : ""), storePath_(storePath != nullptr ? storePath : ""),
      display_(display) {}

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& storePath, const char* caller) {
    // Only runtime_error is caught; any other exception passes to the caller.
    try {
        return std::make_unique<UpdaterStore>(storePath.c_str());
    } catch (const std::runtime_error& e) {
        display.message(kError, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}
