#pragma once

#include <map>
#include <set>
#include <string>

#include "aError.h"
#include "aFile.h"

// A small persistent table of text keys and values: one "KEY=value" line each, sorted by key.
class KeyValueStore {
  public:
    static const char* const DEFAULT_FILENAME;
    static const char* const KEY_CREATED_TIME;
    static const char* const KEY_UPDATED_TIME;

    explicit KeyValueStore(const char* path = nullptr);

    // Merges the file into the entries. aErrParam when it was missing and was created
    // instead (with its time stamps); aErrRead when it is there but cannot be read: it is
    // then never written by this store, and standard error says so.
    aErr Load(const char* path);
    // Rewrites the whole file; a failed write leaves the previous file as it was. Under an
    // advisory lock on the file's folder the file is read again first, and the entries this
    // store changed go over what another run may have saved meanwhile.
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

    const std::string& Path() const { return path_; }
    const std::map<std::string, std::string>& Entries() const { return entries_; }
    bool IsModified() const { return modified_; }

    // ctime() of the current local time without its newline.
    static std::string TimeStamp();

  private:
    // Empty text for an absent or null key's value, else the stored value; creates the entry.
    const std::string* lookupCreating(const char* key);
    static void parseLine(const char* line, size_t length, std::map<std::string, std::string>& into);
    // Null when the whole file was read, else why it could not be: a read error or a line
    // too long to keep.
    static const char* readEntries(aFile* in, std::map<std::string, std::string>& into);
    // Takes the file as it is now, with this store's changes over it; false when it is there
    // but cannot be read.
    bool mergeFromDisk();

    std::string path_;
    std::map<std::string, std::string> entries_;
    bool modified_ = false;
    // Keys given a value since the last save: they win over the file's at the next save.
    std::set<std::string> changed_;
    bool cleared_ = false;
    bool unreadable_ = false;
    aErr refuse(const char* name, const char* why);
};
