#include "server/HTTPRequest.h"

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "BuildConfig.h"
#include "display/Log.h"
#include "display/TestSetting.h"

namespace {

std::atomic<long> sConnectTimeout{HTTPRequest::CONNECT_TIMEOUT_S};
std::atomic<long> sStallTime{HTTPRequest::LOW_SPEED_TIME_S};

size_t _rcv_data(void* data, size_t size, size_t count, void* response) {
    HTTPResponse* r = static_cast<HTTPResponse*>(response);
    const size_t bytes = size * count;
    // The chunk is not terminated: show at most its first 100 characters from a terminated copy.
    char head[101];
    const size_t shown = bytes < 100 ? bytes : 100;
    std::memcpy(head, data, shown);
    head[shown] = '\0';
    Log::log(DEBUG_ServerComm, "rcv_data called (..., %d, %d, %08X) [%100.100s]\n", (int)size, (int)count,
             (unsigned)(uintptr_t)response, head);
    if (r->get_length() + bytes > HTTPRequest::MAX_REPLY_BYTES) {
        // Anything other than the byte count makes libcurl end the transfer with an error.
        Log::log(DEBUG_ServerComm, "rcv_data: reply exceeds %u bytes, abandoned\n",
                 (unsigned)HTTPRequest::MAX_REPLY_BYTES);
        return 0;
    }
    r->process(static_cast<const char*>(data), bytes);
    Log::log(DEBUG_ServerComm, "rcv_data returns %d\n", (int)bytes);
    return bytes;
}

struct CurlHandle {
    CURL* curl = curl_easy_init();
    ~CurlHandle() {
        if (curl) curl_easy_cleanup(curl);
    }
};

void _check(CURLcode code) {
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

} // namespace

void HTTPRequest::SetTimeLimits(long connectSeconds, long stallSeconds) {
    sConnectTimeout = connectSeconds;
    sStallTime = stallSeconds;
}

long HTTPRequest::Deadline(Size size) {
    const long normal = size == Size::Firmware ? FIRMWARE_DEADLINE_S : QUERY_DEADLINE_S;
    // Only ever shortens: a stray setting must not lift the limit.
    return long(ShortenedByTestSetting("UPDATER_TEST_HTTP_DEADLINE_S", uint64_t(normal)));
}

std::string HTTPRequest::BuildURL(const char* url, const std::map<std::string, std::string>& query) {
    std::string full(url ? url : "");
    if (!query.empty()) full += "?";
    for (const auto& pair : query) {
        full += pair.first;
        full += "=";
        full += pair.second;
        full += "&";
    }
    return full;
}

HTTPResponse HTTPRequest::GET(const char* url, std::map<std::string, std::string>& query, Size size) {
    CurlHandle handle;
    const std::string full = BuildURL(url, query);
    HTTPResponse response(full.c_str());
    if (!handle.curl) throw std::runtime_error("Could not create curl instance");

    CURL* c = handle.curl;
    _check(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, _rcv_data));
    _check(curl_easy_setopt(c, CURLOPT_WRITEDATA, &response));
    _check(curl_easy_setopt(c, CURLOPT_URL, full.c_str()));
    // The server (and any proxy on the way) can tell which program and version asks.
    _check(curl_easy_setopt(c, CURLOPT_USERAGENT, "Updater/" UPDATER_VERSION_TEXT));
    // Should the base URL ever be https, the certificate must really belong to the host:
    // a firmware image from an impostor would be written into a device.
    _check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
    _check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
    _check(curl_easy_setopt(c, CURLOPT_SSL_VERIFYSTATUS, 0L));
    // The download runs on a worker thread: time-outs must not rely on signals.
    _check(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
    _check(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, sConnectTimeout.load()));
    _check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, LOW_SPEED_BYTES));
    _check(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, sStallTime.load()));
    _check(curl_easy_setopt(c, CURLOPT_TIMEOUT, Deadline(size)));

    Log::log(DEBUG_ServerComm, "GET(%s)\n", full.c_str());
    _check(curl_easy_perform(c));
    long status = 0;
    _check(curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status));
    response.set_status(status);
    return response;
}
