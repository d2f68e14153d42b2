/*
 * Packs and unpacks 32-bit firmware versions in the legacy and byte-per-part layouts, compares
 * versions part by part, and reports this library's own version and feature list. Pack chooses the
 * layout from the major and minor it is given. The parsers choose it from the top two nibbles,
 * which read 2 and 15 whenever the 0x2F tag is present. The version text is built once, and the
 * feature list is a heap copy that the caller releases with aVersion_DestroyFeatureList.
 */
#include "aVersion.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// First version that uses the byte-per-part layout.
constexpr uint8_t kNewFormatMajor = 2;
constexpr uint8_t kNewFormatMinor = 15;
constexpr uint32_t kNewFormatTag = 0x2F000000;

struct Feature {
    const char* name;
    const char* description;
};
constexpr Feature kFeatures[] = {
    {"VERSION", "Version Query API"},
};

bool sIsNewFormat(uint8_t major, uint8_t minor) {
    return major > kNewFormatMajor || (major == kNewFormatMajor && minor >= kNewFormatMinor);
}

} // namespace

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint32_t patch) {
    if (sIsNewFormat(major, minor))
        return kNewFormatTag | uint32_t(major) << 16 | uint32_t(minor) << 8 | (patch & 0xFF);
    // Example: 1.5 patch 7 packs to 0x15000007; minor keeps only four bits.
    return uint32_t(major) << 28 | uint32_t(minor & 0xF) << 24 | (patch & 0xFF);
}

bool aVersion_IsLegacyFormat(uint32_t version) {
    uint32_t top = version >> 28;
    uint32_t next = (version >> 24) & 0xF;
    // A tagged version reads top 2 and next 15 here, so it fails this test and is parsed byte by
    // byte.
    return top < kNewFormatMajor || (top == kNewFormatMajor && next < kNewFormatMinor);
}

uint8_t aVersion_ParseMajor(uint32_t version) {
    return aVersion_IsLegacyFormat(version) ? uint8_t(version >> 28) : uint8_t(version >> 16);
}

uint8_t aVersion_ParseMinor(uint32_t version) {
    return aVersion_IsLegacyFormat(version) ? uint8_t((version >> 24) & 0xF) : uint8_t(version >> 8);
}

uint32_t aVersion_ParsePatch(uint32_t version) {
    // The legacy patch takes the 24 low bits, although Pack stores only eight.
    return aVersion_IsLegacyFormat(version) ? (version & 0xFFFFFF) : (version & 0xFF);
}

char* aVersion_ParseString(uint32_t version, char* buffer, size_t size) {
    if (!buffer || size == 0) return buffer;
    snprintf(buffer, size, "%d.%d.%d", aVersion_ParseMajor(version), aVersion_ParseMinor(version),
             int(aVersion_ParsePatch(version)));
    return buffer;
}

bool aVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint32_t patch1, uint8_t major2, uint8_t minor2,
                               uint32_t patch2) {
    if (major1 != major2) return major1 > major2;
    if (minor1 != minor2) return minor1 > minor2;
    // Patches compare by their low byte only, so patch 256 counts as equal to patch 0.
    return uint8_t(patch1) >= uint8_t(patch2);
}

bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint32_t patch) {
    return aVersion_IsAtLeastCompare(aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH, major, minor, patch);
}

uint8_t aVersion_GetMajor() { return aVERSION_MAJOR; }
uint8_t aVersion_GetMinor() { return aVERSION_MINOR; }
uint32_t aVersion_GetPatch() { return aVERSION_PATCH; }

const char* aVersion_GetString() {
    static char text[15];
    static std::once_flag once;
    // call_once makes the first caller format the text; any later caller, on any thread, sees it
    // complete.
    std::call_once(once, [] {
        snprintf(text, sizeof text, "%d.%d%s%d", aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PHASE, aVERSION_PATCH);
    });
    return text;
}

bool aVersion_HasFeature(const char* name) {
    if (!name) return false;
    for (const Feature& f : kFeatures)
        if (strcmp(f.name, name) == 0) return true;
    return false;
}

char* aVersion_GetFeatureList() {
    std::string text;
    for (const Feature& f : kFeatures) {
        if (!text.empty()) text += '\n';
        text += f.name;
        text += " - ";
        text += f.description;
    }
    // malloc is used so that aVersion_DestroyFeatureList can release the list with free; the
    // result is null when memory runs out.
    char* list = static_cast<char*>(malloc(text.size() + 1));
    if (list) memcpy(list, text.c_str(), text.size() + 1);
    return list;
}

void aVersion_DestroyFeatureList(char** list) {
    if (!list) return;
    // The caller's pointer is nulled, so a second destroy frees nothing.
    free(*list);
    *list = nullptr;
}
