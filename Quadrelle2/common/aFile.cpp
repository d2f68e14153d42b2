/*
 * Wraps a C stdio stream in a handle stamped with a check value, so every call can turn away a
 * null or closed handle before it touches the stream. Open maps the library's mode to a stdio
 * mode. Read, Write, ReadLine and Printf refuse the direction that the mode forbids, and the
 * handle remembers the last direction used so that a switch between reading and writing first
 * repositions the stream. Seek and GetSize work from the size fstat reports, after pending writes
 * are flushed.
 */
#include "aFile.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <climits>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPath = 4096;
// Marks a handle made by aFile_Open; aFile_Close clears it before freeing the handle.
constexpr uint16_t kFileCheck = 0xFEED;

} // namespace

enum class LastOp { None, Read, Write };

struct aFile {
    uint16_t check;
    int mode;
    FILE* fp;
    // Direction of the last transfer, or None after opening or a seek; sSwitchTo uses it to decide
    // when to reposition.
    LastOp last;
};

static bool sValid(const aFile* file) {
    return file && file->check == kFileCheck && file->fp;
}

// A stream open for reading and appending must be repositioned between a
// write and a read (in either order); without it the C library may return
// stale buffer contents or lose the written bytes.
static void sSwitchTo(aFile* file, LastOp op) {
    if (file->last != LastOp::None && file->last != op) fseeko(file->fp, 0, SEEK_CUR);
    file->last = op;
}

aFile* aFile_Open(const char* path, int mode) {
    if (!path || !*path || strlen(path) > kMaxPath) return nullptr;
    const char* how = nullptr;
    switch (mode) {
    case aFileModeRead:
        how = "rb";
        break;
    case aFileModeWrite:
        how = "wb";
        break;
    case aFileModeAppend:
        how = "a+b";
        break;
    default:
        return nullptr;
    }
    struct stat st;
    // A directory is refused here; for a path that does not exist yet, stat fails and the open
    // goes ahead, so write and append can create the file.
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) return nullptr;
    FILE* fp = nullptr;
    if (mode == aFileModeRead) {
        // Opening a pipe for reading waits for a writer; without the wait it only reads what
        // is there, and a caller that wants a file is not held up by one that is not.
        int fd = open(path, O_RDONLY | O_NONBLOCK);
        if (fd < 0) return nullptr;
        const int flags = fcntl(fd, F_GETFL);
        // Clears O_NONBLOCK so that later reads wait for data as usual; on any failure the
        // descriptor is closed here, because no FILE owns it yet.
        if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 || !(fp = fdopen(fd, how))) {
            close(fd);
            return nullptr;
        }
    } else {
        fp = fopen(path, how);
    }
    if (!fp) return nullptr;
    // Moves the position to the end at once, so GetPosition and relative seeks on an append handle
    // start from there.
    if (mode == aFileModeAppend) fseek(fp, 0, SEEK_END);
    aFile* file = new (std::nothrow) aFile{kFileCheck, mode, fp, LastOp::None};
    if (!file) fclose(fp);
    return file;
}

aErr aFile_Close(aFile** file) {
    if (!file || !sValid(*file)) return aErrParam;
    aErr err = fclose((*file)->fp) == 0 ? aErrNone : aErrIO;
    (*file)->check = 0;
    delete *file;
    *file = nullptr;
    return err;
}

aErr aFile_Read(aFile* file, void* buffer, size_t n, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file) || (!buffer && n)) return aErrParam;
    if (file->mode == aFileModeWrite) return aErrMode;
    sSwitchTo(file, LastOp::Read);
    size_t got = fread(buffer, 1, n, file->fp);
    if (count) *count = got;
    // A short read still returns aErrNone, with count saying how much came; aErrEOF or aErrIO
    // comes only when nothing at all was read.
    if (got == 0 && n > 0) return ferror(file->fp) ? aErrIO : aErrEOF;
    return aErrNone;
}

