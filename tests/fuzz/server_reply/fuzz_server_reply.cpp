// Feeds arbitrary bytes to every reply parser of the update server client and to the base64
// decoder, as a hostile or broken server could. The first byte picks the HTTP status class.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "server/HTTPResponse.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"

namespace {

HTTPResponse reply(const uint8_t* data, size_t size, long status) {
    HTTPResponse r("http://127.0.0.1/cgi/u?op=fuzz&");
    r.process(reinterpret_cast<const char*>(data), size);
    r.set_status(status);
    return r;
}

void check_base64(const char* text, size_t length) {
    size_t n = 0;
    unsigned char* out = base64_decode(text, length, &n);
    if (!out) return;
    // Whatever decodes must encode back to the same text, except for the unused low bits of
    // the last group, which the decoder does not insist on being zero.
    size_t m = 0;
    char* again = base64_encode(reinterpret_cast<const char*>(out), n, &m);
    if (m != length || out[n] != 0) abort();
    if (length >= 4 && std::memcmp(again, text, length - 4) != 0) abort();
    std::free(again);
    std::free(out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const long status = (data[0] & 1) ? 200 : 404;
    ++data, --size;

    {
        HTTPResponse r = reply(data, size, status);
        UpdateServerRequest::ParsePing(r);
    }
    {
        std::string build, firmware;
        HTTPResponse r = reply(data, size, status);
        UpdateServerRequest::ParseQueryBuild(r, build, firmware);
    }
    {
        std::string encoded;
        HTTPResponse r = reply(data, size, status);
        if (UpdateServerRequest::ParseGetBuild(r, encoded)) check_base64(encoded.data(), encoded.size());
    }
    {
        std::map<std::string, std::string> builds;
        HTTPResponse r = reply(data, size, status);
        if (UpdateServerRequest::ParseBuildList(r, builds)) {
            const auto sorted = UpdateServerRequest::SortBuildsByVersion(builds);
            if (sorted.size() != builds.size()) abort();
            for (size_t i = 1; i < sorted.size(); ++i)
                if (UpdateServerRequest::_sortVersion(sorted[i], sorted[i - 1])) abort();
        }
    }
    {
        unsigned serial = 0, build = 0;
        HTTPResponse r = reply(data, size, status);
        UpdateServerRequest::ParseRecoveryInfo(r, &serial, &build);
    }
    {
        std::string jwt;
        HTTPResponse r = reply(data, size, status);
        if (UpdateServerRequest::ParseDeviceJWT(r, jwt) && jwt.size() < 8) abort();
    }
    check_base64(reinterpret_cast<const char*>(data), size);
    return 0;
}
