/*
 * Feeds hand-written reply bodies with a chosen HTTP status into HTTPResponse and checks what each
 * UpdateServerRequest parser accepts and writes. Every parser needs status 200 and a first
 * non-empty line starting with lower-case "ok"; the lines after it carry the data, and a line that
 * is absent leaves its output untouched.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "server/HTTPResponse.h"
#include "server/UpdateServerRequest.h"

namespace {

// The body goes in before the status is set; the default of 200 means only cases that pass another
// status test the status rule.
HTTPResponse reply(const std::string& body, long status = 200) {
    HTTPResponse r("http://127.0.0.1/cgi/u?op=x&");
    r.process(body.data(), body.size());
    r.set_status(status);
    return r;
}

typedef UpdateServerRequest USR;

} // namespace

TEST(ServerReply, FirstLineMustBeginWithLowerCaseOk) {
    const struct {
        const char* body;
        long status;
        bool accepted;
    } cases[] = {
        {"ok\n", 200, true},     {"okay\n", 200, true},       {"ok", 200, true},
        {"\n\nok\n", 200, true}, // empty lines are no lines
        {"OK\n", 200, false},    {"o\n", 200, false},         {"", 200, false},
        {"\n\n", 200, false},    {"error\nok\n", 200, false}, {"ok\n", 404, false},
        {"ok\n", 0, false},      {"ok\n", 302, false},
    };
    // "okay" passes because only the prefix counts, "error\nok" fails because the first non-empty
    // line decides, and 302 and 0 fail just like 404.
    for (const auto& c : cases) {
        HTTPResponse r = reply(c.body, c.status);
        EXPECT_EQ(USR::ParsePing(r), c.accepted) << "[" << c.body << "] status " << c.status;
    }
}

TEST(ServerReply, QueryBuildTakesBuildWholeAndFirmwareUpToLineEnd) {
    std::string build = "old", firmware = "old";
    // The build line keeps its trailing CR while the firmware line loses it.
    HTTPResponse r = reply("ok\r\n123\r\nQX-STD\r\n");
    ASSERT_TRUE(USR::ParseQueryBuild(r, build, firmware));
    EXPECT_EQ(build, "123\r"); // converted later by a number conversion that stops at the CR
    EXPECT_EQ(firmware, "QX-STD");

    build = "old", firmware = "old";
    HTTPResponse onlyBuild = reply("ok\n99\n");
    ASSERT_TRUE(USR::ParseQueryBuild(onlyBuild, build, firmware));
    EXPECT_EQ(build, "99");
    EXPECT_EQ(firmware, "old") << "a missing line leaves its output alone";

    // A refused reply writes nothing: build still holds "99" from the parse before.
    HTTPResponse refused = reply("no\n5\nX\n");
    EXPECT_FALSE(USR::ParseQueryBuild(refused, build, firmware));
    EXPECT_EQ(build, "99");
}

TEST(ServerReply, GetBuildTakesTheSecondLineWhole) {
    std::string data;
    HTTPResponse r = reply("ok\nZm9vYmFy\n");
    ASSERT_TRUE(USR::ParseGetBuild(r, data));
    EXPECT_EQ(data, "Zm9vYmFy");

    data = "kept";
    HTTPResponse none = reply("ok\n");
    ASSERT_TRUE(USR::ParseGetBuild(none, data));
    EXPECT_EQ(data, "kept");
}

TEST(ServerReply, BuildListSkipsShortLinesAndKeepsTheFirstOfEachBuild) {
    std::map<std::string, std::string> builds;
    // Lines parse as build;version: "x" has no separator and is dropped, the second 123 loses to
    // the first, "125\r" yields an empty version, "126;2.0.0;extra" keeps only the second field,
    // and ";;" adds nothing.
    HTTPResponse r = reply("ok\n123;1.2.3\nx\n124;1.10.0\r\n123;9.9.9\n125\r\n126;2.0.0;extra\n;;\n");
    ASSERT_TRUE(USR::ParseBuildList(r, builds));
    const std::map<std::string, std::string> expected = {
        {"123", "1.2.3"}, {"124", "1.10.0"}, {"125", ""}, {"126", "2.0.0"}};
    EXPECT_EQ(builds, expected);
}

TEST(ServerReply, RecoveryInfoReadsSerialInHexAndBuildInAnyBase) {
    const struct {
        const char* body;
        unsigned serial, build;
    } cases[] = {
        {"ok\n40F5849A\n123\n", 0x40F5849A, 123},
        {"ok\n40f5849a\n0x10\n", 0x40F5849A, 16},
        {"ok\nFF\n010\n", 0xFF, 8},
        {"ok\n12\n", 0x12, 7777}, // no build line: build unchanged
        {"ok\n", 5555, 7777},
    };
    // The serial is read as hex and the build with base detection, so "0x10" gives 16 and "010"
    // gives octal 8; a missing line keeps the 5555 or 7777 set before the call.
    for (const auto& c : cases) {
        unsigned serial = 5555, build = 7777;
        HTTPResponse r = reply(c.body);
        ASSERT_TRUE(USR::ParseRecoveryInfo(r, &serial, &build)) << c.body;
        EXPECT_EQ(serial, c.serial) << c.body;
        EXPECT_EQ(build, c.build) << c.body;
    }
}

TEST(ServerReply, JwtNeedsThreePartsOfTwoOrMoreCharacters) {
    const struct {
        const char* body;
        bool ok;
        const char* jwt;
    } cases[] = {
        {"ok\naa.bb.cc\n", true, "aa.bb.cc"},       {"ok\r\neyJh.eyJw.c2ln\r\n", true, "eyJh.eyJw.c2ln"},
        {"ok\naa.bb.cc.dd\n", true, "aa.bb.cc.dd"}, // the signature is the rest of the line
        {"ok\naa.bbcc\n", false, "unchanged"},      // only one dot
        {"ok\na.bb.cc\n", false, "unchanged"},      {"ok\naa.b.cc\n", false, "unchanged"},
        {"ok\naa.bb.c\n", false, "unchanged"},      {"ok\naa.bb.\n", false, "unchanged"},
        {"ok\n..\n", false, "unchanged"},           {"ok\n", false, "unchanged"},
        {"nope\naa.bb.cc\n", false, "unchanged"},
    };
    // On every refusal the string must still hold "unchanged".
    for (const auto& c : cases) {
        std::string jwt = "unchanged";
        HTTPResponse r = reply(c.body);
        EXPECT_EQ(USR::ParseDeviceJWT(r, jwt), c.ok) << c.body;
        EXPECT_EQ(jwt, c.jwt) << c.body;
    }
}
