#pragma once

#include <map>
#include <string>

#include "server/HTTPResponse.h"

// One blocking HTTP GET through libcurl. Throws std::runtime_error when the transfer
// cannot be made; a reply with any status is returned as it came.
class HTTPRequest {
  public:
    // How long a whole request may take, however steadily the server sends: a small query,
    // or a firmware image.
    enum class Size { Query, Firmware };
    static HTTPResponse GET(const char* url, std::map<std::string, std::string>& query, Size size = Size::Query);

    // The base URL, "?" and every pair as key=value& in map order, inserted as they are.
    static std::string BuildURL(const char* url, const std::map<std::string, std::string>& query);

    // A server that takes longer than this to accept the connection is taken as down.
    static constexpr long CONNECT_TIMEOUT_S = 15;
    // A transfer that moves fewer than LOW_SPEED_BYTES per second for LOW_SPEED_TIME_S
    // seconds is abandoned: a stalled server must not hang the program.
    static constexpr long LOW_SPEED_BYTES = 1;
    static constexpr long LOW_SPEED_TIME_S = 20;

    // A server that drips a few bytes a second passes the stall limit: every request also
    // ends by these overall deadlines. UPDATER_TEST_HTTP_DEADLINE_S, a test-only setting,
    // shortens both.
    static constexpr long QUERY_DEADLINE_S = 60;
    static constexpr long FIRMWARE_DEADLINE_S = 30 * 60;
    static long Deadline(Size size);

    // Replaces the two limits above for the requests that follow (tests shorten them).
    static void SetTimeLimits(long connectSeconds, long stallSeconds);
    // No firmware image comes near this; a larger reply is refused rather than held in memory.
    static constexpr size_t MAX_REPLY_BYTES = 128u * 1024u * 1024u;
};
