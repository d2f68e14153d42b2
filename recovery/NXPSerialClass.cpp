// Serial ISP client. Reads never spin: an empty read waits on the port with a time-out taken
// from the budget of the step that reads.
#include "recovery/NXPSerialClass.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "aStream.h"
#include "aTime.h"
#include "display/Log.h"
#include "display/TestSetting.h"

// Indexed by the status code the chip returns. Entry 0 is success, and the last entry is what
// GetErrorText gives for anything unparsable or out of range.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",         "INVALID_COMMAND",
    "SRC_ADDR_ERROR",      "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED", "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",         "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",       "BUSY",
    "PARAM_ERROR",         "ADDR_ERROR",
    "ADDR_NOT_MAPPED",     "CMD_LOCKED",
    "INVALID_CODE",        "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// Flash layout as {start, size, number}: sixteen 4 KB sectors up to 0x10000, then fourteen 32 KB
// sectors up to 0x80000. The final row, with start 0xFFFFFFFF, ends the search and yields sector
// 30.
const NXPSerialClass::Sector NXPSerialClass::NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},  {0x01000, 0x1000, 1},  {0x02000, 0x1000, 2},  {0x03000, 0x1000, 3},
    {0x04000, 0x1000, 4},  {0x05000, 0x1000, 5},  {0x06000, 0x1000, 6},  {0x07000, 0x1000, 7},
    {0x08000, 0x1000, 8},  {0x09000, 0x1000, 9},  {0x0A000, 0x1000, 10}, {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12}, {0x0D000, 0x1000, 13}, {0x0E000, 0x1000, 14}, {0x0F000, 0x1000, 15},
    {0x10000, 0x8000, 16}, {0x18000, 0x8000, 17}, {0x20000, 0x8000, 18}, {0x28000, 0x8000, 19},
    {0x30000, 0x8000, 20}, {0x38000, 0x8000, 21}, {0x40000, 0x8000, 22}, {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24}, {0x58000, 0x8000, 25}, {0x60000, 0x8000, 26}, {0x68000, 0x8000, 27},
    {0x70000, 0x8000, 28}, {0x78000, 0x8000, 29}, {0xFFFFFFFF, 0, 30},
};

namespace {

// A rate's position in this table is the index passed to aStream_CreateSerial, so
// kDefaultBaudIndex must stay the position of kDefaultBaud (9600 is at index 2).
const unsigned int kBaudRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
constexpr unsigned int kDefaultBaud = 9600;
constexpr unsigned int kDefaultBaudIndex = 2;

// The ROM's reply to ?; the host sends the same text back to complete the handshake.
const char kSynchronized[] = "Synchronized\r\n";
const char kOK[] = "OK\r\n";
const char kResend[] = "RESEND\r\n";
const char kUnlockCode[] = "91251";
constexpr unsigned int kStopBits = 1;

// Reply deadlines, each on top of the line time of what is still to cross the wire. They are
// sized for the slowest chip of the family with a wide margin: a chip that answers within
// its datasheet times must never be given up on, whatever the host's load.
constexpr uint32_t kReplyMS = 500;         // status of a short command (unlock, prepare, echo, ...)
// The erase budget grows with the sector count: erasing sectors 0 to 29 gets 1000 + 30 × 400 =
// 13000 ms.
constexpr uint32_t kEraseBaseMS = 1000;    // erase: about 100 ms per sector on the chip
constexpr uint32_t kErasePerSectorMS = 400;
// The copy budget grows with 256-byte pages: a 4096-byte copy gets 500 + 16 × 10 = 660 ms.
constexpr uint32_t kCopyBaseMS = 500;      // copy RAM to flash: about 1 ms per 256-byte page
constexpr uint32_t kCopyPerPageMS = 10;
// Covers the wait for the OK or RESEND that follows each checksum line in Write.
constexpr uint32_t kChecksumMS = 1000;     // the chip sums a block before it answers
// Margin on top of the line time before a handshake reply counts as missing. USB serial
// adapters hold bytes back for up to 16 ms, a loaded host longer.
constexpr uint32_t kResponseSlackMS = 250;
// Status bytes added to a command's line time: up to two digits plus CR LF.
constexpr size_t kStatusBytes = 4; // "0\r\n", or a two-digit code
// Tests shorten the budgets above (never the line time) through this percentage.
const char kBudgetPercentVariable[] = "UPDATER_TEST_ISP_BUDGET_PERCENT";
constexpr size_t kLineSize = 128;
// Buffer for one numeric reply line; _numberLine also times its read as a full line of this size.
constexpr size_t kNumberLineSize = 32; // at most 31 characters per number line
// The only counts CopyToFlash accepts; CopyLength rounds a count up to one of them.
constexpr size_t kCopyLengths[] = {256, 512, 1024, 4096};

// Hexadecimal and printable forms of the bytes, for the byte-level trace.
void sTrace(const char* label, const uint8_t* data, size_t n) {
    // Returns before building any strings when the byte trace is off, because every exchange calls
    // this.
    if (!Log::IsActive(DEBUG_NXPSerial_SR)) return;
    std::string hex, text;
    char one[4];
    for (size_t i = 0; i < n; ++i) {
        snprintf(one, sizeof one, "%02X ", data[i]);
        hex += one;
        // Bytes outside printable ASCII show as '.', so the trace line holds no control
        // characters.
        text += (data[i] >= 32 && data[i] < 127) ? char(data[i]) : '.';
    }
    Log::log(DEBUG_NXPSerial_SR, "%s%s] [%s]\n", label, hex.c_str(), text.c_str());
}

// Exact match only: 300 is refused here even though CopyLength would round it up to 512.
bool sIsCopyLength(unsigned int n) {
    for (size_t length : kCopyLengths)
        if (n == length) return true;
    return false;
}

// The number at the start of text (automatic base); false when there is none or it does not
// fit 32 bits.
bool sNumber(const char* text, unsigned long long* value) {
    errno = 0;
    char* end = nullptr;
    // Base 0 accepts decimal, 0x-prefixed hex and 0-prefixed octal; values above 32 bits are
    // refused rather than truncated.
    unsigned long long v = std::strtoull(text, &end, 0);
    if (end == text || errno == ERANGE || v > 0xFFFFFFFFull) return false;
    *value = v;
    return true;
}

} // namespace

