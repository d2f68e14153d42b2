#pragma once

#include <cstddef>
#include <cstdint>

// Packed 32-bit firmware versions.
//
// Two layouts exist. Firmware before 2.15 packs major << 28 | (minor & 0xF) << 24 | patch
// (the "legacy" layout); from 2.15 on the top byte is 0x2F and major, minor and patch take
// one byte each, so a legacy reader still sees major 2 and minor 15.

// aVERSION_MAJOR, aVERSION_MINOR, aVERSION_PATCH: the project version, written by the build.
#include "aVersionNumbers.h"
#define aVERSION_PHASE "."

uint32_t aVersion_Pack(uint8_t major, uint8_t minor, uint32_t patch);
uint8_t aVersion_ParseMajor(uint32_t version);
uint8_t aVersion_ParseMinor(uint32_t version);
uint32_t aVersion_ParsePatch(uint32_t version);
// Writes "major.minor.patch" into buffer (always terminated when size > 0); returns buffer.
char* aVersion_ParseString(uint32_t version, char* buffer, size_t size);
bool aVersion_IsLegacyFormat(uint32_t version);
// True when version 1 is at least version 2 (each part compared as an unsigned byte).
bool aVersion_IsAtLeastCompare(uint8_t major1, uint8_t minor1, uint32_t patch1, uint8_t major2, uint8_t minor2,
                               uint32_t patch2);
// True when this library's version is at least the one given.
bool aVersion_IsAtLeast(uint8_t major, uint8_t minor, uint32_t patch);

uint8_t aVersion_GetMajor();
uint8_t aVersion_GetMinor();
uint32_t aVersion_GetPatch();
// The library's version text, "2.11.5".
const char* aVersion_GetString();

bool aVersion_HasFeature(const char* name);
// One line per feature, "NAME - description"; free it with aVersion_DestroyFeatureList.
char* aVersion_GetFeatureList();
void aVersion_DestroyFeatureList(char** list);
