/*
 * Checks how update-server requests become URLs and how each operation behaves against a live
 * server child process started by LocalUpdateServer on a temporary folder. INDEX is the server's
 * index.json; with_failure adds a failure mode to it so the same server answers with errors, drops
 * or stalls. Successful operations must fill their outputs, failing ones must return false without
 * changing them (GetBuild empties its data), and a dead port must give false from the request
 * layer while HTTPRequest::GET throws.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "LocalUpdateServer.h"
#include "server/HTTPRequest.h"
#include "server/UpdateServerRequest.h"

typedef UpdateServerRequest USR;

namespace {

// The fingerprint key is the four words as eight hex digits joined by spaces, the same text the
// fix query sends with each space escaped as %20.
const char INDEX[] = R"({"current": 123, "firmware": "QX-STD", "builds": {"123": "1.2.3", "124": "1.10.0"},
 "jwt": "aa.bb.cc",
 "fingerprints": {"00000001 00000002 00000003 00000004": {"serial": "40F5849A", "build": 123}}})";

std::string with_failure(const char* mode) {
    std::string index = INDEX;
    // size() - 1 is the final closing brace, so the failure member lands inside the top-level
    // object: the ending 123}}} becomes 123}}, "failure": {"mode": "drop"}}.
    index.insert(index.size() - 1, std::string(R"(, "failure": {"mode": ")") + mode + "\"}");
    return index;
}

} // namespace

TEST(ServerURL, PairsFollowInKeyOrderEachEndedByAmpersand) {
    // Keys come out sorted, each pair ended by '&'; an empty query gives the bare URL with no '?'.
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", USR::PingQuery()), "http://h/cgi/u?op=hi&rv=2&");
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", {}), "http://h/cgi/u");
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", USR::GetBuildQuery(0x40F5849A, "X", "123", true)),
              "http://h/cgi/u?bld=123&fw=X&no_cal=true&op=bird&sn=40F5849A&");
    const unsigned fp[4] = {1, 2, 3, 4};
    EXPECT_EQ(HTTPRequest::BuildURL("http://h/cgi/u", USR::GetRecoveryInfoQuery(fp)),
              "http://h/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&");
    // The serial is written as eight upper-case hex digits: 0xA becomes 0000000A.
    EXPECT_EQ(HTTPRequest::BuildURL("u", USR::QueryBuildQuery(0xA)), "u?op=qu&sn=0000000A&");
    EXPECT_EQ(HTTPRequest::BuildURL("u", USR::GetBuildListQuery(0xFFFFFFFF)), "u?op=builds&sn=FFFFFFFF&");
    EXPECT_EQ(HTTPRequest::BuildURL("u", USR::GetDeviceJWTQuery(0x40F5849A)),
              "u?json=false&op=ent_jwt&sn=40F5849A&");
}

TEST(ServerURL, FirmwareIdentifierFromAReplyCannotAddQueryKeys) {
    const std::string url =
        HTTPRequest::BuildURL("u", USR::GetBuildQuery(0x40F5849A, "X&op=hi&sn=00000001 #", "12", false));
    // '&', '=', space and '#' are percent-escaped, so the whole text stays the fw value and op and
    // sn appear only once.
    EXPECT_EQ(url, "u?bld=12&fw=X%26op%3Dhi%26sn%3D00000001%20%23&no_cal=false&op=bird&sn=40F5849A&");
}

TEST(ServerURL, DefaultIsPlainHttpOnTheUpdatePath) {
    const std::string url = USR::DefaultURL();
    EXPECT_EQ(url.rfind("http://", 0), 0u);
    EXPECT_EQ(url.substr(url.size() - 6), "/cgi/u");
}

TEST(ServerRequests, EveryOperationAgainstALocalServer) {
    LocalUpdateServer server(INDEX);
    const std::string url = server.url();
    EXPECT_TRUE(USR::ping(url.c_str()));

    std::string build, firmware;
    ASSERT_TRUE(USR::QueryBuild(0x40F5849A, build, firmware, url.c_str()));
    EXPECT_EQ(build, "123");
    EXPECT_EQ(firmware, "QX-STD");

    server.writeFile("123.bird", "BIRD body");
    std::string data = "stale";
    // The firmware returned by QueryBuild feeds this call, and 123.bird has to be written first;
    // the data comes back as the base64 text of the file.
    ASSERT_TRUE(USR::GetBuild(0x40F5849A, firmware.c_str(), "123", data, url.c_str(), false));
    EXPECT_EQ(data, "QklSRCBib2R5");

    // The map is cleared first: the "stale" entry must be gone afterwards.
    std::map<std::string, std::string> builds = {{"stale", "0.0.0"}};
    ASSERT_TRUE(USR::GetBuildList(0x40F5849A, builds, url.c_str()));
    EXPECT_EQ(builds, (std::map<std::string, std::string>{{"123", "1.2.3"}, {"124", "1.10.0"}}));

    unsigned fp[4] = {1, 2, 3, 4}, serial = 0, rbuild = 0;
    ASSERT_TRUE(USR::GetRecoveryInfo(fp, &serial, &rbuild, url.c_str()));
    EXPECT_EQ(serial, 0x40F5849Au);
    EXPECT_EQ(rbuild, 123u);

    std::string jwt;
    ASSERT_TRUE(USR::GetDeviceJWT(0x40F5849A, jwt, url.c_str()));
    EXPECT_EQ(jwt, "aa.bb.cc");
}

TEST(ServerRequests, ReplyIdentifierWithQuerySyntaxStillGetsTheBuild) {
    // Unescaped, this identifier would reach the server as a repeated key and be refused.
    std::string index = INDEX;
    index.replace(index.find("QX-STD"), 6, "QX&op=hi");
    LocalUpdateServer server(index);
    server.writeFile("123.bird", "abc");
    std::string build, firmware, data;
    ASSERT_TRUE(USR::QueryBuild(0x40F5849A, build, firmware, server.url().c_str()));
    ASSERT_EQ(firmware, "QX&op=hi");
    ASSERT_TRUE(USR::GetBuild(0x40F5849A, firmware.c_str(), "123", data, server.url().c_str(), false));
    EXPECT_EQ(data, "YWJj");
}

TEST(ServerRequests, StatusOtherThan200OrNotOkFailsEveryOperationLeavingOutputsAlone) {
    // Each mode starts its own server; besides status 404 and a reply without "ok", a dropped
    // connection and a cut-short reply must also fail every operation.
    for (const char* mode : {"status404", "not_ok", "drop", "truncated"}) {
        LocalUpdateServer server(with_failure(mode));
        const std::string url = server.url();
        std::string build = "b", firmware = "f", data = "d", jwt = "j";
        std::map<std::string, std::string> builds;
        unsigned fp[4] = {1, 2, 3, 4}, serial = 9, rbuild = 9;
        EXPECT_FALSE(USR::ping(url.c_str())) << mode;
        EXPECT_FALSE(USR::QueryBuild(1, build, firmware, url.c_str())) << mode;
        EXPECT_FALSE(USR::GetBuild(1, "QX-STD", "123", data, url.c_str(), false)) << mode;
        EXPECT_FALSE(USR::GetBuildList(1, builds, url.c_str())) << mode;
        EXPECT_FALSE(USR::GetRecoveryInfo(fp, &serial, &rbuild, url.c_str())) << mode;
        EXPECT_FALSE(USR::GetDeviceJWT(1, jwt, url.c_str())) << mode;
        // Outputs keep their starting values, "b" + "f" + "j" and 9 + 9 for serial and build,
        // while GetBuild's data is emptied even on failure.
        EXPECT_EQ(build + firmware + jwt, "bfj") << mode;
        EXPECT_EQ(serial + rbuild, 18u) << mode;
        EXPECT_TRUE(data.empty()) << mode;
    }
}

TEST(ServerRequests, RefusedConnectionIsAFailureNotAnException) {
    std::string url;
    {
        LocalUpdateServer server(INDEX);
        url = server.url();
    } // gone: nothing listens on the port any more
    std::map<std::string, std::string> builds;
    // Leaving the scope stopped the server process, so the connection is refused; the operations
    // report false although HTTPRequest::GET throws std::runtime_error for the same URL, so the
    // exception is turned into a failure between the two.
    EXPECT_FALSE(USR::ping(url.c_str()));
    EXPECT_FALSE(USR::GetBuildList(1, builds, url.c_str()));
    std::map<std::string, std::string> query;
    EXPECT_THROW(HTTPRequest::GET(url.c_str(), query), std::runtime_error);
}

TEST(ServerRequests, StalledReplyIsAbandonedAfterTheStallLimit) {
    for (const char* mode : {"stall", "stall_body"}) {
        LocalUpdateServer server(with_failure(mode));
        // Lowers the stall limit to one second; EXPECT rather than ASSERT keeps the restore below
        // reachable, so later tests get the default limits back.
        HTTPRequest::SetTimeLimits(HTTPRequest::CONNECT_TIMEOUT_S, 1);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(USR::ping(server.url().c_str())) << mode;
        const auto took = std::chrono::steady_clock::now() - start;
        HTTPRequest::SetTimeLimits(HTTPRequest::CONNECT_TIMEOUT_S, HTTPRequest::LOW_SPEED_TIME_S);
        // Bounds the whole call, so a reply that stops sending must be abandoned instead of being
        // waited for.
        EXPECT_LT(took, std::chrono::seconds(15)) << mode;
    }
}