NXPSerialClass::NXPSerialClass() {
    // A percentage from 1 to 100 that scales every reply budget; it is 100 when the test setting
    // is unset or invalid.
    budgetPercent_ = uint32_t(ShortenedByTestSetting(kBudgetPercentVariable, 100));
}

NXPSerialClass::~NXPSerialClass() {
    if (stream_ != nullptr) aStream_Destroy(&stream_);
}

// ------------------------------------------------------------------------- helpers

unsigned int NXPSerialClass::WAIT_TIME_MS(size_t bytes, unsigned int baud) {
    // Nine bits a character (8N1 less the start bit the line time hides), two characters margin.
    if (baud == 0) baud = kDefaultBaud;
    // Example: 14 bytes at 9600 baud give (9000 × 14 + 18000) / 9600 + 1 = 16 ms; the +1 keeps a
    // short line from rounding down to zero.
    return unsigned((9000ull * bytes + 18000ull) / baud + 1);
}

const char* NXPSerialClass::GetErrorText(const char* line) {
    if (line == nullptr) return ERROR_TEXT[MAX_ERROR];
    char* end = nullptr;
    // strtol with base 0 reads the code at the start of the status line, so 19 followed by CR LF
    // gives index 19, CODE_READ_PROTECTION_ENABLED. Negative or larger codes map to the last
    // entry.
    long code = std::strtol(line, &end, 0);
    if (end == line || code < 0 || code > MAX_ERROR) return ERROR_TEXT[MAX_ERROR];
    return ERROR_TEXT[code];
}

unsigned int NXPSerialClass::sum(const unsigned char* data, unsigned int length) {
    // A plain byte sum in unsigned arithmetic, wrapping modulo 2^32. Write and Read compare it
    // with each block's decimal checksum line.
    unsigned int total = 0;
    for (unsigned int i = 0; i < length; ++i)
        total += data[i];
    return total;
}

char NXPSerialClass::uuchar(unsigned int v) {
    // Only the low six bits count. 0 becomes '`' rather than a space, so encoded lines never
    // contain a space; uudecode maps '`' back to 0 (96 - 32 = 64, masked to 0).
    v &= 0x3F;
    return v == 0 ? '`' : char(32 + v);
}

// Encodes at most MAX_BYTES_PER_LINE bytes as one line without CR LF: a length character, then
// four characters per three bytes, with a short last group padded with zero bits. For example,
// bytes 0x41 0x42 give length character " (34) and the group 0, 4, (, `. The buffer needs 1 + 4 ×
// ceil(n / 3) + 1 bytes, and the return value is the count actually encoded.
unsigned int NXPSerialClass::uuencode(char* out, const unsigned char* data, unsigned int n) {
    if (n > MAX_BYTES_PER_LINE) n = MAX_BYTES_PER_LINE;
    size_t at = 0;
    out[at++] = uuchar(n);
    for (unsigned int i = 0; i < n; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < n ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < n ? data[i + 2] : 0;
        out[at++] = uuchar(b0 >> 2);
        out[at++] = uuchar((b0 << 4) | (b1 >> 4));
        out[at++] = uuchar((b1 << 2) | (b2 >> 6));
        out[at++] = uuchar(b2);
    }
    out[at] = '\0';
    return n;
}

