/*
 * Gives one store entry, the folder base/name, its settings and its file operations. The
 * constructor loads the settings file from inside that folder, and WriteFile, ReadBirdFile and
 * FileExists resolve their file against the same base/name path. That path is built with
 * BuildPath, whose component list must end with nullptr. FileExists walks the folder with
 * aDirectory_List and a callback in this file that stops the walk at the first match.
 */
#include "store/UpdaterStoreItem.h"

#include <cstring>
#include <stdexcept>

#include "aFile.h"
#include "display/Log.h"
#include "store/FileReplacer.h"
#include "store/aDirectory.h"

// Empty base and name make IsValid false, and no settings are loaded.
UpdaterStoreItem::UpdaterStoreItem() : type(STORE_ITEM_NONE) {}

// A null base or name becomes empty rather than reaching std::string. The item is then invalid but
// still loads settings from the path built of what remains.
UpdaterStoreItem::UpdaterStoreItem(const char* base, const char* entry, store_item_t kind)
    : basePath(base ? base : ""), name(entry ? entry : ""), type(kind) {
    settings.Load(
        BuildPath(basePath.c_str(), name.c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr).c_str());
}

std::string UpdaterStoreItem::FullPath() const {
    return BuildPath(basePath.c_str(), name.c_str(), nullptr);
}

aErr UpdaterStoreItem::WriteFile(const char* file, const unsigned char* data, unsigned long length) {
    if (!data || !file) return aErrNotFound;
    std::string target = BuildPath(basePath.c_str(), name.c_str(), file, nullptr);
    // A download cut short must not replace the good file of the same build.
    FileReplacer out(target);
    if (!out.IsOpen()) return aErrNotFound;
    aErr err = out.Write(data, length);
    if (err == aErrNone) err = out.Commit();
    if (err != aErrNone)
        Log::log(DEBUG_Updater, "UpdaterStore: Error (%d) writing %s (%lu bytes)\n", static_cast<int>(err),
                 target.c_str(), length);
    return err;
}

BirdFile UpdaterStoreItem::ReadBirdFile(const char* file) {
    // A null file leaves an empty last component, so the path ends in the separator: base "r" and
    // name "dev" give "r/dev/", and that path goes to VerifyFile.
    std::string target = BuildPath(basePath.c_str(), name.c_str(), file ? file : "", nullptr);
    // The check runs before construction, so the exception message carries the full path.
    if (!BirdFile::VerifyFile(target.c_str())) throw std::runtime_error("Invalid bird " + target);
    return BirdFile(target.c_str());
}

namespace {

struct FileSearch {
    const char* file;
    bool found;
};

bool _find_file(const aDirectoryListData* entry, void* context) {
    FileSearch* search = static_cast<FileSearch*>(context);
    // Matched on the entry's own name: the folder's path may itself hold the text.
    const char* slash = strrchr(entry->path, '/');
    // This is a substring match, not equality: "fw" matches both "fw.bird" and "old_fw". Returning
    // false stops the listing at the first match; returning true keeps it going.
    if (!strstr(slash ? slash + 1 : entry->path, search->file)) return true;
    search->found = true;
    return false;
}

} // namespace

bool UpdaterStoreItem::FileExists(const char* file) {
    // A null file becomes "", which strstr finds in every name, so the first listed entry,
    // possibly ".", counts as a match.
    FileSearch search{file ? file : "", false};
    std::string folder = FullPath();
    // A folder that cannot be opened produces no callbacks, so found stays false.
    aDirectory_List(folder.c_str(), _find_file, &search);
    Log::log(DEBUG_Updater, "UpdaterStore: FindDevice %s %s.\n", search.found ? "Found" : "Not Found",
             search.file);
    return search.found;
}
