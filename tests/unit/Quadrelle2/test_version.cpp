/*
 * Checks the packed version word in its legacy and newer layouts, the dotted string, the at-least
 * comparison, the library's own version and feature list, and the model-name lookup. The packing
 * table drives a round trip through aVersion_Pack and each parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "aDefs.h"
#include "aVersion.h"

namespace {

// One row: the three parts, the word aVersion_Pack must produce, and whether that word reads as
// the legacy layout.
struct PackCase {
    uint8_t major, minor;
    uint32_t patch;
    uint32_t packed;
    bool legacy;
};

// Legacy rows put major and minor as nibbles in the top byte, with the patch below (2.10.4 gives
// 0x2A000004). Newer rows start with 0x2F, followed by one byte each for major, minor and patch
// (2.15.3 gives 0x2F020F03).
const PackCase kPackCases[] = {
    {2, 15, 3, 0x2F020F03, false}, // first byte-per-part release
    {2, 14, 3, 0x2E000003, true},  // last legacy minor
    {2, 10, 4, 0x2A000004, true},
    {1, 0, 0, 0x10000000, true},
    {3, 0, 7, 0x2F030007, false}, // any later major uses the new layout
    {2, 255, 255, 0x2F02FFFF, false},
};

} // namespace

TEST(Version, PackedVersionsRoundTripInBothLayouts) {
    for (const PackCase& c : kPackCases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + "." + std::to_string(c.patch));
        uint32_t v = aVersion_Pack(c.major, c.minor, c.patch);
        EXPECT_EQ(v, c.packed);
        EXPECT_EQ(aVersion_IsLegacyFormat(v), c.legacy);
        EXPECT_EQ(aVersion_ParseMajor(v), c.major);
        EXPECT_EQ(aVersion_ParseMinor(v), c.minor);
        EXPECT_EQ(aVersion_ParsePatch(v), c.patch);
    }
}

// The legacy parser reads the patch of 0x21012345 as 0x012345 from the low 24 bits, while packing
// 2.1.0x1234 keeps only 0x34.
TEST(Version, LegacyParsersReadTwentyFourBitsOfPatchButPackKeepsEight) {
    EXPECT_EQ(aVersion_ParsePatch(0x21012345), 0x012345u);
    EXPECT_EQ(aVersion_Pack(2, 1, 0x1234), 0x21000034u);
    // A legacy minor above 15 cannot be told apart from the new layout's tag, so it is masked.
    EXPECT_EQ(aVersion_ParseMinor(aVersion_Pack(1, 0x13, 0)), 3);
}

TEST(Version, ParseStringWritesDottedTextAndStaysTerminated) {
    char text[16];
    EXPECT_STREQ(aVersion_ParseString(0x2F020F03, text, sizeof text), "2.15.3");
    char small[4];
    // A 4-byte buffer holds three characters plus the terminator, so the text is cut to "2.1".
    aVersion_ParseString(0x2F020F03, small, sizeof small);
    EXPECT_STREQ(small, "2.1");
}

// Major decides first, then minor, then patch: 2.9.200 is below 2.10.4 despite its larger patch.
TEST(Version, AtLeastComparesMajorThenMinorThenPatch) {
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 4, 2, 10, 4));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 11, 0, 2, 10, 4));
    EXPECT_TRUE(aVersion_IsAtLeastCompare(3, 0, 0, 2, 10, 4));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 3, 2, 10, 4));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 9, 200, 2, 10, 4));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(1, 99, 99, 2, 10, 4));
    // Patches compare as bytes.
    EXPECT_TRUE(aVersion_IsAtLeastCompare(2, 10, 0x105, 2, 10, 4));
    EXPECT_FALSE(aVersion_IsAtLeastCompare(2, 10, 0x103, 2, 10, 4));
}

TEST(Version, LibraryVersionAndFeatureList) {
    EXPECT_STREQ(aVersion_GetString(), "2.11.5");
    EXPECT_EQ(aVersion_GetMajor(), 2);
    EXPECT_EQ(aVersion_GetMinor(), 11);
    EXPECT_EQ(aVersion_GetPatch(), 5u);
    EXPECT_TRUE(aVersion_IsAtLeast(2, 11, 5));
    EXPECT_FALSE(aVersion_IsAtLeast(2, 11, 6));

    EXPECT_TRUE(aVersion_HasFeature("VERSION"));
    // Feature names must match whole, so a leading part is not a feature, and null is refused.
    EXPECT_FALSE(aVersion_HasFeature("VERSIO"));
    EXPECT_FALSE(aVersion_HasFeature(nullptr));
    char* list = aVersion_GetFeatureList();
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list, "VERSION - Version Query API");
    // Takes the address and sets the list pointer to null.
    aVersion_DestroyFeatureList(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(ModelNames, KnownCodesHaveShortNamesAndOthersAreUnknown) {
    EXPECT_STREQ(aDefs_GetModelName(aMODULE_TYPE_Quad2Hub), "Quad2Hub");
    EXPECT_STREQ(aDefs_GetModelName(aMODULE_TYPE_QuadRouter), "QuadRouter");
    for (uint32_t code : {0u, 1u, 0xFFu, 0x104u}) EXPECT_STREQ(aDefs_GetModelName(code), "Unknown");
    // Every code from 0 to 255 yields a name of at most 12 characters, whether a known name or
    // "Unknown".
    for (uint32_t code = 0; code < 256; ++code) EXPECT_LE(strlen(aDefs_GetModelName(code)), 12u) << code;
}