// Decodes one line into out and returns how many bytes were stored. A line announcing more bytes
// than room yields 0 and writes nothing.
unsigned int NXPSerialClass::uudecode(unsigned char* out, unsigned int room, const char* line) {
    if (line == nullptr || line[0] == '\0') return 0;
    // The length character is 32 plus the count; '`' decodes to 0.
    const unsigned int count = unsigned(line[0] - 32) & 0x3F;
    if (room < count) return 0;
    const char* p = line + 1;
    unsigned int done = 0;
    while (done < count) {
        unsigned v[4];
        for (int k = 0; k < 4; ++k) {
            // A line that ends before its announced count returns only the bytes decoded so far,
            // so the caller's offset advances by real data only.
            if (p[k] == '\0' || p[k] == '\r' || p[k] == '\n') {
                Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
                return done;
            }
            v[k] = unsigned(p[k] - 32) & 0x3F;
        }
        const unsigned char bytes[3] = {uint8_t(v[0] << 2 | v[1] >> 4), uint8_t(v[1] << 4 | v[2] >> 2),
                                        uint8_t(v[2] << 6 | v[3])};
        // Only the bytes the line announces: the last group's filler never lands in out.
        for (int k = 0; k < 3 && done < count; ++k)
            out[done++] = bytes[k];
        p += 4;
    }
    return done;
}

// Searches the table in order; the sentinel row catches every address at or beyond 0x80000. For
// example, 0x12345 lies in the row starting at 0x10000 (size 0x8000) and gives sector 16.
unsigned int NXPSerialClass::SectorFromAddress(unsigned int address) {
    for (const Sector& row : NXP_LPC17XX_sectors) {
        if (row.start == 0xFFFFFFFF) return row.number;
        // Subtracting before comparing keeps the end test from overflowing near the top of the
        // address range.
        if (row.start <= address && address - row.start < row.size) return row.number;
    }
    return 30;
}

// Rounds up to the next allowed length, so 300 gives 512. A count above 4096 is logged and
// returned unchanged, and CopyToFlash would then refuse it.
unsigned int NXPSerialClass::CopyLength(unsigned int n) {
    for (size_t length : kCopyLengths)
        if (n <= length) return unsigned(length);
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %d > 4096.\n", int(n));
    return n;
}

// Picks the smallest table rate at or above the request: 100000 gives 115200 with index 6, and 0
// gives 2400 with index 0. Anything above 230400 falls back to 9600 at index 2.
unsigned int NXPSerialClass::ChooseBaudRate(unsigned int baud, unsigned int* index) {
    for (unsigned int i = 0; i < sizeof kBaudRates / sizeof kBaudRates[0]; ++i) {
        if (kBaudRates[i] >= baud) {
            if (index) *index = i;
            return kBaudRates[i];
        }
    }
    if (index) *index = kDefaultBaudIndex;
    return kDefaultBaud;
}

size_t NXPSerialClass::GetErrorIndex(size_t length) const {
    // With echo on, the status is read three bytes before the end of the line, the character
    // before CR LF; otherwise it is read from the start. A line no longer than the terminator
    // always gives 0.
    return echo_ && length > TERMINATION_SIZE ? length - 3 : 0;
}

// ------------------------------------------------------------------------- connection

aErr NXPSerialClass::Connect(const char* port, unsigned int baud) {
    // A second Connect closes the previous stream before doing anything else.
    if (stream_ != nullptr) aStream_Destroy(&stream_);
    // The name must fit port_ along with its terminator; longer names are refused before any
    // stream is opened.
    if (port == nullptr || std::strlen(port) >= PORT_NAME_SIZE) return aErrParam;
    unsigned int index = 0;
    // The requested rate is rounded up to a table rate, and baud_ then sets the line time of every
    // later reply deadline.
    baud_ = ChooseBaudRate(baud, &index);
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%d(%d)\n", port, int(index),
             int(baud_));
    aErr err = aStream_CreateSerial(port, index, false, 0, 0, &stream_);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port, aError_GetErrorText(err));
        return err;
    }
    // port_ is recorded only after the stream was created.
    std::snprintf(port_, sizeof port_, "%s", port);
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (stream_ != nullptr) aStream_Destroy(&stream_);
    return aErrNone;
}

// ------------------------------------------------------------------------- exchange

