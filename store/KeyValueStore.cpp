#include "store/KeyValueStore.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "aFile.h"
#include "display/Log.h"
#include "store/FileReplacer.h"

const char* const KeyValueStore::DEFAULT_FILENAME = ".settings";
const char* const KeyValueStore::KEY_CREATED_TIME = "CREATED_TIME";
const char* const KeyValueStore::KEY_UPDATED_TIME = "UPDATED_TIME";

namespace {

constexpr size_t kLineCapacity = 2048;
// A line needs at least a key character, "=" and its line feed to mean anything.
constexpr size_t kShortestLine = 3;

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

aErr KeyValueStore::Load(const char* file) {
    const char* name = file ? file : "";
    aFile* in = aFile_Open(file, aFileModeRead);
    if (!in) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file: '%s' (%d)\n", name,
                 errno);
        Add(KEY_CREATED_TIME, TimeStamp().c_str());
        Save(file);
        path = name;
        modified = false;
        return aErrParam;
    }
    path = name;
    modified = false;
    char line[kLineCapacity];
    size_t length = 0;
    // An over-long line ends the reading; what came before it stays.
    while (aFile_ReadLine(in, line, sizeof line, &length) == aErrNone)
        parseLine(line, length);
    return aFile_Close(&in);
}

void KeyValueStore::parseLine(const char* line, size_t length) {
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
    entries[std::string(p, keyEnd)] = std::string(v, valueEnd);
}

void KeyValueStore::Save(const char* file) {
    if (file) {
        path = file;
    } else if (path.empty()) {
        path = DEFAULT_FILENAME;
        Log::log(DEBUG_Attributes, "Attibutes: no filename given for attributes, using default:[%s]\n",
                 path.c_str());
    }
    if (modified) entries[KEY_UPDATED_TIME] = TimeStamp();

    // Written beside the old file and renamed over it: a failed or interrupted save keeps
    // the previous record instead of leaving a cut-off file.
    FileReplacer out(path);
    if (!out.file()) {
        Log::log(DEBUG_Attributes, "Attibutes: Error - cannot open attributes file for writting: '%s' (%d)\n",
                 path.c_str(), errno);
        return;
    }
    aErr err = aErrNone;
    for (const auto& entry : entries) {
        err = aFile_Printf(out.file(), "%s=%s\n", entry.first.c_str(), entry.second.c_str());
        if (err != aErrNone) break;
    }
    // A failed line must not reach the rename: the close would not report it again.
    if (err == aErrNone) err = out.Commit();
    if (err != aErrNone) {
        Log::log(DEBUG_Attributes, "Attibutes: Error (%d) - could not write attributes file: '%s' (%d)\n",
                 static_cast<int>(err), path.c_str(), errno);
        return;
    }
    modified = false;
}

const char* KeyValueStore::operator[](const char* key) const {
    if (!key) return nullptr;
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : it->second.c_str();
}

const std::string* KeyValueStore::lookupCreating(const char* key) {
    if (!key) return nullptr;
    return &entries[key];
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
    std::string& slot = entries[key];
    if (slot != text) {
        slot = text;
        modified = true;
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
    if (other.entries.empty()) return true;
    for (const auto& entry : other.entries)
        entries[entry.first] = entry.second;
    modified = true;
    return true;
}

bool KeyValueStore::Clear() {
    entries.clear();
    modified = true;
    return true;
}
