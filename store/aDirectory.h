#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"

// Directory functions of the platform layer, beneath the updater store.

#define aDIR_PATH_SEP "/"

// What a listing callback sees of one entry.
struct aDirectoryListData {
    const char* path;     // full path of the entry, valid only during the call
    uint32_t size;        // size in bytes, cut to 32 bits
    uint32_t isDirectory; // 1 for a directory, 0 otherwise
};

// Return true to go on listing, false to stop.
typedef bool (*aDirectoryListCallback)(const aDirectoryListData* data, void* context);

bool aDirectory_Exists(const char* path);
// Creates path and every missing directory above it with the given mode.
aErr aDirectory_Ensure(const char* path, unsigned int mode);
// Calls back for every entry, "." and ".." included, in the file system's order.
aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context);
// Removes an empty directory.
aErr aDirectory_Delete(const char* path);
// Removes path with everything below it; stops at the first file that cannot be unlinked.
aErr aDirectory_DeleteTree(const char* path);
aErr aDirectory_CWD(char* buffer, size_t size);
aErr aDirectory_ExecutableFilePath(char* buffer, size_t size);
// From the password database, or HOME when the user has no entry there.
aErr aDirectory_GetHomeDirectory(char* buffer, size_t size);
// Joins up to ten components (the list ends with a null pointer), putting a single "/"
// between two components unless one side already has it.
aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...);
aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second);

// Joins the components (the list ends with a null pointer) with "/" between each two,
// whatever they end or begin with. No length limit.
std::string BuildPath(const char* first, ...);