uint32_t NXPSerialClass::_budget(uint32_t ms) const {
    // Scales a budget by the test percentage; for example, 500 ms at 10% gives 50 ms. A result of
    // 0 becomes 1 ms, and the result is capped at 0xFFFFFFF ms.
    const uint64_t scaled = uint64_t(ms) * budgetPercent_ / 100;
    return scaled == 0 ? 1 : uint32_t(scaled > 0xFFFFFFF ? 0xFFFFFFF : scaled);
}

uint64_t NXPSerialClass::_deadline(uint32_t budgetMs, size_t lineBytes) const {
    // The absolute deadline is now, plus the unscaled line time of lineBytes at baud_, plus the
    // scaled budget.
    return aTime_GetMonotonicMSTicks() + WAIT_TIME_MS(lineBytes, baud_) + _budget(budgetMs);
}

aErr NXPSerialClass::_readByte(uint8_t* byte, uint64_t deadline) {
    if (stream_ == nullptr) return aErrConnection;
    for (;;) {
        // Checked before every byte, not only when the line is quiet: a peer that never stops
        // sending must not hold a read beyond its deadline.
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) return aErrNotReady;
        aErr err = aStream_Read(stream_, byte, 1);
        // Any result other than not-ready, whether a byte or a real error, returns at once; only
        // an empty read waits.
        if (err != aErrNotReady) return err;
        const uint64_t left = deadline - now;
        // Waits no later than the deadline, with the wait clamped to what a 32-bit millisecond
        // count can hold.
        aStream_WaitReadable(stream_, left > 0xFFFFFFFEull ? 0xFFFFFFFEu : uint32_t(left));
    }
}

aErr NXPSerialClass::Send(const char* text, bool echo) {
    if (stream_ == nullptr) return aErrConnection;
    const size_t n = std::strlen(text);
    sTrace("Sending:[", reinterpret_cast<const uint8_t*>(text), n);
    aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), n);
    // Text shorter than two characters is not checked for an echo.
    if (err != aErrNone || !echo || n < 2) return err;
    size_t received = 0;
    // The final character, the line feed, is not awaited; the next echo or line read drops a stray
    // leading line feed.
    return GetEcho(text, n - 1, &received);
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    if (stream_ == nullptr) return aErrConnection;
    const size_t n = std::strlen(text);
    sTrace("Sending:[", reinterpret_cast<const uint8_t*>(text), n);
    aErr err = aStream_Write(stream_, reinterpret_cast<const uint8_t*>(text), n);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(err));
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", aError_GetErrorText(err));
        return err;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        // A fixed sleep before the echo is read; every call in this file passes 0.
        aTime_MSSleep(uint32_t(waitMs));
    }
    if (echo_ && n > 1) {
        size_t received = 0;
        // The echo is read only when echo_ is on. A short echo is logged, and GetEcho's result
        // (not-ready at its deadline) is returned.
        err = GetEcho(text, n - 1, &received);
        if (received < n - 1)
            Log::log(DEBUG_NXPSerial_E, "Error SendCommand() bad echo [%d!=%d]\n", int(received), int(n - 1));
    }
    return err;
}

aErr NXPSerialClass::GetEcho(const char* expected, size_t length, size_t* received) {
    // The echo comes back as the chip receives the text: its line time and a reply margin.
    const uint64_t deadline = _deadline(kReplyMS, length);
    // matched counts expected characters seen in order. A wrong byte is dropped without
    // restarting, so noise between echo characters does not fail the match.
    size_t matched = 0;
    aErr err = aErrNone;
    while (matched < length) {
        uint8_t byte = 0;
        err = _readByte(&byte, deadline);
        if (err != aErrNone) break;
        if (byte == uint8_t(expected[matched])) {
            ++matched;
        } else if (!(matched == 0 && byte == '\n')) { // the last echo's line feed is expected
            Log::log(DEBUG_NXPSerial_E, "GetEcho() dropped [%02X] expecting [%02X]\n", byte,
                     uint8_t(expected[matched]));
        }
    }
    if (received) *received = matched;
    return err;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* length, unsigned int timeoutMs) {
    // Turns the relative timeout into the absolute deadline that _line uses.
    return _line(buffer, size, length, aTime_GetMonotonicMSTicks() + timeoutMs);
}

