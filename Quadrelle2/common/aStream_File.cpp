// File streams: a file read byte by byte, or a file written.
#include "aFile.h"
#include "aStream.h"

namespace {

aErr sFileGet(void* ref, uint8_t* byte) {
    return aFile_Read(static_cast<aFile*>(ref), byte, 1, nullptr);
}

aErr sFileWrite(void* ref, const uint8_t* data, size_t n) {
    size_t written = 0;
    aErr e = aFile_Write(static_cast<aFile*>(ref), data, n, &written);
    if (e != aErrNone) return e;
    // A short write without an error still fails as aErrIO, so a partial write is never reported
    // as success.
    return written == n ? aErrNone : aErrIO;
}

aErr sFilePut(void* ref, uint8_t byte) {
    // Put goes through the write path, so single bytes get the same short-write check.
    return sFileWrite(ref, &byte, 1);
}

aErr sFileDelete(void* ref) {
    aFile* file = static_cast<aFile*>(ref);
    return aFile_Close(&file);
}

// *out is nulled before the path is checked, so even a null path leaves the caller with a null
// stream. A read mode gives a get-only stream, anything else a put-and-write one.
aErr sCreate(const char* path, int mode, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    if (!path) return aErrParam;
    aFile* file = aFile_Open(path, mode);
    if (!file) return aErrResource;
    aStream* stream = mode == aFileModeRead
                          ? aStream_Create(sFileGet, nullptr, nullptr, sFileDelete, file)
                          : aStream_Create(nullptr, sFilePut, sFileWrite, sFileDelete, file);
    // The stream never took the file, so it is closed here.
    if (!stream) {
        aFile_Close(&file);
        return aErrResource;
    }
    *out = stream;
    return aErrNone;
}

} // namespace

aErr aStream_CreateFileInput(const char* path, aStream** out) {
    return sCreate(path, aFileModeRead, out);
}

aErr aStream_CreateFileOutput(const char* path, aStream** out) {
    return sCreate(path, aFileModeWrite, out);
}
