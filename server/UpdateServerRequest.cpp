/*
 * Each update-server operation is made of three parts: a query map built by one of the *Query
 * functions, one blocking GET through HTTPRequest, and a parser that checks the reply and takes
 * fields from its lines. _run joins them, uses DefaultURL when no base URL is given, and turns any
 * exception into a false return with a debug-log line. Every parser first calls _accept, which
 * needs status 200 and a first non-empty line starting with "ok". _accept also cuts the body into
 * lines in place, so the line pointers are valid only while the response lives.
 * SortBuildsByVersion orders a build map by its values, highest three-part version first.
 */
#include "server/UpdateServerRequest.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "BuildConfig.h"
#include "display/Log.h"
#include "server/HTTPRequest.h"

namespace {

typedef std::map<std::string, std::string> Query;

// Protocol texts of the query.
const char OP_PING[] = "hi";
const char PING_REVISION[] = "2";
const char OP_QUERY_BUILD[] = "qu";
const char OP_GET_BUILD[] = "bird";
const char OP_BUILD_LIST[] = "builds";
const char OP_RECOVERY[] = "fix";
const char OP_JWT[] = "ent_jwt";
const char REPLY_OK[] = "ok";

std::string _serial_text(unsigned int serial) {
    char text[16];
    // Uppercase hex padded to eight digits, so 0x1A2B becomes "00001A2B".
    std::snprintf(text, sizeof text, "%08X", serial);
    return text;
}

// Cuts the body at line feeds in place; empty lines are not lines.
std::vector<char*> _split_lines(HTTPResponse& response) {
    std::vector<char*> lines;
    char* p = response.get_response();
    char* const end = p + response.get_length();
    while (p < end) {
        char* nl = static_cast<char*>(std::memchr(p, '\n', end - p));
        char* stop = nl ? nl : end;
        // Two line feeds in a row give no entry, so "ok\n\nabc" yields "ok" and "abc". A "\r"
        // before each line feed stays part of its line.
        if (stop > p) lines.push_back(p);
        // The NUL is written only after this test. A last line with no line feed ends at the
        // std::string's own terminator.
        if (!nl) break;
        *nl = '\0';
        p = nl + 1;
    }
    return lines;
}

// The checks every reply goes through: status 200, then a first line beginning with "ok".
bool _accept(HTTPResponse& response, const char* name, std::vector<char*>& lines) {
    // On a non-200 status the body is only logged and lines is left untouched.
    if (response.get_status() != 200) {
        if (std::strcmp(name, "ping") == 0)
            Log::log(DEBUG_ServerComm, "PING ==> [%d] [%s]\n", (int)response.get_status(),
                     response.get_response());
        else
            Log::log(DEBUG_ServerComm, "%s ==> [%d] [%s]\n", name, (int)response.get_status(),
                     response.get_response());
        return false;
    }
    lines = _split_lines(response);
    // Only the first two characters are compared, so a first line of "ok\r" also passes.
    if (lines.empty() || std::strncmp(lines[0], REPLY_OK, 2) != 0) {
        Log::log(DEBUG_ServerComm, "ServerCommClass: %s failed [%s]\n", name, response.get_request());
        return false;
    }
    return true;
}

template <class Parse>
bool _run(const char* name, Query query, const char* url, Parse parse,
          HTTPRequest::Size size = HTTPRequest::Size::Query) {
    try {
        // query goes by value because GET takes a non-const reference. A temporary map from a
        // *Query function can then be passed.
        HTTPResponse response = HTTPRequest::GET(url ? url : UpdateServerRequest::DefaultURL(), query, size);
        return parse(response);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", name, e.what());
        return false;
    }
}

std::string _until_line_end(const char* line) {
    // Keeps the text before the first "\r" or "\n", so "abc\r" gives "abc".
    return std::string(line, std::strcspn(line, "\r\n"));
}

} // namespace

const char* UpdateServerRequest::DefaultURL() {
    return "http://" UPDATER_SERVER_HOST "/cgi/u";
}

std::string UpdateServerRequest::EscapeQueryValue(const std::string& value) {
    std::string escaped;
    char* text = curl_easy_escape(nullptr, value.data(), (int)value.size());
    if (!text) throw std::runtime_error("Could not escape query value");
    escaped = text;
    // The escaped text is allocated by libcurl, so it is copied into the std::string before
    // curl_free releases it.
    curl_free(text);
    return escaped;
}

// ---- queries

Query UpdateServerRequest::PingQuery() {
    // The map iterates by key, so BuildURL writes the pairs in key order, each followed by "&".
    return {{"op", OP_PING}, {"rv", PING_REVISION}};
}

Query UpdateServerRequest::QueryBuildQuery(unsigned int serial) {
    return {{"op", OP_QUERY_BUILD}, {"sn", _serial_text(serial)}};
}

