#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aFile.h"
#include "display/Log.h"
#include "store/FileReplacer.h"
#include "store/FolderLock.h"
#include "store/StoreNames.h"

#include <sys/stat.h>

const char* const KeyValueStore::DEFAULT_FILENAME = StoreNames::kSettingsFile;
const char* const KeyValueStore::KEY_CREATED_TIME = StoreNames::kKeyCreatedTime;
const char* const KeyValueStore::KEY_UPDATED_TIME = StoreNames::kKeyUpdatedTime;

namespace {

constexpr size_t kLineCapacity = 2048;
// No writer of this file makes a line anywhere near this long; a file that holds one is
// not a settings file this store can keep, so it is left alone rather than cut.
constexpr size_t kLongestLine = 1 << 20;
// A line needs at least a key character, "=" and its line feed to mean anything.
constexpr size_t kShortestLine = 3;

// Whether something is at `name` that a save would replace: a dangling link counts as
// nothing, as the save writes the file in the link's place.
bool sPresent(const char* name) {
    struct stat st;
    if (!name || !*name || lstat(name, &st) != 0) return false;
    return !S_ISLNK(st.st_mode) || stat(name, &st) == 0 || errno != ENOENT;
}

// Why the file at `name` is not one to read, or null: only a regular file is opened, since
// opening a pipe or a device there could wait for ever.
const char* sNotAFile(const char* name) {
    struct stat st;
    // A folder does not block an open; the open's failure reports it.
    if (stat(name, &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return nullptr;
    return "not a regular file";
}

bool _is_space(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

} // namespace

KeyValueStore::KeyValueStore(const char* file) {
    if (file) Load(file);
}

std::string KeyValueStore::TimeStamp() {
    time_t now = time(nullptr);
    char text[64] = {};
    if (!ctime_r(&now, text)) return std::string();
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') text[n - 1] = '\0';
    return text;
}

// A file that is there but cannot be read is never written by this store: writing a fresh one
// would lose its records.
aErr KeyValueStore::refuse(const char* name, const char* why) {
    path_ = name;
    modified_ = false;
    unreadable_ = true;
    fprintf(stderr, "Cannot read settings file %s (%s): it is left as it is\n", name, why);
    return aErrRead;
}

aErr KeyValueStore::Load(const char* file) {
    const char* name = file ? file : "";
    if (const char* why = *name ? sNotAFile(name) : nullptr) return refuse(name, why);
    aFile* in = aFile_Open(file, aFileModeRead);
    if (!in) {
        const int why = errno;
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", name, why);
        if (sPresent(name)) {
            struct stat st;
            const bool folder = stat(name, &st) == 0 && S_ISDIR(st.st_mode);
            return refuse(name, strerror(folder ? EISDIR : why));
        }
        Add(KEY_CREATED_TIME, TimeStamp().c_str());
        Save(file);
        path_ = name;
        modified_ = false;
        return aErrParam;
    }
    const char* why = readEntries(in, entries_);
    aFile_Close(&in);
    if (why) return refuse(name, why);
    path_ = name;
    modified_ = false;
    return aErrNone;
}

const char* KeyValueStore::readEntries(aFile* in, std::map<std::string, std::string>& into) {
    char chunk[kLineCapacity];
    std::string line;
    size_t length = 0;
    for (;;) {
        const aErr err = aFile_ReadLine(in, chunk, sizeof chunk, &length);
        if (err == aErrIO) return strerror(EIO);
        if (err == aErrEOF) break;
        if (err != aErrNone && err != aErrOverrun) return strerror(EIO);
        // A line longer than the buffer comes in pieces; every piece is kept, so the lines
        // after it are read as well and a save writes the long one back whole.
        line.append(chunk, length);
        if (line.size() > kLongestLine) return "a line is too long";
        if (err == aErrOverrun) continue;
        parseLine(line.data(), line.size(), into);
        line.clear();
    }
    if (!line.empty()) parseLine(line.data(), line.size(), into);
    return nullptr;
}

void KeyValueStore::parseLine(const char* line, size_t length, std::map<std::string, std::string>& into) {
    if (length < kShortestLine || line[0] == '#') return;
    const char* end = line + length;
    const char* p = line;
    while (p < end && _is_space(*p))
        ++p;
    // Lines without "=" or without a key are not entries; no writer of this file makes them.
    const char* equals = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
    if (!equals) return;
    const char* keyEnd = equals;
    while (keyEnd > p && _is_space(keyEnd[-1]))
        --keyEnd;
    if (keyEnd == p) return;
    const char* v = equals + 1;
    while (v < end && _is_space(*v))
        ++v;
    const char* valueEnd = end;
    while (valueEnd > v && _is_space(valueEnd[-1]))
        --valueEnd;
    into[std::string(p, keyEnd)] = std::string(v, valueEnd);
}

void KeyValueStore::Save(const char* file) {
    if (file) {
        path_ = file;
    } else if (path_.empty()) {
        path_ = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path_.c_str());
    }
    if (unreadable_) {
        Log::log(DEBUG_Attributes, "Attibutes: '%s' could not be read, so it is not written\n", path_.c_str());
        return;
    }
    // Another run may have saved this file since it was loaded: under the folder's lock the
    // file is read again and only what this store changed goes over it, so neither run's
    // records are lost.
    FolderLock lock(path_);
    if (!cleared_ && !mergeFromDisk()) return;
    if (modified_) {
        entries_[KEY_UPDATED_TIME] = TimeStamp();
        changed_.insert(KEY_UPDATED_TIME);
    }

    std::string text;
    for (const auto& entry : entries_)
        text += entry.first + "=" + entry.second + "\n";
    // Written beside the old file and renamed over it: a failed or interrupted save keeps
    // the previous record instead of leaving a cut-off file.
    FileReplacer out(path_);
    if (!out.IsOpen()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path_.c_str(), errno);
        return;
    }
    aErr err = out.Write(text.data(), text.size());
    if (err == aErrNone) err = out.Commit();
    if (err != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) - could not write attributes file: '%s' (%d)\n",
                 static_cast<int>(err), path_.c_str(), errno);
        return;
    }
    modified_ = false;
    cleared_ = false;
    changed_.clear();
}

