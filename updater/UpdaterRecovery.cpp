// Recovery through the chip's ROM boot loader: find the chip family by trying (serial ISP
// first, then the serial download protocol), read the fingerprint, ask the server which
// module and build it is, then write the firmware the family's way.
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aError.h"
#include "aTime.h"
#include "display/Log.h"
#include "birdfile/BirdFile.h"
#include "qlusb.h"
#include "recovery/HID_SDPLoader.h"
#include "recovery/NXPSerialClass.h"
#include "recovery/SDPLoader.h"
#include "recovery/Serial_SDPLoader.h"
#include "server/UpdateServerRequest.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

using Vantorix::Quadrelle::Module;
using Vantorix::Quadrelle::SystemClass;

namespace {

const UpdaterDisplayInterface::Level kInfo = UpdaterDisplayInterface::Info;
const UpdaterDisplayInterface::Level kError = UpdaterDisplayInterface::Error;

const char kUSBPort[] = "USB"; // "-s USB": the i.MX ROM on USB HID
const char kKeyLatestDownload[] = "LATEST_DOWNLOAD";

constexpr uint32_t kFingerprintBaud = 115200; // the ISP attempt of a recovery
constexpr int kConnectRounds = 15;
constexpr int kRefreshUSBEvery = 3;
constexpr uint32_t kConnectPauseMS = 1000;
constexpr uint8_t kSystemIndex = 0;
constexpr unsigned kUniqueIdentifierWords = 4;

// All flash, prepared and erased before any data goes in.
constexpr unsigned kFirstSector = 0;
constexpr unsigned kLastSector = 29;
constexpr uint32_t kPieceSize = 4096;
constexpr uint32_t kEndBlockLength = 8; // an address and one word: the end of the firmware
constexpr uint8_t kErasedByte = 0xFF;
constexpr uint64_t kFlashEnd = 0x80000;

// Silences the display's messages for as long as it lives, whatever way the scope ends.
class MutedMessages {
  public:
    explicit MutedMessages(UpdaterDisplayInterface& display) : display_(display), was_(display.muted()) {
        display_.mute_messages(true);
    }
    ~MutedMessages() { display_.mute_messages(was_); }

  private:
    UpdaterDisplayInterface& display_;
    bool was_;
};

uint32_t sBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

} // namespace

// ------------------------------------------------------------------------- fingerprint

static bool _get_fingerprint_lpc(const std::string& port, uint32_t baud, Fingerprint& fingerprint) {
    // The LPC ROM listens on a UART only.
    if (port == kUSBPort) return false;
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not open serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    err = isp.Sync();
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n", int(err));
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::memcpy(fingerprint.words, isp.deviceSerialNumber(), sizeof fingerprint.words);
    return true;
}

// Writes the image's LOADER blocks through the ROM and starts the live loader.
static aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image,
                                      const std::string& port) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDPLoader loader;
    if (port == kUSBPort)
        loader.setLoader(new HID_SDPLoader(IMX1050::VID, IMX1050::PID));
    else
        loader.setLoader(new Serial_SDPLoader(port.c_str()));
    if (loader.init() != SDPLoader::SDP_OK) {
        if (port == kUSBPort)
            display.message(kError, "No i.MX ROM loader found on USB (%04X:%04X)", IMX1050::VID,
                            IMX1050::PID);
        else
            display.message(kError, "Could not open serial port %s", port.c_str());
        return aErrNotReady;
    }

    // Jumping without a loader in RAM would start whatever the RAM holds.
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::LOADER);
    if (blocks.empty()) {
        display.message(kError, "The recovery image holds no live loader");
        return aErrNotFound;
    }
    int number = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length < 4) {
            Log::log(DEBUG_Updater, "Skipping loader block %d: no load address\n", number++);
            continue;
        }
        const uint32_t address = sBE32(block.data);
        std::vector<uint8_t> code(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\n", number, code.size(),
                 int(address));
        if (loader.writeLoader(std::move(code), address) != SDPLoader::SDP_OK) return aErrConnection;
        ++number;
    }

    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::LOADER_START);
    if (!starts.empty() && starts.front().length >= 4) start = sBE32(starts.front().data);
    loader.startLoader(start);
    return aErrNone;
}

