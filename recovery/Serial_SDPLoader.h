#pragma once

#include <memory>
#include <string>
#include <vector>

#include "recovery/SDPLoader.h"

struct PrivateSerial_SDPLoader;

// The ROM loader on a UART at 115200 baud, 8N1, raw. Frames go out without their report ID;
// replies are the raw bytes: the security-mode word, then the value.
class Serial_SDPLoader : public SDPLoader_Interface {
  public:
    // The path is copied.
    explicit Serial_SDPLoader(const char* path);
    ~Serial_SDPLoader() override;
    Serial_SDPLoader(const Serial_SDPLoader&) = delete;
    Serial_SDPLoader& operator=(const Serial_SDPLoader&) = delete;

    bool init() override;
    long writeData(const std::vector<uint8_t>& frame) override;
    long readData(std::vector<uint8_t>& reply, unsigned int timeoutMs) override;
    bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned int offset,
                           unsigned int& value) override;

    static constexpr unsigned int MAX_OFFSET = 15;
    // The little-endian word at 4 + offset, when the reply holds (offset + 2) * 4 bytes.
    static bool valueFromReply(const std::vector<uint8_t>& reply, unsigned int offset, unsigned int& value);

  private:
    std::unique_ptr<PrivateSerial_SDPLoader> port_;
};