Query UpdateServerRequest::GetBuildQuery(unsigned int serial, const char* firmware, const char* build,
                                         bool noCal) {
    // The firmware identifier and the build come from the server's previous reply.
    return {{"bld", EscapeQueryValue(build ? build : "")},
            {"fw", EscapeQueryValue(firmware ? firmware : "")},
            {"no_cal", noCal ? "true" : "false"},
            {"op", OP_GET_BUILD},
            {"sn", _serial_text(serial)}};
}

Query UpdateServerRequest::GetBuildListQuery(unsigned int serial) {
    return {{"op", OP_BUILD_LIST}, {"sn", _serial_text(serial)}};
}

Query UpdateServerRequest::GetRecoveryInfoQuery(const unsigned int* fingerprint) {
    char fp[64];
    // Reads four words from fingerprint and joins them with "%20", a space already escaped,
    // because BuildURL inserts values as they are. At most 4*8 + 3*3 = 41 characters plus the NUL,
    // which fits in 64.
    std::snprintf(fp, sizeof fp, "%08X%%20%08X%%20%08X%%20%08X", fingerprint[0], fingerprint[1],
                  fingerprint[2], fingerprint[3]);
    return {{"brief", "true"}, {"fp", fp}, {"op", OP_RECOVERY}};
}

Query UpdateServerRequest::GetDeviceJWTQuery(unsigned int serial) {
    return {{"json", "false"}, {"op", OP_JWT}, {"sn", _serial_text(serial)}};
}

// ---- reply parsers

bool UpdateServerRequest::ParsePing(HTTPResponse& response) {
    std::vector<char*> lines;
    return _accept(response, "ping", lines);
}

bool UpdateServerRequest::ParseQueryBuild(HTTPResponse& response, std::string& build, std::string& firmware) {
    std::vector<char*> lines;
    if (!_accept(response, "QueryBuild", lines)) return false;
    // A reply with fewer lines leaves the outputs as they were and still returns true.
    if (lines.size() > 1) build = lines[1];
    if (lines.size() > 2) firmware = _until_line_end(lines[2]);
    return true;
}

bool UpdateServerRequest::ParseGetBuild(HTTPResponse& response, std::string& data) {
    std::vector<char*> lines;
    if (!_accept(response, "GetBuild", lines)) return false;
    // GetBuild clears data beforehand, so an "ok" reply with no second line gives an empty string
    // and true.
    if (lines.size() > 1) data = lines[1];
    return true;
}

bool UpdateServerRequest::ParseBuildList(HTTPResponse& response, std::map<std::string, std::string>& builds) {
    static const char name[] = "GetBuildList";
    std::vector<char*> lines;
    if (!_accept(response, name, lines)) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        char* line = lines[i];
        // Index 0 is the "ok" line. Entries shorter than three characters are skipped.
        if (std::strlen(line) < 3) continue;
        Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line);
        char* save = nullptr;
        // ";", "\r" and "\n" all separate, so "123;1.2.3\r" gives key "123" and value "1.2.3".
        const char* key = strtok_r(line, ";\r\n", &save);
        if (!key) continue;
        const char* value = strtok_r(nullptr, ";\r\n", &save);
        // The first line for a build number wins.
        const auto inserted = builds.emplace(key, value ? value : "");
        if (inserted.second) Log::log(DEBUG_ServerComm, "%s [%.10s][%.10s]\n", name, key, value ? value : "");
    }
    return true;
}

bool UpdateServerRequest::ParseRecoveryInfo(HTTPResponse& response, unsigned int* serial,
                                            unsigned int* build) {
    std::vector<char*> lines;
    if (!_accept(response, "GetRecoveryInfo", lines)) return false;
    // lines[0] exists because _accept refuses an empty body.
    Log::log(DEBUG_ServerComm, "%s [%.20s][%.20s][%.20s]\n", "GetRecoveryInfo", lines[0],
             lines.size() > 1 ? lines[1] : "", lines.size() > 2 ? lines[2] : "");
    // The serial is read as hex. The build uses base 0, so "0x1F" is hex, "017" is octal and "31"
    // is decimal. Parsing stops at the first non-digit, such as a trailing "\r". A null output
    // pointer is skipped.
    if (lines.size() > 1 && serial) *serial = (unsigned int)std::strtoul(lines[1], nullptr, 16);
    if (lines.size() > 2 && build) *build = (unsigned int)std::strtoul(lines[2], nullptr, 0);
    return true;
}

