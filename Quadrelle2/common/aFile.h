#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// A file of the platform layer, opened in one of three modes.
struct aFile;

enum : int {
    aFileModeRead = 0,     // binary reading
    aFileModeWrite = 1,    // create or truncate, binary writing
    aFileModeAppend = 2,   // reading and appending, positioned at the end
};

// Null for an empty or missing path, a path over 4096 characters, an unknown
// mode, or when the file cannot be opened.
aFile* aFile_Open(const char* path, int mode);
aErr aFile_Close(aFile** file);
aErr aFile_Read(aFile* file, void* buffer, size_t n, size_t* count);
aErr aFile_Write(aFile* file, const void* data, size_t n, size_t* count);
// origin 0 start, 1 current, 2 end; aErrRange for a target outside the file.
aErr aFile_Seek(aFile* file, int64_t offset, int origin);
aErr aFile_GetSize(aFile* file, uint64_t* size);
aErr aFile_GetPosition(aFile* file, int64_t* position);
// One line including its newline. aErrOverrun when the line filled the buffer
// (capacity - 1 characters) without ending in a newline.
aErr aFile_ReadLine(aFile* file, char* buffer, size_t capacity, size_t* length);
aErr aFile_Printf(aFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
aErr aFile_SetUnbuffered(aFile* file);
// True for an existing path that is not a directory.
bool aFile_Exists(const char* path);
aErr aFile_Delete(const char* path);