// The image that carries the live loader: the given file for a given serial number, else the
// store's latest download for it, fetched from the server when the store has none. False
// when there is none (said here).
static bool _load_live_loader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                                    uint32_t serial, const std::string& birdFile, BirdFile& image) {
    UpdaterStoreItem item;
    bool haveFolder = store.FindDevice(serial, &item);
    std::string name;
    if (!birdFile.empty()) {
        if (serial == kRecoveryPlaceholderSerial) {
            display.message(kError,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
    } else if (!haveFolder) {
        MutedMessages quiet(display);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        uint32_t build = updater.Download_Firmware(serial, "", false, false);
        if (build != 0) {
            name = std::to_string(build) + ".bird";
            haveFolder = store.FindDevice(serial, &item);
        }
    } else {
        name = item.Settings().GetString(kKeyLatestDownload, "");
    }

    try {
        if (!birdFile.empty()) {
            image = BirdFile(birdFile.c_str());
        } else {
            if (!haveFolder || name.empty()) throw std::runtime_error("no recovery image in the store");
            image = item.ReadBirdFile(name.c_str());
        }
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        display.message(kError, "No recovery image for %08X", serial);
        return false;
    }
    return true;
}

static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater, const std::string& port,
                                 uint32_t serial, const std::string& birdFile, Fingerprint& fingerprint,
                                 bool reset) {
    std::unique_ptr<UpdaterStore> store =
        Updater::_createUpdaterStore(display, updater.storePath(), "_get_fingerprint_imx");
    if (!store) return false;
    if (serial == 0) serial = kRecoveryPlaceholderSerial;

    BirdFile image;
    if (!_load_live_loader_image(display, updater, *store, serial, birdFile, image)) return false;
    if (_transfer_recovery_loader(display, image, port) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, uint8_t(0));
    if (_disableEther(module, display) != aErrNone) return false;
    for (int round = 1; round <= kConnectRounds; ++round) {
        if (round % kRefreshUSBEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Quadrelle_libusb_exit();
        }
        module.discoverAndConnect(linkTypeUSB, serial);
        if (module.isConnected()) break;
        aTime_MSSleep(kConnectPauseMS);
    }
    if (!module.isConnected()) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        return false;
    }

    SystemClass system;
    system.init(&module, kSystemIndex);
    Fingerprint read;
    for (unsigned k = 0; k < kUniqueIdentifierWords; ++k) {
        uint32_t word = 0;
        if (system.getUEI32(Vantorix::Quadrelle::systemUniqueIdentifier, uint8_t(k), &word) != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", int(k));
            return false;
        }
        read.words[kUniqueIdentifierWords - 1 - k] = word;
    }
    fingerprint = read;
    if (reset) system.reset();
    return true;
}

bool Updater::Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                              const std::string& birdFile, uint32_t baud, bool reset) {
    if (_get_fingerprint_lpc(port, baud, fingerprint)) {
        recoveryChipKind_ = RecoveryChipISP;
        return true;
    }
    recoveryChipKind_ = RecoveryChipSDP;
    return _get_fingerprint_imx(display_, *this, port, serial, birdFile, fingerprint, reset);
}

// ------------------------------------------------------------------------- firmware

static bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image, uint32_t serial,
                                  bool useUEIBytes) {
    Module module(0, uint8_t(0));
    aErr err = _disableEther(module, display);
    if (err == aErrNone) {
        for (int round = 1; round <= kConnectRounds; ++round) {
            // The live loader may present itself under the placeholder or the module's number.
            module.discoverAndConnect(linkTypeUSB, kRecoveryPlaceholderSerial);
            if (module.isConnected()) break;
            module.discoverAndConnect(linkTypeUSB, serial);
            if (module.isConnected()) break;
            aTime_MSSleep(kConnectPauseMS);
        }
        if (!module.isConnected()) {
            display.message(kError, "Could not connect to device");
            return false;
        }
        err = _transfer_firmware(display, module, image, false, useUEIBytes);
    }
    if (err != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}

static void _isp_failure(UpdaterDisplayInterface& display, aErr err) {
    display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                    aError_GetErrorText(err));
}

// One block of the image into flash, in pieces staged in RAM. A piece shorter than the copy
// length is padded with the erased value: the copy always moves whole copy lengths, and the
// staging buffer must not carry the previous piece's bytes into flash.
static aErr _write_block_lpc(UpdaterDisplayInterface& display, NXPSerialClass& isp, uint32_t flash,
                             const uint8_t* data, uint32_t length) {
    uint32_t offset = 0;
    std::vector<uint8_t> staging;
    while (offset < length) {
        const uint32_t piece = length - offset < kPieceSize ? length - offset : kPieceSize;
        const uint32_t copy = NXPSerialClass::CopyLength(piece);
        staging.assign(data + offset, data + offset + piece);
        staging.resize(copy, kErasedByte);
        Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(piece), flash);
        Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(copy),
                 NXPSerialClass::WRITE_ADDRESS);
        aErr err = isp.Write(NXPSerialClass::WRITE_ADDRESS, copy, staging.data());
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            return err;
        }
        const unsigned first = NXPSerialClass::SectorFromAddress(flash);
        const unsigned last = NXPSerialClass::SectorFromAddress(flash + copy - 1);
        Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
        err = isp.Prepare(first, last);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "\t Prepare failed\n");
            return err;
        }
        Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy),
                 NXPSerialClass::WRITE_ADDRESS, flash);
        err = isp.CopyToFlash(flash, NXPSerialClass::WRITE_ADDRESS, copy);
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
            return err;
        }
        flash += piece;
        offset += piece;
        display.update_progress(double(offset) / double(length), nullptr);
    }
    return aErrNone;
}