aErr NXPSerialClass::_line(char* buffer, size_t size, size_t* length, uint64_t deadline) {
    size_t n = 0;
    aErr err = aErrNone;
    bool terminated = false;
    // Stops one byte short of size so the terminator always fits.
    while (size > 0 && n + 1 < size) {
        uint8_t byte = 0;
        err = _readByte(&byte, deadline);
        if (err != aErrNone) break;
        if (n == 0 && byte == '\n') continue;
        buffer[n++] = char(byte);
        // Ends at the first CR LF, which stays in the buffer; stopping because the buffer is full
        // or the deadline passed leaves the line unterminated.
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') {
            terminated = true;
            break;
        }
    }
    if (size > 0) buffer[n] = '\0';
    if (length) *length = n;
    sTrace(terminated ? "GetLine() Received: [term " : "GetLine() Received: [non-term ",
           reinterpret_cast<const uint8_t*>(buffer), n);
    return err;
}

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* length, const char* expected,
                              size_t expectedLength) {
    // With an expected text, exactly expectedLength bytes are awaited, or fewer if CR LF comes
    // first. Without one, as many bytes as the buffer holds are awaited.
    const size_t want = expected != nullptr ? expectedLength : (size > 0 ? size - 1 : 0);
    size_t n = 0;
    aErr err = aErrNone;
    // The whole reply is due within its line time and a margin, however it is spread out.
    const uint64_t deadline =
        aTime_GetMonotonicMSTicks() + WAIT_TIME_MS(expectedLength, baud_) + kResponseSlackMS;
    while (n < want && n + 1 < size) {
        uint8_t byte = 0;
        err = _readByte(&byte, deadline);
        if (err != aErrNone) break;
        // Leading CR or LF, and NUL bytes while fewer than three bytes are stored, are skipped
        // without being counted.
        if ((n == 0 && (byte == '\n' || byte == '\r')) || (n < 3 && byte == 0)) continue;
        // A mismatch is logged but the byte is kept; callers decide by comparing the buffer
        // themselves.
        if (expected != nullptr && byte != uint8_t(expected[n])) {
            Log::log(
                DEBUG_NXPSerial,
                "Error Test_Serial_Response() Expected byte %d does not match [[%02X] %c != %c [%02X]]\n",
                int(n), byte, byte >= 32 && byte < 127 ? char(byte) : '.', expected[n], uint8_t(expected[n]));
        }
        buffer[n++] = char(byte);
        if (n >= 2 && buffer[n - 2] == '\r' && buffer[n - 1] == '\n') break;
    }
    // The buffer is terminated within size in every case.
    if (size > 0) buffer[n < size ? n : size - 1] = '\0';
    if (length) *length = n;
    sTrace("Response: [", reinterpret_cast<const uint8_t*>(buffer), n);
    return err;
}

// ------------------------------------------------------------------------- commands

aErr NXPSerialClass::_statusLine(char* line, size_t size, size_t* length, uint64_t deadline) {
    aErr err = _line(line, size, length, deadline);
    // Nothing received: returns the read error, or not-ready when the read itself reported none.
    if (*length == 0) return err != aErrNone ? err : aErrNotReady;
    // Cut short by the deadline: a partial line is no status.
    if (*length < TERMINATION_SIZE || line[*length - 1] != '\n') return err != aErrNone ? err : aErrNotReady;
    return aErrNone;
}

aErr NXPSerialClass::_command(const char* text, const char* name, uint32_t budgetMs) {
    // One deadline for the whole exchange: the command's echo, the chip's work, the status.
    const uint64_t deadline = _deadline(budgetMs, std::strlen(text) * (echo_ ? 2 : 1) + kStatusBytes);
    // SendCommand consumes the echo first, so the next line read is the status.
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", name, aError_GetErrorText(err));
        return err;
    }
    char line[kLineSize];
    size_t length = 0;
    err = _statusLine(line, sizeof line, &length, deadline);
    if (err != aErrNone) return err;
    const char* status = line + GetErrorIndex(length);
    // Only the first character of the status is checked: '0' means success.
    if (status[0] == '0') return aErrNone;
    Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(status));
    // Every non-zero status is reported as aErrParam; the code itself reaches only the log.
    return aErrParam;
}

aErr NXPSerialClass::_numberLine(unsigned long long* value) {
    char line[kNumberLineSize];
    size_t length = 0;
    // A numeric line gets the line time of a full 32-byte buffer plus the short reply budget.
    aErr err = _line(line, sizeof line, &length, _deadline(kReplyMS, sizeof line));
    if (length == 0) return err != aErrNone ? err : aErrNotReady;
    // Received text that does not start with an in-range number is an I/O error, not a time-out.
    return sNumber(line, value) ? aErrNone : aErrIO;
}

