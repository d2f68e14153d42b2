#pragma once

#include <cstdint>
#include <vector>

#include "recovery/SDPLoader.h"

struct hid_device_;

// The ROM loader on USB HID. Frames go out as reports whose first byte is the report ID;
// replies come back as report 3 (security mode) and report 4 (the value).
class HID_SDPLoader : public SDPLoader_Interface {
  public:
    HID_SDPLoader(unsigned short vid, unsigned short pid);
    ~HID_SDPLoader() override;
    HID_SDPLoader(const HID_SDPLoader&) = delete;
    HID_SDPLoader& operator=(const HID_SDPLoader&) = delete;

    bool init() override;
    long writeData(const std::vector<uint8_t>& frame) override;
    long readData(std::vector<uint8_t>& reply, unsigned int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned int offset,
                           unsigned int& value) override;

    // The device-free decisions, kept apart so they can be checked without a ROM on the bus.
    static constexpr size_t REPORT_SIZE = 65;         // report ID + 64 bytes
    static constexpr size_t SECURITY_REPORT_SIZE = 5; // report ID + security-mode word
    static constexpr size_t COMPLETE_REPLY_SIZE = 70; // report 3, then report 4
    static constexpr unsigned int MAX_OFFSET = 15;
    // How many bytes of a report of `length` bytes (as hidapi read it) go into the reply.
    static size_t reportLength(const uint8_t* report, size_t length);
    // The value of a complete reply: the little-endian word at 6 + offset (report 4's payload).
    static bool valueFromReply(const std::vector<uint8_t>& reply, unsigned int offset, unsigned int& value);

  private:
    hid_device_* handle_ = nullptr;
    bool libraryUp_ = false;
    unsigned short vid_;
    unsigned short pid_;
};
