#pragma once

#include <string>

#include "aError.h"
#include "birdfile/BirdFile.h"
#include "store/KeyValueStore.h"

typedef enum { STORE_ITEM_FILE = 0, STORE_ITEM_DIRECTORY = 1, STORE_ITEM_NONE = 2 } store_item_t;

// One entry of the store (a device folder, or a file inside one) with its settings.
class UpdaterStoreItem {
  public:
    UpdaterStoreItem();
    // Loads the settings from base/name/.settings, creating that file when it is missing.
    UpdaterStoreItem(const char* base, const char* name, store_item_t type);

    bool IsValid() const { return !basePath.empty() && !name.empty(); }

    // Writes base/name/file whole or not at all. aErrNotFound for null data or a file that
    // cannot be created; aErrIO when the data could not be written completely.
    aErr WriteFile(const char* file, const unsigned char* data, unsigned long length);
    // Throws std::runtime_error("Invalid bird " + path) when the file is not a BIRD file.
    BirdFile ReadBirdFile(const char* file);
    // True when an entry's full path in base/name contains `file`.
    bool FileExists(const char* file);

    const std::string& BasePath() const { return basePath; }
    const std::string& Name() const { return name; }
    store_item_t Type() const { return type; }
    KeyValueStore& Settings() { return settings; }
    const KeyValueStore& Settings() const { return settings; }
    // base/name
    std::string FullPath() const;

  private:
    friend class UpdaterStore;

    std::string basePath;
    std::string name;
    store_item_t type;
    KeyValueStore settings;
};
