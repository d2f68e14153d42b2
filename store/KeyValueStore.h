#pragma once

#include <map>
#include <string>

#include "aError.h"

// A small persistent table of text keys and values: one "KEY=value" line each, sorted by key.
class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME;
    static const char* const KEY_CREATED_TIME;
    static const char* const KEY_UPDATED_TIME;

    explicit KeyValueStore(const char* path = nullptr);

    // Merges the file into the entries. aErrParam when it was missing or unreadable and was
    // created instead (with its time stamps).
    aErr Load(const char* path);
    // Rewrites the whole file; a failed write leaves the previous file as it was.
    void Save(const char* path = nullptr);

    // The value of `key`, or null. Never changes the store.
    const char* operator[](const char* key) const;
    // The numeric getters leave an empty entry behind for an absent key.
    int GetInt(const char* key, int def);
    unsigned int GetHex(const char* key, unsigned int def);
    bool GetBOOL(const char* key, bool def);
    double GetDouble(const char* key, double def);
    std::string GetString(const char* key, const char* def = nullptr) const;

    bool Add(const char* key, int value);
    bool Add(const char* key, double value);
    bool AddHex(const char* key, unsigned int value);
    bool Add(const char* key, const char* value);
    bool Add(const char* key, std::string& value);
    bool Add(const KeyValueStore& other);
    bool Clear();

    const std::string& Path() const { return path; }
    const std::map<std::string, std::string>& Entries() const { return entries; }
    bool IsModified() const { return modified; }

    // ctime() of the current local time without its newline.
    static std::string TimeStamp();

  private:
    // Empty text for an absent or null key's value, else the stored value; creates the entry.
    const std::string* lookupCreating(const char* key);
    void parseLine(const char* line, size_t length);

    std::string path;
    std::map<std::string, std::string> entries;
    bool modified = false;
};
