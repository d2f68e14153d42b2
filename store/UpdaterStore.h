#pragma once

#include <string>
#include <vector>

#include "store/UpdaterStoreItem.h"

// The store's root directory: one folder per device, named by its serial number ("%08X").
class UpdaterStore {
  public:
    // Creates the root with its missing parents; throws std::runtime_error when it cannot.
    explicit UpdaterStore(const char* root);
    UpdaterStore(const UpdaterStore&) = delete;
    UpdaterStore& operator=(const UpdaterStore&) = delete;

    const std::string& BasePath() const { return basePath; }

    // Makes sure the device folder exists (may throw) and returns it with its settings.
    UpdaterStoreItem AddDevice(unsigned int serial);
    UpdaterStoreItem AddDevice(const char* name);
    bool FindDevice(const char* name, UpdaterStoreItem* out);
    bool FindDevice(unsigned int serial, UpdaterStoreItem* out);
    // Appends the device folder's visible entries; a device without a folder adds nothing.
    bool FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items);

    static std::string FolderName(unsigned int serial);

  private:
    std::string basePath;
};
