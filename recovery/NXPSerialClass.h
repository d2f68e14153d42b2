#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "aError.h"

struct aStream;

// Host side of the LPC17xx ROM's serial ISP protocol: ASCII commands with decimal arguments,
// a numeric status line per command, optional echo, and data as uuencoded lines with a
// checksum after every block of lines. The port is the device-link library's serial stream.
class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;
    static constexpr float CRYSTAL_DEFAULT = 14.7456f; // MHz, announced during synchronisation
    static constexpr unsigned int MAX_BYTES_PER_LINE = 45;
    static constexpr unsigned int LINES_PER_CHECKSUM = 20;
    static constexpr int MAX_READ_RETRY = 3;
    static constexpr unsigned int WRITE_ADDRESS = 0x10001000; // RAM staging buffer for flash writes
    static constexpr size_t TERMINATION_SIZE = 2;             // "\r\n"
    static constexpr size_t PORT_NAME_SIZE = 2048;
    static const char* const ERROR_TEXT[MAX_ERROR + 1];

    struct Sector {
        uint32_t start;
        uint32_t size;
        uint32_t number;
    };
    // Sectors 0-15 of 4 KB from 0, 16-29 of 32 KB from 0x10000; the end row carries 30.
    static const Sector NXP_LPC17XX_sectors[];

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    static unsigned int WAIT_TIME_MS(size_t bytes, unsigned int baud);
    static const char* GetErrorText(const char* line);
    static unsigned int sum(const unsigned char* data, unsigned int length);
    static char uuchar(unsigned int v);
    // One line of at most MAX_BYTES_PER_LINE bytes; out needs 2 + 4 * ceil(n / 3) characters.
    static unsigned int uuencode(char* out, const unsigned char* data, unsigned int n);
    static unsigned int uudecode(unsigned char* out, unsigned int room, const char* line);
    static unsigned int SectorFromAddress(unsigned int address);
    static unsigned int CopyLength(unsigned int n);
    // The rate Connect uses for a request, and its position in the rate table.
    static unsigned int ChooseBaudRate(unsigned int baud, unsigned int* index);

    aErr Connect(const char* port, unsigned int baud);
    aErr Disconnect();

    aErr Send(const char* text, bool echo);
    aErr SendCommand(const char* text, int waitMs);
    aErr GetEcho(const char* expected, size_t length, size_t* received);
    // A line, its terminator included, that must be complete within timeoutMs.
    aErr GetLine(char* buffer, size_t size, size_t* length, unsigned int timeoutMs);
    aErr Response(char* buffer, size_t size, size_t* length, const char* expected, size_t expectedLength);
    size_t GetErrorIndex(size_t length) const;

    aErr Sync();
    aErr Unlock();
    aErr SetEcho(bool on);
    aErr SetBaudRate(unsigned int baud);
    aErr Prepare(unsigned int first, unsigned int last);
    aErr Erase(unsigned int first, unsigned int last);
    aErr CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count);
    aErr ExecuteFrom(unsigned int address);
    aErr GetDeviceID();
    aErr GetPartNumber(long* part);
    aErr GetBootLoaderVersion(unsigned char* first, unsigned char* second);
    aErr Write(unsigned int ram, unsigned int count, const unsigned char* data);
    aErr Read(unsigned int address, unsigned int count, unsigned char* data);

    bool echo() const { return echo_; }
    unsigned int baudRate() const { return baud_; }
    const char* portName() const { return port_; }
    const uint32_t* deviceSerialNumber() const { return deviceSerialNumber_; }

  private:
    // Deadlines on the monotonic clock: now, plus the line time of lineBytes, plus the budget.
    uint64_t _deadline(uint32_t budgetMs, size_t lineBytes) const;
    uint32_t _budget(uint32_t ms) const;
    // One byte by the deadline; aErrNotReady once it has passed, even while bytes keep coming.
    aErr _readByte(uint8_t* byte, uint64_t deadline);
    aErr _line(char* buffer, size_t size, size_t* length, uint64_t deadline);
    // Sends a command and reads its status line within the budget: aErrNone for status 0.
    aErr _command(const char* text, const char* name, uint32_t budgetMs);
    // A whole status line (terminator included) by the deadline.
    aErr _statusLine(char* line, size_t size, size_t* length, uint64_t deadline);
    aErr _startTransfer(const char* what, const char* text);
    aErr _numberLine(unsigned long long* value);

    aStream* stream_ = nullptr;
    bool echo_ = true;
    unsigned int baud_ = 0;
    char port_[PORT_NAME_SIZE] = {};
    uint32_t deviceSerialNumber_[4] = {0, 0, 0, 0};
    uint32_t budgetPercent_ = 100;
};