aErr NXPSerialClass::Sync() {
    char buffer[kLineSize];
    size_t length = 0;
    aErr err = Send("?", false);
    if (err != aErrNone) return err;
    const size_t syncLength = sizeof kSynchronized - 1;
    // The whole sync word, CR LF included, is awaited.
    err = Response(buffer, sizeof buffer, &length, kSynchronized, syncLength);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: [%s]\n", "?",
                 buffer);
        return err;
    }
    // Anything but the ROM's own word means another kind of device answered: no handshake.
    if (std::strncmp(buffer, kSynchronized, syncLength) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);
        return aErrIO;
    }

    err = Send(kSynchronized, false);
    // The chip echoes the word back. Only its first 13 bytes, up to the carriage return, are
    // awaited; the following line feed is skipped as a leading one by the next Response.
    if (err == aErrNone) err = Response(buffer, sizeof buffer, &length, kSynchronized, syncLength - 1);
    if (err != aErrNone) return err;
    buffer[0] = '\0';
    // An OK line from the chip then completes the handshake.
    err = Response(buffer, sizeof buffer, &length, kOK, sizeof kOK - 1);
    if (err != aErrNone || std::strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");
        return err != aErrNone ? err : aErrIO;
    }

    char crystal[16];
    // CRYSTAL_DEFAULT × 1000 is rounded to the nearest whole number and sent as a decimal line;
    // the chip echoes it and answers OK.
    std::snprintf(crystal, sizeof crystal, "%d\r\n", int(0.5f + CRYSTAL_DEFAULT * 1000.0f));
    err = Send(crystal, false);
    if (err == aErrNone) err = Response(buffer, sizeof buffer, &length, crystal, std::strlen(crystal) - 1);
    if (err != aErrNone) return err;
    err = Response(buffer, sizeof buffer, &length, kOK, sizeof kOK - 1);
    // A failed read keeps its own error, which is returned below.
    if (err == aErrNone && std::strncmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer, "OK");
        return aErrIO;
    }
    return err;
}

aErr NXPSerialClass::Unlock() {
    char text[32];
    std::snprintf(text, sizeof text, "U %s\r\n", kUnlockCode);
    // The command text also serves as its name in the log.
    return _command(text, text, kReplyMS);
}

aErr NXPSerialClass::SetEcho(bool on) {
    Log::log(DEBUG_NXPSerial, "Setting device echo %d\n", on ? 1 : 0);
    char text[16];
    std::snprintf(text, sizeof text, "A %d\r\n", on ? 1 : 0);
    aErr err = _command(text, text, kReplyMS);
    // echo_ changes only after the chip accepts the command, so a refused change leaves echo
    // handling as it was.
    if (err == aErrNone) echo_ = on;
    return err;
}

aErr NXPSerialClass::SetBaudRate(unsigned int baud) {
    char text[48];
    // Only the chip is told; the host stream and baud_ stay at their current rate.
    std::snprintf(text, sizeof text, "B %u %u\r\n", baud, kStopBits);
    return _command(text, text, kReplyMS);
}

aErr NXPSerialClass::Prepare(unsigned int first, unsigned int last) {
    // A reversed range is refused before anything is sent.
    if (last < first) return aErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "P %u %u\r\n", first, last);
    return _command(text, text, kReplyMS);
}

aErr NXPSerialClass::Erase(unsigned int first, unsigned int last) {
    if (last < first) return aErrParam;
    char text[48];
    std::snprintf(text, sizeof text, "E %u %u\r\n", first, last);
    // The budget grows with the range; for example, sectors 16 to 17 get 1000 + 2 × 400 = 1800 ms.
    return _command(text, text, kEraseBaseMS + (last - first + 1) * kErasePerSectorMS);
}

aErr NXPSerialClass::CopyToFlash(unsigned int flash, unsigned int ram, unsigned int count) {
    // The flash address must be 256-aligned and the count one of 256, 512, 1024 or 4096; anything
    // else is refused locally.
    if (flash % 256 != 0 || !sIsCopyLength(count)) return aErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "C %u %u %u\r\n", flash, ram, count);
    return _command(text, text, kCopyBaseMS + count / 256 * kCopyPerPageMS);
}

aErr NXPSerialClass::ExecuteFrom(unsigned int address) {
    char text[48];
    std::snprintf(text, sizeof text, "G %u T\r\n", address);
    // Unlike the other commands, no status line is read after G.
    return SendCommand(text, 0);
}

aErr NXPSerialClass::GetDeviceID() {
    // A chip that does not answer in full must not leave an empty or stale identity behind:
    // the words are the key the firmware is decoded with.
    aErr err = _command("N\r\n", "N", kReplyMS);
    if (err != aErrNone) return err;
    // The words are collected locally and copied only after all four arrive, so a failure leaves
    // deviceSerialNumber_ unchanged.
    uint32_t words[4];
    for (uint32_t& word : words) {
        unsigned long long value = 0;
        err = _numberLine(&value);
        if (err != aErrNone) {
            Log::log(DEBUG_NXPSerial, "Error reading device serial number [%s]\n", aError_GetErrorText(err));
            return err;
        }
        word = uint32_t(value);
    }
    std::memcpy(deviceSerialNumber_, words, sizeof words);
    Log::log(DEBUG_NXPSerial, "Device serial number: %08X %08X %08X %08X\n", words[0], words[1], words[2],
             words[3]);
    return aErrNone;
}

