#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The i.MX RT1050's ROM boot loader and the constants recovery needs of the chip.
namespace IMX1050 {
constexpr uint32_t OCOTP_BASE_ADDRESS = 0x401F4000; // fuse controller registers
constexpr uint32_t CFG0_OFFSET = 0x410;             // first unique-ID fuse word
constexpr uint32_t CFG1_OFFSET = 0x420;             // second unique-ID fuse word
constexpr uint16_t VID = 0x1FC9;                    // ROM loader on USB HID
constexpr uint16_t PID = 0x0130;
constexpr uint32_t DEFAULT_IMX_LOADER_IVT_ADDRESS = 0x20000400; // when the BIRD file names no start
} // namespace IMX1050

// The wire a serial download protocol exchange runs over. Frames come from SDPLoader with the
// HID report ID in byte 0; a transport that has no reports leaves that byte out.
class SDPLoader_Interface {
  public:
    virtual ~SDPLoader_Interface() = default;
    // Opens the transport.
    virtual bool init() = 0;
    // Sends one frame; the transport's count of bytes written, negative on error.
    virtual long writeData(const std::vector<uint8_t>& frame) = 0;
    // Appends what the device sends within timeoutMs (0: only what is already there); the
    // number of bytes appended.
    virtual long readData(std::vector<uint8_t>& reply, unsigned int timeoutMs) = 0;
    // ORs the 32-bit reply value at `offset` into value; false when the reply holds none.
    virtual bool getDataFromBuffer(const std::vector<uint8_t>& reply, unsigned int offset,
                                   unsigned int& value) = 0;
};

// Host side of the serial download protocol as far as recovery needs it: check that the ROM
// answers, write the live loader into RAM, jump into it, read the unique-ID fuses.
class SDPLoader {
  public:
    // Result codes of init, writeLoader and getFingerprint.
    enum : uint8_t {
        SDP_OK = 0,
        SDP_NO_TRANSPORT = 1,
        SDP_NO_ACK = 2,
        SDP_EARLY_REPLY = 3,
        SDP_NOT_COMPLETE = 4,
        SDP_OPEN_FAILED = 6,
        SDP_NO_VALUE = 7,
    };

    // Command types: both bytes of the field carry the same value.
    static constexpr uint16_t CMD_READ_REGISTER = 0x0101;
    static constexpr uint16_t CMD_WRITE_FILE = 0x0404;
    static constexpr uint16_t CMD_ERROR_STATUS = 0x0505;
    static constexpr uint16_t CMD_JUMP_ADDRESS = 0x0B0B;

    static constexpr uint8_t REPORT_COMMAND = 1;
    static constexpr uint8_t REPORT_DATA = 2;
    static constexpr uint8_t REPORT_SECURITY = 3;
    static constexpr uint8_t REPORT_STATUS = 4;
    static constexpr uint8_t FORMAT_32BIT = 0x20;
    static constexpr size_t COMMAND_FRAME_SIZE = 17; // report ID + 16 command bytes
    static constexpr size_t DATA_CHUNK = 1024;       // image bytes per data frame

    static constexpr uint32_t WRITE_COMPLETE = 0x88888888; // the image arrived whole
    static constexpr uint32_t STATUS_ACK = 0xF0F0F0F0;     // status word of a healthy ROM

    SDPLoader() = default;
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership; false (and nothing changes) for null or when a transport is already set.
    bool setLoader(SDPLoader_Interface* loader);
    uint8_t init();
    uint8_t writeLoader(std::vector<uint8_t> image, unsigned int address);
    void startLoader(unsigned int address);
    uint8_t getFingerprint(uint64_t& fingerprint);

    bool _isConnectionAlive();
    static void _printBuffer(const std::vector<uint8_t>& buffer);

    // Frame builders: each frame is COMMAND_FRAME_SIZE bytes, report ID first.
    static void _createStatusPacket(std::vector<uint8_t>& frame);
    static void _createWriteFilePacket(std::vector<uint8_t>& frame, uint32_t address, uint32_t length);
    static void _createJumpPacket(std::vector<uint8_t>& frame, uint32_t address);
    static void _create4ByteReadRegisterPacket(std::vector<uint8_t>& frame, uint32_t address);
    static void _fillCommand(std::vector<uint8_t>& frame);

  private:
    static void _createCommand(std::vector<uint8_t>& frame, uint16_t type, uint32_t address, uint8_t format,
                               uint32_t count);
    // Reads with the reply window and extracts the value; false when none came.
    bool _readValue(unsigned int windowMs, unsigned int& value);
    bool _readRegister(uint32_t address, unsigned int& value);

    SDPLoader_Interface* loader_ = nullptr;
};