bool KeyValueStore::mergeFromDisk() {
    if (sNotAFile(path_.c_str())) {
        Log::log(DEBUG_Attributes, "Attibutes: '%s' is not a regular file, so it is not written\n", path_.c_str());
        return false;
    }
    aFile* in = aFile_Open(path_.c_str(), aFileModeRead);
    if (!in) {
        if (!sPresent(path_.c_str())) return true; // nothing there yet
        Log::log(DEBUG_Attributes, "Attibutes: '%s' cannot be read now, so it is not written\n", path_.c_str());
        return false;
    }
    std::map<std::string, std::string> fresh;
    const bool read = readEntries(in, fresh) == nullptr;
    aFile_Close(&in);
    if (!read) {
        Log::log(DEBUG_Attributes, "Attibutes: '%s' cannot be read now, so it is not written\n", path_.c_str());
        return false;
    }
    for (const auto& entry : entries_)
        if (changed_.count(entry.first) || !fresh.count(entry.first)) fresh[entry.first] = entry.second;
    entries_.swap(fresh);
    return true;
}

const char* KeyValueStore::operator[](const char* key) const {
    if (!key) return nullptr;
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.c_str();
}

const std::string* KeyValueStore::lookupCreating(const char* key) {
    if (!key) return nullptr;
    return &entries_[key];
}

int KeyValueStore::GetInt(const char* key, int def) {
    const std::string* value = lookupCreating(key);
    return value && !value->empty() ? atoi(value->c_str()) : def;
}

unsigned int KeyValueStore::GetHex(const char* key, unsigned int def) {
    const std::string* value = lookupCreating(key);
    return value && !value->empty() ? static_cast<unsigned int>(strtol(value->c_str(), nullptr, 16)) : def;
}

bool KeyValueStore::GetBOOL(const char* key, bool def) {
    const std::string* value = lookupCreating(key);
    return value && !value->empty() ? atoi(value->c_str()) != 0 : def;
}

double KeyValueStore::GetDouble(const char* key, double def) {
    const std::string* value = lookupCreating(key);
    return value && !value->empty() ? atof(value->c_str()) : def;
}

std::string KeyValueStore::GetString(const char* key, const char* def) const {
    const char* value = (*this)[key];
    if (value) return value;
    return def ? def : "";
}

bool KeyValueStore::Add(const char* key, const char* value) {
    if (!key) return true;
    const char* text = value ? value : "";
    changed_.insert(key);
    std::string& slot = entries_[key];
    if (slot != text) {
        slot = text;
        modified_ = true;
    }
    return true;
}

bool KeyValueStore::Add(const char* key, std::string& value) {
    return Add(key, value.c_str());
}

bool KeyValueStore::Add(const char* key, int value) {
    return Add(key, std::to_string(value).c_str());
}

bool KeyValueStore::Add(const char* key, double value) {
    char text[512];
    snprintf(text, sizeof text, "%f", value);
    return Add(key, text);
}

bool KeyValueStore::AddHex(const char* key, unsigned int value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", value);
    return Add(key, text);
}

bool KeyValueStore::Add(const KeyValueStore& other) {
    if (other.entries_.empty()) return true;
    for (const auto& entry : other.entries_) {
        entries_[entry.first] = entry.second;
        changed_.insert(entry.first);
    }
    modified_ = true;
    return true;
}

bool KeyValueStore::Clear() {
    entries_.clear();
    cleared_ = true;
    modified_ = true;
    return true;
}
