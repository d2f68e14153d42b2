#pragma once

#include <cstdint>

#include "Entity.h"
#include "Module.h"
#include "aError.h"
#include "display/UpdaterDisplayInterface.h"

// Host side of a module's upgrade entity: loads the boot loader into a running module, starts
// it, then streams the firmware to the loader unit by unit and reboots the module. One object
// serves one stage (loader or firmware) of an update.
class UpdaterEntity : public Vantorix::Quadrelle::EntityClass {
  public:
    static constexpr uint8_t cmdUPGRADE = 95;
    enum : uint8_t {
        val_UPGRADE_INIT = 0,
        val_UPGRADE_DATA = 1,
        val_UPGRADE_LOAD = 2,
        val_UPGRADE_PREPARE = 3,
        val_UPGRADE_SUM = 4,
        val_UPGRADE_WRITE = 5,
        val_UPGRADE_REBOOT = 6,
        val_UPGRADE_STATUS = 7,
        val_UPGRADE_DATA_UEI = 10,
    };
    // Data bytes that fit one DATA packet after the command and sub-command bytes.
    static constexpr uint32_t kDataChunk = 26;
    // A loader that keeps refusing the same chunk is given up on after this many resends.
    static constexpr unsigned kMaxWrongCountResends = 8;
    // Rebooting waits at most this long for a direct link to drop: a TCP/IP link never
    // reports a drop, its socket reconnects by itself.
    static constexpr uint32_t kRebootWaitMS = 5000;

    UpdaterEntity() = default;
    virtual ~UpdaterEntity() = default;

    void init(Vantorix::Quadrelle::Module* module, uint8_t index, bool validateTransfers, bool throughRouter);

    aErr LoaderInit();
    // data: 4-byte big-endian load address, then the block's bytes; length counts both.
    aErr TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize);
    aErr LoaderTransfer(const uint8_t* data, uint32_t length);
    aErr LoaderStart();
    aErr CheckUEIDataSupport();
    aErr CheckPooledPacketsSupport();
    aErr FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize, UpdaterDisplayInterface& display);
    aErr FirmwareWrite(uint32_t count);
    aErr LoaderReboot(UpdaterDisplayInterface& display);

    bool usesUEIData() const { return useUEIData; }
    bool validatesTransfers() const { return validateTransfers; }
    bool isThroughRouter() const { return throughRouter; }

  protected:
    aErr _reconnect(uint32_t delayMS);
    aErr _block_transfer(const uint8_t* bytes, uint32_t count, uint32_t& counter);
    aErr _block_transfer_uei_helper(const uint8_t* bytes, uint32_t count, uint32_t& counter, uint32_t& sum);

  private:
    aErr send(uint8_t length, const uint8_t* payload);
    // Awaits the first reply that starts [cmdUPGRADE, sub]; reply holds a full payload.
    aErr await(uint8_t sub, uint8_t* reply, uint8_t* length);

    Vantorix::Quadrelle::Module* module_ = nullptr;
    bool validateTransfers = true;
    bool throughRouter = false;
    bool useUEIData = false;
};
