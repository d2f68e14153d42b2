#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "server/HTTPResponse.h"

// The update server's operations: one GET each, the arguments in the query, a line-oriented
// reply whose first line is "ok". Every operation takes the base URL last (null: the default),
// returns true on success and reports its failures only in the debug log.
class UpdateServerRequest {
  public:
    static bool ping(const char* url);
    static bool QueryBuild(unsigned int serial, std::string& build, std::string& firmware, const char* url);
    static bool GetBuild(unsigned int serial, const char* firmware, const char* build, std::string& data,
                         const char* url, bool noCal);
    static bool GetBuildList(unsigned int serial, std::map<std::string, std::string>& builds,
                             const char* url);
    static bool GetRecoveryInfo(unsigned int* fingerprint, unsigned int* serial, unsigned int* build,
                                const char* url);
    static bool GetDeviceJWT(unsigned int serial, std::string& jwt, const char* url);

    // "major.minor.patch" cut at every "."; empty unless that gives exactly three pieces.
    static std::vector<std::string> SplitQuadrelleVersion(std::string version);
    // True when a's version is above b's. A version that does not read as three numbers
    // ranks below every one that does, so this stays a strict weak ordering for std::sort.
    static bool _sortVersion(const std::pair<std::string, std::string>& a,
                             const std::pair<std::string, std::string>& b);
    // Highest version first.
    static std::vector<std::pair<std::string, std::string>>
    SortBuildsByVersion(const std::map<std::string, std::string>& builds);

    // The queries and the reply parsers of the operations above, apart from the transfer, so
    // that a reply can be checked on its own. Each parser takes the whole response (status and
    // body, which it cuts into lines in place) and the operation's outputs.
    static std::map<std::string, std::string> PingQuery();
    static std::map<std::string, std::string> QueryBuildQuery(unsigned int serial);
    static std::map<std::string, std::string> GetBuildQuery(unsigned int serial, const char* firmware,
                                                            const char* build, bool noCal);
    static std::map<std::string, std::string> GetBuildListQuery(unsigned int serial);
    static std::map<std::string, std::string> GetRecoveryInfoQuery(const unsigned int* fingerprint);
    static std::map<std::string, std::string> GetDeviceJWTQuery(unsigned int serial);

    static bool ParsePing(HTTPResponse& response);
    static bool ParseQueryBuild(HTTPResponse& response, std::string& build, std::string& firmware);
    static bool ParseGetBuild(HTTPResponse& response, std::string& data);
    static bool ParseBuildList(HTTPResponse& response, std::map<std::string, std::string>& builds);
    static bool ParseRecoveryInfo(HTTPResponse& response, unsigned int* serial, unsigned int* build);
    static bool ParseDeviceJWT(HTTPResponse& response, std::string& jwt);

    // Percent-escapes every byte but the unreserved ones, so a text taken from one reply can
    // travel as a query value of the next request without adding keys of its own.
    static std::string EscapeQueryValue(const std::string& value);

    // The base URL used when an operation is given none.
    static const char* DefaultURL();
};
