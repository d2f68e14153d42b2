/*
 * Manages a root folder that holds one folder per device, named from its serial, and lists what
 * those folders hold. The constructor and AddDevice make sure a folder exists, throwing
 * std::runtime_error when it cannot be made or a file is in the way. FindDevice and
 * FindLocalBuilds give aDirectory_List a callback and a small context struct, through which the
 * callback reports a match or collects items.
 */
#include "store/UpdaterStore.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <sys/stat.h>

#include "display/Log.h"
#include "store/aDirectory.h"

namespace {

constexpr unsigned int kFolderMode = 0755;

// stat follows links, so a link to a folder passes; a missing path is created with mode 0755, and
// a non-folder or a failed create throws.
void _ensure_directory(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        aErr err = aDirectory_Ensure(path.c_str(), kFolderMode);
        if (err != aErrNone)
            throw std::runtime_error("UpdaterStore: Could not create directory " + path + " error " +
                                     std::to_string(err));
        Log::log(DEBUG_Updater, "UpdaterStore: Created directory [%s].\n", path.c_str());
    } else if (!S_ISDIR(st.st_mode)) {
        throw std::runtime_error("UpdaterStore: " + path + " exists and is a file");
    } else {
        Log::log(DEBUG_Updater, "UpdaterStore: [%s] already exists.\n", path.c_str());
    }
}

// The entry name after the last separator of a full path.
const char* _leaf(const char* path) {
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// Context for _find_item: the text to look for, where to put the match (may be null) and whether
// one was found.
struct DeviceSearch {
    const char* name;
    UpdaterStoreItem* out;
    bool found;
};

bool _find_item(const aDirectoryListData* entry, void* context) {
    DeviceSearch* search = static_cast<DeviceSearch*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d) searching for %s\n", "_find_item", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size), search->name);
    // Matched on the entry's own name: the root's path may itself hold the digits.
    const char* leaf = _leaf(entry->path);
    // A substring test, so "ABCD" matches "0001ABCD"; a match fills out and returns false, while
    // every other entry returns true.
    if (!strstr(leaf, search->name)) return true;
    search->found = true;
    if (search->out) {
        // The entry is split into its folder and leaf: "/store/0001ABCD" gives "/store" and
        // "0001ABCD", with the trailing slash dropped.
        std::string base(entry->path, static_cast<size_t>(leaf - entry->path));
        if (!base.empty() && base.back() == '/') base.pop_back();
        *search->out =
            UpdaterStoreItem(base.c_str(), leaf, entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    }
    return false;
}

struct BuildSearch {
    const std::string* folder;
    std::vector<UpdaterStoreItem>* items;
};

bool _find_items(const aDirectoryListData* entry, void* context) {
    BuildSearch* search = static_cast<BuildSearch*>(context);
    Log::log(DEBUG_Updater, "%s([%s], %d, %d)\n", "_find_items", entry->path,
             static_cast<int>(entry->isDirectory), static_cast<int>(entry->size));
    const char* leaf = _leaf(entry->path);
    // Hidden entries are the folder's own bookkeeping (".settings", unfinished downloads).
    if (leaf[0] == '.') return true;
    // Each item takes the device folder as its base and the entry's leaf as its name.
    search->items->emplace_back(search->folder->c_str(), leaf,
                                entry->isDirectory ? STORE_ITEM_DIRECTORY : STORE_ITEM_FILE);
    return true;
}

} // namespace

UpdaterStore::UpdaterStore(const char* root) : basePath(root ? root : "") {
    _ensure_directory(basePath);
}

// Eight uppercase hex digits, zero-padded: serial 0x1ABCD gives "0001ABCD".
std::string UpdaterStore::FolderName(unsigned int serial) {
    char text[16];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

UpdaterStoreItem UpdaterStore::AddDevice(unsigned int serial) {
    return AddDevice(FolderName(serial).c_str());
}

UpdaterStoreItem UpdaterStore::AddDevice(const char* name) {
    _ensure_directory(BuildPath(basePath.c_str(), name ? name : "", nullptr));
    // Reached only after the folder exists; the item names it under the root whether it was new or
    // already there.
    return UpdaterStoreItem(basePath.c_str(), name, STORE_ITEM_DIRECTORY);
}

bool UpdaterStore::FindDevice(const char* name, UpdaterStoreItem* out) {
    DeviceSearch search{name ? name : "", out, false};
    aDirectory_List(basePath.c_str(), _find_item, &search);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
             search.name);
    return search.found;
}

bool UpdaterStore::FindDevice(unsigned int serial, UpdaterStoreItem* out) {
    return FindDevice(FolderName(serial).c_str(), out);
}

bool UpdaterStore::FindLocalBuilds(unsigned int serial, std::vector<UpdaterStoreItem>& items) {
    UpdaterStoreItem device;
    // With no device folder, items stay as they were and true is still returned; found builds are
    // appended, never cleared first.
    if (!FindDevice(serial, &device)) return true;
    std::string folder = device.FullPath();
    BuildSearch search{&folder, &items};
    aDirectory_List(folder.c_str(), _find_items, &search);
    return true;
}
