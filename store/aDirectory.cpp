/*
 * Wraps POSIX directory calls for the updater store: existence checks, creation with missing
 * parents, listing through a callback, and removal of one directory or a whole tree. It also looks
 * up the working directory, the executable and the home directory. Paths are built two ways.
 * aDirectory_BuildPath writes into the caller's fixed buffer, refuses overflow, too many
 * components or a component that is the buffer itself, and adds a separator only where needed.
 * BuildPath returns a std::string and always adds one. Listing and tree removal each join every
 * entry into a kListPathSize buffer and skip entries that do not fit.
 */
#include "store/aDirectory.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const size_t kListPathSize = 2048;
const int kMaxBuildPathComponents = 10;

// EEXIST counts as success, so a racing creator of the same directory does not fail the call. The
// caller checks whether what exists is really a directory.
bool sMakeDirectory(const std::string& path, unsigned int mode) {
    if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) return true;
    return errno == EEXIST;
}

} // namespace

bool aDirectory_Exists(const char* path) {
    if (path == nullptr) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    return S_ISDIR(st.st_mode);
}

aErr aDirectory_Ensure(const char* path, unsigned int mode) {
    if (path == nullptr || *path == '\0') return aErrParam;
    if (aDirectory_Exists(path)) return aErrNone;

    // Find the deepest ancestor that exists; everything below it is created top down.
    std::string full(path);
    size_t start = 0;
    std::string probe = full;
    // Example: if /a exists, the path /a/b/c probes /a/b (missing) and then /a (exists), leaving
    // start at 2, the slash after /a. A relative path with no existing ancestor runs out of
    // slashes and keeps start at 0.
    for (;;) {
        size_t cut = probe.find_last_of('/');
        if (cut == std::string::npos) break;
        probe.resize(cut);
        if (probe.empty()) { // reached the root of an absolute path
            start = cut;
            break;
        }
        if (aDirectory_Exists(probe.c_str())) {
            start = cut;
            break;
        }
    }

    aErr result = aErrNone;
    // Each slash after start ends a prefix to create. For /a/b/c with start 2, the next slash is
    // at 4, giving /a/b. The last component has no slash after it and is made below.
    for (size_t pos = full.find('/', start + 1); pos != std::string::npos; pos = full.find('/', pos + 1)) {
        std::string prefix = full.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue; // "//" in the path
        if (aDirectory_Exists(prefix.c_str())) continue;
        // A missing intermediate directory stops the walk, and the final mkdir below then lacks
        // its parent.
        if (!sMakeDirectory(prefix, mode)) {
            result = aErrPermission;
            break;
        }
    }
    if (!sMakeDirectory(full, mode)) return aErrPermission;
    // "Already exists" is only success when what exists is a directory; a file in its
    // place would otherwise be reported as a usable directory.
    if (!aDirectory_Exists(path)) return aErrPermission;
    return result;
}

aErr aDirectory_List(const char* path, aDirectoryListCallback callback, void* context) {
    if (path == nullptr || callback == nullptr) return aErrParam;
    // A directory that cannot be opened gives aErrNotFound. Once it is open, the result is
    // aErrNone even when the callback stops early.
    DIR* dir = opendir(path);
    if (dir == nullptr) return aErrNotFound;
    char full[kListPathSize];
    struct dirent* entry;
    while ((entry = readdir(dir)) != nullptr) {
        // An entry whose full path does not fit kListPathSize is skipped. So is one stat cannot
        // read, such as a link whose target is gone, since stat follows links.
        if (aDirectory_JoinPath(full, sizeof(full), path, entry->d_name) != aErrNone) continue;
        struct stat st;
        if (stat(full, &st) != 0) continue;
        aDirectoryListData data;
        data.path = full;
        data.size = static_cast<uint32_t>(st.st_size);
        data.isDirectory = S_ISDIR(st.st_mode) ? 1u : 0u;
        if (!callback(&data, context)) break;
    }
    closedir(dir);
    return aErrNone;
}

aErr aDirectory_Delete(const char* path) {
    // Only rmdir's outcome is reported; a directory that still holds entries fails here with
    // aErrUnknown.
    if (path == nullptr) return aErrUnknown;
    return rmdir(path) == 0 ? aErrNone : aErrUnknown;
}