aErr aFile_Write(aFile* file, const void* data, size_t n, size_t* count) {
    if (count) *count = 0;
    if (!sValid(file) || (!data && n)) return aErrParam;
    if (file->mode == aFileModeRead) return aErrMode;
    sSwitchTo(file, LastOp::Write);
    size_t put = fwrite(data, 1, n, file->fp);
    if (count) *count = put;
    if (put == 0 && n > 0) return aErrIO;
    return aErrNone;
}

aErr aFile_Seek(aFile* file, int64_t offset, int origin) {
    if (!sValid(file)) return aErrParam;
    uint64_t size = 0;
    aErr err = aFile_GetSize(file, &size);
    if (err) return err;
    int64_t base = 0;
    switch (origin) {
    case 0:
        base = 0;
        break;
    case 1:
        base = ftello(file->fp);
        break;
    case 2:
        base = static_cast<int64_t>(size);
        break;
    default:
        return aErrParam;
    }
    if (base < 0) return aErrIO;
    int64_t target = base + offset;
    // Seeking past the end is refused: with a size of 100, origin 2 and offset -10 give 90, but
    // offset 1 gives 101 and aErrRange.
    if (target < 0 || target > static_cast<int64_t>(size)) return aErrRange;
    if (fseeko(file->fp, target, SEEK_SET) != 0) return aErrIO;
    // fseeko has just repositioned the stream, so the next transfer in either direction needs no
    // extra seek.
    file->last = LastOp::None;
    return aErrNone;
}

aErr aFile_GetSize(aFile* file, uint64_t* size) {
    if (!sValid(file) || !size) return aErrParam;
    // Bytes still in the write buffer belong to the size.
    if (file->last == LastOp::Write) fflush(file->fp);
    struct stat st;
    if (fstat(fileno(file->fp), &st) != 0) return aErrIO;
    *size = static_cast<uint64_t>(st.st_size);
    return aErrNone;
}

aErr aFile_GetPosition(aFile* file, int64_t* position) {
    if (!sValid(file) || !position) return aErrParam;
    off_t at = ftello(file->fp);
    if (at < 0) return aErrIO;
    *position = at;
    return aErrNone;
}

aErr aFile_ReadLine(aFile* file, char* buffer, size_t capacity, size_t* length) {
    if (length) *length = 0;
    if (!sValid(file) || !buffer || capacity < 2) return aErrParam;
    if (file->mode == aFileModeWrite) return aErrMode;
    sSwitchTo(file, LastOp::Read);
    if (capacity > INT_MAX) capacity = INT_MAX;
    if (!fgets(buffer, static_cast<int>(capacity), file->fp)) {
        buffer[0] = '\0';
        return ferror(file->fp) ? aErrIO : aErrEOF;
    }
    size_t len = strlen(buffer);
    if (length) *length = len;
    // fgets stopped at the buffer's limit without reaching a newline. With capacity 8, a
    // 10-character line fills 7 characters and returns aErrOverrun, leaving the rest for the next
    // call; a 6-character line plus its newline fits exactly and returns aErrNone.
    if (len == capacity - 1 && buffer[len - 1] != '\n') return aErrOverrun;
    return aErrNone;
}

aErr aFile_Printf(aFile* file, const char* format, ...) {
    if (!sValid(file) || !format) return aErrParam;
    if (file->mode == aFileModeRead) return aErrMode;
    sSwitchTo(file, LastOp::Write);
    va_list args;
    va_start(args, format);
    int written = vfprintf(file->fp, format, args);
    va_end(args);
    return written < 0 ? aErrIO : aErrNone;
}

aErr aFile_SetUnbuffered(aFile* file) {
    if (!sValid(file)) return aErrParam;
    return setvbuf(file->fp, nullptr, _IONBF, 0) == 0 ? aErrNone : aErrIO;
}

bool aFile_Exists(const char* path) {
    if (!path || !*path) return false;
    struct stat st;
    return stat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

aErr aFile_Delete(const char* path) {
    if (!path || !*path) return aErrParam;
    if (strlen(path) > kMaxPath) return aErrFileNameLength;
    if (unlink(path) == 0) return aErrNone;
    switch (errno) {
    case ENOENT:
        return aErrNotFound;
    case EACCES:
    case EPERM:
        return aErrPermission;
    default:
        return aErrIO;
    }
}
