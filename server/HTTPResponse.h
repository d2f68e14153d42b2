#pragma once

#include <cstddef>
#include <string>

// What one GET brought back: the URL that was asked for, the status and the body.
class HTTPResponse {
  public:
    explicit HTTPResponse(const char* request) : request_(request ? request : "") {}

    const char* get_request() const { return request_.c_str(); }
    long get_status() const { return status_; }
    void set_status(long status) { status_ = status; }
    // Writable, so the reply parsers can cut the body into lines in place.
    char* get_response() { return &response_[0]; }
    size_t get_length() const { return response_.size(); }
    void process(const char* data, size_t length) { response_.append(data, length); }

  private:
    std::string request_;
    long status_ = 0;
    std::string response_;
};