bool UpdateServerRequest::ParseDeviceJWT(HTTPResponse& response, std::string& jwt) {
    static const char name[] = "GetDeviceJWT";
    std::vector<char*> lines;
    if (!_accept(response, name, lines)) return false;
    // Needs a second line of at least three characters. A header-only "ok" reply is a failure
    // here.
    if (lines.size() < 2 || std::strlen(lines[1]) < 3) return false;
    const char* line = lines[1];
    Log::log(DEBUG_ServerComm, "%s processing entry: [%s]\n", name, line);

    const char* dot1 = std::strchr(line, '.');
    if (!dot1) return false;
    const char* dot2 = std::strchr(dot1 + 1, '.');
    if (!dot2) return false;
    const std::string header(line, dot1);
    const std::string payload(dot1 + 1, dot2);
    // The signature stops at "\r", and any further dots stay inside it. "aa.bb.cc\r" gives
    // "aa.bb.cc".
    const std::string signature(dot2 + 1, std::strcspn(dot2 + 1, "\r"));
    if (header.size() < 2 || payload.size() < 2 || signature.size() < 2) return false;
    // Reassembled from the parts, so a trailing "\r" is not carried into jwt.
    jwt = header + "." + payload + "." + signature;
    return true;
}

// ---- operations

bool UpdateServerRequest::ping(const char* url) {
    return _run("ping", PingQuery(), url, [](HTTPResponse& r) { return ParsePing(r); });
}

bool UpdateServerRequest::QueryBuild(unsigned int serial, std::string& build, std::string& firmware,
                                     const char* url) {
    return _run("QueryBuild", QueryBuildQuery(serial), url,
                [&](HTTPResponse& r) { return ParseQueryBuild(r, build, firmware); });
}

bool UpdateServerRequest::GetBuild(unsigned int serial, const char* firmware, const char* build,
                                   std::string& data, const char* url, bool noCal) {
    // Cleared first, so every failure leaves data empty.
    data.clear();
    // Needed because GetBuildQuery can throw from EscapeQueryValue outside _run's own try.
    try {
        Query query = GetBuildQuery(serial, firmware, build, noCal);
        return _run("GetBuild", query, url, [&](HTTPResponse& r) { return ParseGetBuild(r, data); },
                    HTTPRequest::Size::Firmware);
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s ==> [%s]\n", "GetBuild", e.what());
        return false;
    }
}

bool UpdateServerRequest::GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                                       const char* url) {
    // Cleared so the map holds only this reply's entries, and is empty on failure.
    builds.clear();
    return _run("GetBuildList", GetBuildListQuery(serial), url,
                [&](HTTPResponse& r) { return ParseBuildList(r, builds); });
}

bool UpdateServerRequest::GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial,
                                          unsigned int* build, const char* url) {
    // Refused before GetRecoveryInfoQuery reads four words through the pointer.
    if (!fingerprint) return false;
    return _run("GetRecoveryInfo", GetRecoveryInfoQuery(fingerprint), url,
                [&](HTTPResponse& r) { return ParseRecoveryInfo(r, serial, build); });
}

bool UpdateServerRequest::GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url) {
    return _run("GetDeviceJWT", GetDeviceJWTQuery(serial), url,
                [&](HTTPResponse& r) { return ParseDeviceJWT(r, jwt); });
}

// ---- versions

std::vector<std::string> UpdateServerRequest::SplitQuadrelleVersion(std::string version) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        const size_t dot = version.find('.', start);
        // When no dot is left, npos takes the rest of the text. "1..3" gives three pieces with an
        // empty middle one.
        pieces.push_back(version.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3) pieces.clear();
    return pieces;
}

namespace {

// Major, minor and patch as the device compares them (each modulo 256); false when the text
// does not read as three numbers.
bool _version_numbers(const std::string& text, unsigned (&v)[3]) {
    const std::vector<std::string> pieces = UpdateServerRequest::SplitQuadrelleVersion(text);
    if (pieces.size() != 3) return false;
    try {
        for (int i = 0; i < 3; ++i)
            v[i] = static_cast<uint8_t>(std::stoi(pieces[i], nullptr, 10));
    } catch (const std::exception& e) {
        Log::log(DEBUG_ServerComm, "%s: Exception converting version: %s\n", "_sortVersion", e.what());
        return false;
    }
    return true;
}

} // namespace

bool UpdateServerRequest::_sortVersion(const std::pair<std::string, std::string>& a,
                                       const std::pair<std::string, std::string>& b) {
    unsigned va[3], vb[3];
    const bool okA = _version_numbers(a.second, va);
    const bool okB = _version_numbers(b.second, vb);
    // Unreadable versions all rank lowest and equal among themselves; treating them as equal
    // to everything would break the ordering that std::sort relies on.
    if (!okA || !okB) return okA && !okB;
    // Compares b against a, so a = 1.10.0 and b = 1.9.5 give true: a sorts first.
    return std::lexicographical_compare(vb, vb + 3, va, va + 3);
}

std::vector<std::pair<std::string, std::string>>
UpdateServerRequest::SortBuildsByVersion(const std::map<std::string, std::string>& builds) {
    std::vector<std::pair<std::string, std::string>> sorted(builds.begin(), builds.end());
    // std::sort is not stable, so entries with equal versions, all unreadable ones included, end
    // up in unspecified order among themselves.
    std::sort(sorted.begin(), sorted.end(), _sortVersion);
    return sorted;
}