// Whether every block that will be written can be: on a 256-byte boundary, and with its
// pieces (the last one padded to its copy length) inside the flash. Checked before the erase,
// so a wrong image does not cost the chip its flash for nothing.
static bool _fits_flash_lpc(const std::vector<BirdBlock>& blocks) {
    for (const BirdBlock& block : blocks) {
        if (block.length == kEndBlockLength) break;
        const uint32_t length = block.length - 4;
        if (length == 0) continue;
        if (block.address % 256 != 0) return false;
        const uint32_t lastPiece = (length - 1) / kPieceSize * kPieceSize;
        const uint64_t end =
            uint64_t(block.address) + lastPiece + NXPSerialClass::CopyLength(length - lastPiece);
        if (end > kFlashEnd) return false;
    }
    return true;
}

static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                                  uint32_t baud, const Fingerprint& fingerprint) {
    (void)fingerprint; // the image was decoded with it already
    // The ROM fixed its rate when it synchronised; the host must stay on that rate, so a
    // different "-o" cannot apply here (the chip would read every byte wrongly).
    if (baud != kFingerprintBaud)
        Log::log(DEBUG_Network, "Keeping %u baud of the handshake instead of %u\n", kFingerprintBaud, baud);
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::FIRMWARE);
    if (!_fits_flash_lpc(blocks)) {
        display.message(kError, "Firmware image does not fit the chip's flash");
        return false;
    }
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), kFingerprintBaud);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        _isp_failure(display, err);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    err = isp.Unlock();
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        _isp_failure(display, err);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    err = isp.Prepare(kFirstSector, kLastSector);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        _isp_failure(display, err);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    err = isp.Erase(kFirstSector, kLastSector);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        _isp_failure(display, err);
        return false;
    }

    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());
    // The blocks that will be written: those in front of the end block (all, when there is none).
    int shown = 0;
    while (shown < int(blocks.size()) && blocks[size_t(shown)].length != kEndBlockLength)
        ++shown;
    int number = 1;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length == kEndBlockLength) break;
        const uint32_t length = block.length - 4;
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", number, shown, int(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(length),
                 block.address);
        err = _write_block_lpc(display, isp, block.address, block.data + 4, length);
        display.display_progress(false);
        if (err != aErrNone) {
            _isp_failure(display, err);
            return false;
        }
        total += length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", shown, int(total));

    err = isp.SetEcho(true);
    if (err != aErrNone) {
        _isp_failure(display, err);
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    isp.ExecuteFrom(0);
    return true;
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                               const std::string& birdFile, bool override) {
    (void) override; // recovery takes only the image made for this chip; nothing to override
    if (port.empty()) {
        // Without a port the probes below would only fail with less telling messages.
        display_.message(kError, "Must specify the serial port used for connecting");
        return false;
    }
    const uint64_t start = aTime_GetMonotonicMSTicks();

    Fingerprint fingerprint;
    if (!Get_Fingerprint(fingerprint, port, serial, birdFile, kFingerprintBaud, false)) {
        display_.message(kError, "Could not get Device Identifier");
        return false;
    }

    if (birdFile.empty()) {
        unsigned int serverSerial = 0, serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, &serverSerial, &serverBuild, _url()) ||
            serverSerial == 0 || (build == 0 && serverBuild == 0)) {
            display_.message(kError, "Failed to retrieve recovery information from Vantorix server");
            return false;
        }
        serial = serverSerial;
        if (build == 0) build = serverBuild;
    } else {
        build = 0;
    }

    BirdFile image;
    try {
        image = load_bird("Recovering", birdFile, serial, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Recover_Firmware: %s\n", e.what());
    }
    // A file without firmware would end in a "successful" recovery that wrote nothing.
    if (image.FindBlocks(BirdFile::FIRMWARE).empty()) {
        display_.message(kError, "Failed to load bird file");
        return false;
    }
    if (image.HasSerialRecord()) {
        display_.message(kError, "Updater does not support offline recovery");
        return false;
    }

    bool ok = false;
    switch (recoveryChipKind_) {
    case RecoveryChipSDP:
        ok = _recover_firmware_imx(display_, image, serial, ueiBytesLoad_);
        break;
    case RecoveryChipISP:
        image.DecodeFirmwareBlocks(fingerprint.words);
        ok = _recover_firmware_lpc(display_, image, port, baud, fingerprint);
        break;
    default:
        display_.message(kError, "Unknown device");
        break;
    }
    display_.message(kInfo, "Update time: %.4f sec", double(aTime_GetMonotonicMSTicks() - start) / 1000.0);
    return ok;
}