aErr NXPSerialClass::GetPartNumber(long* part) {
    aErr err = _command("J\r\n", "J", kReplyMS);
    if (err != aErrNone) return err;
    unsigned long long value = 0;
    err = _numberLine(&value);
    if (err != aErrNone) return err;
    // The value, already within 32 bits, is stored as a long.
    if (part) *part = long(value);
    Log::log(DEBUG_NXPSerial, "Device responded with part number: %lld\n", value);
    return aErrNone;
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* first, unsigned char* second) {
    aErr err = _command("K\r\n", "K", kReplyMS);
    if (err != aErrNone) return err;
    unsigned long long a = 0, b = 0;
    err = _numberLine(&a);
    if (err == aErrNone) err = _numberLine(&b);
    if (err != aErrNone) return err;
    // Each part of the version is truncated to 8 bits.
    if (first) *first = uint8_t(a);
    if (second) *second = uint8_t(b);
    Log::log(DEBUG_NXPSerial, "Device responded with version: %d.%d\n", int(a), int(b));
    return aErrNone;
}

// Sends a data command (W or R) and checks the chip's status line before the data moves.
aErr NXPSerialClass::_startTransfer(const char* what, const char* text) {
    // Same timing as _command: the command text counted twice when echoed, plus a status.
    const uint64_t deadline = _deadline(kReplyMS, std::strlen(text) * (echo_ ? 2 : 1) + kStatusBytes);
    aErr err = SendCommand(text, 0);
    if (err != aErrNone) {
        Log::log(DEBUG_NXPSerial, "%s() Error Sending command [%s] [%s]\n", what, text,
                 aError_GetErrorText(err));
        return err;
    }
    char line[kLineSize];
    size_t length = 0;
    err = _statusLine(line, sizeof line, &length, deadline);
    if (err != aErrNone) return err;
    // Data moves only after a '0' status; any other code ends the transfer with aErrParam.
    if (line[GetErrorIndex(length)] != '0') {
        Log::log(DEBUG_NXPSerial, "%s() Error response ==>[%s]\n", what,
                 GetErrorText(line + GetErrorIndex(length)));
        return aErrParam;
    }
    return aErrNone;
}

aErr NXPSerialClass::Write(unsigned int ram, unsigned int count, const unsigned char* data) {
    // Refused before anything is sent: a zero count, a count that is not a multiple of 4, or no
    // data.
    if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "W %u %u\r\n", ram, count);
    aErr err = _startTransfer("Write", text);
    if (err != aErrNone) return err;
    char line[kLineSize];
    size_t length = 0;

    // Without echo a whole block (its lines and its checksum) goes in one write: the line
    // then never idles between lines, and the only turnaround is the chip's verdict on the
    // block. With echo every line waits for its echo.
    constexpr size_t kEncodedLine = 2 + 4 * (MAX_BYTES_PER_LINE / 3) + 2;
    // kEncodedLine counts the length character, four characters per three bytes, and CR LF; the
    // block reserves room for LINES_PER_CHECKSUM such lines plus the checksum.
    std::string block;
    block.reserve(LINES_PER_CHECKSUM * kEncodedLine + 16);
    // offset is how far data has been sent; confirmed is how far the chip has answered OK, the
    // point a RESEND rewinds to.
    unsigned int offset = 0, confirmed = 0;
    // One retry count covers the whole call: the MAX_READ_RETRY-th RESEND fails the write, and an
    // OK does not restore the count.
    int retries = MAX_READ_RETRY;
    while (offset < count && err == aErrNone) {
        block.clear();
        for (unsigned int lines = 0; lines < LINES_PER_CHECKSUM && offset < count; ++lines) {
            char encoded[kEncodedLine + 1];
            // Lines carry MAX_BYTES_PER_LINE bytes each; the last one may be shorter.
            const unsigned int n = count - offset < MAX_BYTES_PER_LINE ? count - offset : MAX_BYTES_PER_LINE;
            uuencode(encoded, data + offset, n);
            std::strcat(encoded, "\r\n");
            offset += n;
            if (echo_) {
                // With echo on, each line goes out alone and its echo is awaited before the next
                // line is sent.
                err = Send(encoded, true);
                if (err != aErrNone) break;
            } else {
                block += encoded;
            }
        }
        if (err != aErrNone) break;

        // The checksum covers exactly this block, the bytes since the last OK; for example, a
        // block of bytes 1, 2, 3 sends 6 followed by CR LF.
        const unsigned int checksum = sum(data + confirmed, offset - confirmed);
        Log::log(DEBUG_NXPSerial, "Write() Checksum: %08X (%d)\n", checksum, int(checksum));
        char number[24];
        std::snprintf(number, sizeof number, "%u\r\n", checksum);
        block += number;
        const uint64_t start = aTime_GetMonotonicMSTicks();
        // With echo on, the lines have already gone out, so only the checksum line is sent and its
        // echo checked. Without echo, the whole block leaves in one write.
        err = Send(echo_ ? number : block.c_str(), echo_);
        if (err != aErrNone) break;
        // The block may still be crossing the line (a pseudo-terminal or an adapter takes it
        // at once): its line time counts towards the deadline.
        const uint64_t deadline = _deadline(kChecksumMS, (echo_ ? 0 : block.size()) + sizeof kResend);
        // The read's own error is not checked: what came back decides, and an empty line counts as
        // no answer.
        _line(line, sizeof line, &length, deadline);
        Log::log(DEBUG_NXPSerial, "Write() waited for checksum %d ms\n", int(aTime_GetMonotonicMSTicks() - start));
        // Only the exact line OK CR LF confirms the block; RESEND CR LF rewinds, and anything else
        // ends the write.
        if (std::strcmp(line, kOK) == 0) {
            confirmed = offset;
            Log::log(DEBUG_NXPSerial, "Write() valid transfer of %d of %d (%.0f%%) bytes\n", int(offset),
                     int(count), 100.0 * offset / count);
        } else if (std::strcmp(line, kResend) == 0) {
            if (--retries < 1) {
                Log::log(DEBUG_NXPSerial, "Write() exceeded retries\n");
                err = aErrTimeout;
            } else {
                // The whole block since the last OK is encoded and sent again.
                offset = confirmed;
            }
        } else if (length == 0) {
            Log::log(DEBUG_NXPSerial, "Write() no answer to the checksum\n");
            err = aErrNotReady;
        } else {
            Log::log(DEBUG_NXPSerial, "Write() unexpected response [%s]\n", line);
            err = aErrIO;
        }
    }
    return err;
}

