/*
 * Checks splitting version text into three dot pieces, the comparator _sortVersion, which is true
 * when its first entry's version ranks above the second's, and SortBuildsByVersion, which puts the
 * highest version first. Pieces compare as major, minor and patch, each taken modulo 256, and
 * versions that cannot be read rank below every readable one.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "server/UpdateServerRequest.h"

typedef UpdateServerRequest USR;

TEST(Versions, SplitGivesThreePiecesOrNone) {
    EXPECT_EQ(USR::SplitQuadrelleVersion("2.10.7"), (std::vector<std::string>{"2", "10", "7"}));
    // Exactly two dots are needed; empty pieces still count.
    EXPECT_EQ(USR::SplitQuadrelleVersion("..").size(), 3u); // empty pieces count
    for (const char* text : {"2.10", "2.10.7.1", "", "2"})
        EXPECT_TRUE(USR::SplitQuadrelleVersion(text).empty()) << text;
}

TEST(Versions, ComparisonIsByMajorMinorPatchEachModulo256) {
    // Fixed build names, so each case varies only the version text.
    auto above = [](const char* a, const char* b) { return USR::_sortVersion({"1", a}, {"2", b}); };
    EXPECT_TRUE(above("1.10.0", "1.2.3"));
    EXPECT_TRUE(above("2.0.0", "1.255.255"));
    EXPECT_TRUE(above("1.2.4", "1.2.3"));
    EXPECT_FALSE(above("1.2.3", "1.2.3"));
    // 300 wraps to 44, so the two versions are equal and neither ranks above the other.
    EXPECT_FALSE(above("1.2.300", "1.2.44")) << "300 modulo 256 is 44";
    EXPECT_FALSE(above("1.2.44", "1.2.300"));
    // Unreadable versions rank below every readable one.
    EXPECT_TRUE(above("0.0.0", "x.y.z"));
    EXPECT_FALSE(above("x.y.z", "0.0.0"));
    // "1.2" has two pieces and is unreadable too, and two unreadable versions are equal: neither
    // ranks above the other.
    EXPECT_FALSE(above("1.2", "x.y.z"));
    EXPECT_FALSE(above("", "1.2"));
}

TEST(Versions, BuildsSortHighestVersionFirst) {
    const auto sorted = USR::SortBuildsByVersion({{"123", "1.2.3"}, {"124", "1.10.0"}, {"90", "0.9.9"}});
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0].first, "124");
    EXPECT_EQ(sorted[1].first, "123");
    EXPECT_EQ(sorted[2].first, "90");
}

TEST(Versions, ManyBuildsWithUnreadableVersionsSortSafelyWithTheUnreadableLast) {
    // Enough entries for the sort to leave insertion sort; a comparator that is no strict weak
    // ordering would let it run past the ends of the vector here.
    std::mt19937 rng(11);
    std::map<std::string, std::string> builds;
    // 400 entries with a fixed seed, mixing unreadable text with minors up to 299 so that some
    // wrap modulo 256.
    for (int i = 0; i < 400; ++i) {
        std::string version;
        switch (rng() % 4) {
        case 0:
            version = "bad";
            break;
        case 1:
            version = "1.x.3";
            break;
        default:
            version = std::to_string(rng() % 4) + "." + std::to_string(rng() % 300) + "." +
                      std::to_string(rng() % 5);
        }
        builds[std::to_string(1000 + i)] = version;
    }
    const auto sorted = USR::SortBuildsByVersion(builds);
    ASSERT_EQ(sorted.size(), builds.size());
    // Neighbours are checked pairwise: no entry may rank above the one before it.
    for (size_t i = 1; i < sorted.size(); ++i)
        EXPECT_FALSE(USR::_sortVersion(sorted[i], sorted[i - 1]))
            << sorted[i - 1].second << " before " << sorted[i].second;
}