aErr aDirectory_DeleteTree(const char* path) {
    if (path == nullptr) return aErrNotFound;
    DIR* dir = opendir(path);
    if (dir == nullptr) return aErrNotFound;
    char full[kListPathSize];
    struct dirent* entry;
    while ((entry = readdir(dir)) != nullptr) {
        // "." and ".." are skipped, since recursing into them would leave the tree or loop over
        // it.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
        if (aDirectory_JoinPath(full, sizeof(full), path, entry->d_name) != aErrNone) continue;
        struct stat st;
        // lstat: a link to a directory is removed as a link, never followed out of the tree.
        if (lstat(full, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The subdirectory's own result is not checked. Anything it leaves behind makes the
            // final rmdir of this directory fail, which is how the failure surfaces.
            aDirectory_DeleteTree(full);
        } else if (unlink(full) != 0) {
            perror("aDirectory_DeleteTree");
            printf("---error unlink-ing file [%s]\n", full);
            break;
        }
    }
    closedir(dir);
    return aDirectory_Delete(path);
}

aErr aDirectory_CWD(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    if (getcwd(buffer, size) == nullptr) return aErrParam;
    return aErrNone;
}

aErr aDirectory_ExecutableFilePath(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrParam;
    // readlink does not terminate its result, so one byte is held back for the terminator. A
    // longer path is cut to size-1 bytes without an error.
    ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0) {
        buffer[0] = '\0';
        return aErrRead;
    }
    buffer[n] = '\0';
    return aErrNone;
}

aErr aDirectory_GetHomeDirectory(char* buffer, size_t size) {
    if (buffer == nullptr || size == 0) return aErrNone;
    const char* home = nullptr;
    // The password entry comes first, HOME only when there is none, and an empty string when
    // neither exists, so the buffer is always set.
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) home = pw->pw_dir;
    if (home == nullptr) home = getenv("HOME");
    if (home == nullptr) home = "";
    // Always terminated, so a long home directory is cut rather than left unterminated.
    strncpy(buffer, home, size - 1);
    buffer[size - 1] = '\0';
    return aErrNone;
}

static aErr sBuildPath(char* buffer, size_t size, const char* first, va_list args) {
    if (buffer == nullptr) return aErrParam;
    if (size > 0) buffer[0] = '\0';
    // A component that is the output buffer itself is refused, because the buffer is cleared and
    // written while it would still be read.
    if (first == nullptr || first == buffer) return aErrParam;

    // A first pass over a copy of the arguments counts the components and looks for aliasing
    // before anything is written. A refused call therefore leaves only the empty string.
    va_list scan;
    va_copy(scan, args);
    int count = 1;
    bool aliased = false;
    for (const char* part = va_arg(scan, const char*); part != nullptr; part = va_arg(scan, const char*)) {
        if (part == buffer) aliased = true;
        if (++count > kMaxBuildPathComponents) break;
    }
    va_end(scan);
    // More than kMaxBuildPathComponents components, first included, are refused. The scan stops as
    // soon as the count passes the limit.
    if (aliased || count > kMaxBuildPathComponents) return aErrParam;

    size_t length = strlen(first);
    // first must be shorter than size-1 characters: a size of 8 takes a first of at most 6.
    if (size == 0 || length >= size - 1) return aErrOverrun;
    memcpy(buffer, first, length + 1);

    for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
        size_t room = size - length - 1;
        // A separator goes in only between two non-empty sides with none at the join, and only
        // when room is left beyond it. "a/" + "b" and "a" + "/b" join without one.
        if (room > 1 && length > 0 && buffer[length - 1] != '/' && part[0] != '/') {
            buffer[length++] = '/';
            buffer[length] = '\0';
            --room;
        }
        size_t partLength = strlen(part);
        // Example: size 8 with first "abc" leaves room 4, then 3 after the separator. "de" fits as
        // "abc/de", while a 3-character part returns aErrOverrun. What was written before the
        // overrun stays in the buffer.
        if (partLength >= room) return aErrOverrun;
        memcpy(buffer + length, part, partLength + 1);
        length += partLength;
    }
    return aErrNone;
}

aErr aDirectory_BuildPath(char* buffer, size_t size, const char* first, ...) {
    va_list args;
    va_start(args, first);
    aErr err = sBuildPath(buffer, size, first, args);
    va_end(args);
    return err;
}

aErr aDirectory_JoinPath(char* buffer, size_t size, const char* first, const char* second) {
    // The cast makes the terminator a null pointer through the variadic call; a plain 0 would be
    // passed as an int.
    return aDirectory_BuildPath(buffer, size, first, second, static_cast<const char*>(nullptr));
}

std::string BuildPath(const char* first, ...) {
    // A null first becomes empty, so the result starts with the separator: BuildPath(nullptr, "a",
    // nullptr) gives "/a".
    std::string path = first != nullptr ? first : "";
    va_list args;
    va_start(args, first);
    // Nothing is collapsed or checked: an empty part still adds a separator, so BuildPath("r", "",
    // nullptr) gives "r/".
    for (const char* part = va_arg(args, const char*); part != nullptr; part = va_arg(args, const char*)) {
        path += aDIR_PATH_SEP;
        path += part;
    }
    va_end(args);
    return path;
}