aErr NXPSerialClass::Read(unsigned int address, unsigned int count, unsigned char* data) {
    if (count == 0 || count % 4 != 0 || data == nullptr) return aErrParam;
    char text[64];
    std::snprintf(text, sizeof text, "R %u %u\r\n", address, count);
    aErr err = _startTransfer("Read", text);
    if (err != aErrNone) return err;
    char line[kLineSize];
    size_t length = 0;

    // lines counts data lines since the last checksum line.
    unsigned int offset = 0, confirmed = 0, lines = 0;
    int retries = MAX_READ_RETRY;
    while (offset < count && err == aErrNone) {
        // Each data line gets its own deadline: a full line's time plus the short reply budget.
        err = _line(line, sizeof line, &length, _deadline(kReplyMS, sizeof line));
        if (err != aErrNone) break;
        // uudecode is limited to the bytes still wanted, so an over-long line cannot write past
        // data.
        offset += uudecode(data + offset, count - offset, line);
        ++lines;
        // A checksum line follows every LINES_PER_CHECKSUM data lines and also the last data line.
        if (lines < LINES_PER_CHECKSUM && offset < count) continue;

        unsigned long long checksum = 0;
        err = _numberLine(&checksum);
        if (err != aErrNone) break;
        // Compared only against this block's bytes, those received since the last confirmed point.
        if (checksum == sum(data + confirmed, offset - confirmed)) {
            // The echo of "OK\r\n": all of it after the last block, three characters before.
            err = Send(kOK, false);
            if (err == aErrNone && echo_) {
                const size_t echoLength = offset >= count ? 4 : 3;
                char echo[8];
                // The result of the echo read is not used; a missing echo does not fail the read.
                Response(echo, sizeof echo, &length, kOK, echoLength);
            }
            confirmed = offset;
            Log::log(DEBUG_NXPSerial, "valid receipt of %d of %d (%.0f%%) bytes\n", int(offset), int(count),
                     100.0 * offset / count);
        } else {
            // Retries are shared across the whole read; the MAX_READ_RETRY-th bad checksum ends it
            // with aErrTimeout.
            if (--retries < 1) {
                Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
                err = aErrTimeout;
                break;
            }
            // RESEND asks the chip to repeat the block, and offset rewinds so the repeated lines
            // overwrite the bad ones.
            err = Send(kResend, echo_);
            offset = confirmed;
        }
        // The line count restarts for the next block, after an OK or a RESEND alike.
        lines = 0;
    }
    return err;
}
