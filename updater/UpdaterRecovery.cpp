// Recovery through the chip's ROM boot loader: find the chip family by trying (serial ISP
// first, then the serial download protocol), read the fingerprint, ask the server which
// module and build it is, then write the firmware the family's way.
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aByteOrder.h"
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
#include "store/StoreNames.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"

using Vantorix::Quadrelle::Module;
using Vantorix::Quadrelle::SystemClass;

namespace {

const char kUSBPort[] = "USB"; // "-s USB": the i.MX ROM on USB HID
using StoreNames::kKeyLatestDownload;

constexpr uint32_t kFingerprintBaud = 115200; // the ISP attempt of a recovery
constexpr int kConnectRounds = 15;
constexpr int kRefreshUSBEvery = 3;
constexpr uint32_t kConnectPauseMS = 1000;
constexpr uint8_t kSystemIndex = 0;
constexpr unsigned kUniqueIdentifierWords = 4;

// All flash, prepared and erased before any data goes in.
constexpr unsigned kFirstSector = 0;
constexpr unsigned kLastSector = 29;
// RAM staged per write command. Every command is a turnaround on the line (the host waits for
// the chip's status), so the staging buffer is larger than one copy: 16 KB from WRITE_ADDRESS
// stay inside the 32 KB local RAM of every part with 512 KB of flash, clear of the ROM's own
// RAM (its first 512 bytes and its stack at the top).
constexpr uint32_t kPieceSize = 16384;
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
        const uint32_t address = aByteOrder_GetBE32(block.data);
        std::vector<uint8_t> code(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\n", number, code.size(),
                 int(address));
        if (loader.writeLoader(std::move(code), address) != SDPLoader::SDP_OK) return aErrConnection;
        ++number;
    }

    uint32_t start = IMX1050::DEFAULT_IMX_LOADER_IVT_ADDRESS;
    const std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::LOADER_START);
    if (!starts.empty() && starts.front().length >= 4) start = aByteOrder_GetBE32(starts.front().data);
    loader.startLoader(start);
    return aErrNone;
}

// The store's image for the serial number, when it is one that can start a live loader.
static bool _stored_live_loader_image(UpdaterStore& store, uint32_t serial, BirdFile& image) {
    UpdaterStoreItem item;
    if (!store.FindDevice(serial, &item)) return false;
    const std::string name = item.Settings().GetString(kKeyLatestDownload, "");
    if (name.empty()) {
        Log::log(DEBUG_APP, "No %s recorded for %08X.\n", kKeyLatestDownload, serial);
        return false;
    }
    try {
        BirdFile stored = item.ReadBirdFile(name.c_str());
        if (stored.FindBlocks(BirdFile::LOADER).empty()) {
            Log::log(DEBUG_APP, "%s holds no live loader.\n", name.c_str());
            return false;
        }
        image = std::move(stored);
        return true;
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        return false;
    }
}

// The image that carries the live loader: the given file for a given serial number, else the
// store's latest download for it, fetched from the server when the store has none it can use
// (a folder left by a failed download holds none). False when there is none (said here).
static bool _load_live_loader_image(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                                    uint32_t serial, const std::string& birdFile, BirdFile& image) {
    if (!birdFile.empty()) {
        if (serial == kRecoveryPlaceholderSerial) {
            display.message(kError,
                            "Add serial number or remove the bird filename to use a default recovery image.");
            return false;
        }
        try {
            image = BirdFile(birdFile.c_str());
            return true;
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_APP, "%s\n", e.what());
            display.message(kError, "No recovery image for %08X", serial);
            return false;
        }
    }
    if (_stored_live_loader_image(store, serial, image)) return true;
    {
        MutedMessages quiet(display);
        Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
        updater.Download_Firmware(serial, "", false, false);
    }
    if (_stored_live_loader_image(store, serial, image)) return true;
    display.message(kError, "No recovery image for %08X", serial);
    return false;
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

// What the chip holds when an LPC recovery stops early: said with every failure, so nobody
// has to guess whether the module still has its old firmware.
enum class ChipState { Untouched, EraseStarted, Erased, Written };

static void _chip_state_message(UpdaterDisplayInterface& display, ChipState state) {
    switch (state) {
    case ChipState::Untouched:
        display.message(kError, "The chip's flash was not changed; the chip stays in its boot loader");
        break;
    case ChipState::EraseStarted:
        display.message(kError, "The chip's flash may be partly erased; the chip stays in its boot loader. "
                                "Run the recovery again");
        break;
    case ChipState::Erased:
        display.message(kError, "The chip's flash is erased and holds no complete firmware; the chip stays in "
                                "its boot loader. Run the recovery again");
        break;
    case ChipState::Written:
        display.message(kError, "The firmware is in flash but the chip was not restarted: reset the module");
        break;
    }
}

static void _isp_failure(UpdaterDisplayInterface& display, aErr err, ChipState state) {
    display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]", int(err),
                    aError_GetErrorText(err));
    _chip_state_message(display, state);
}

// The flash content the image asks for, as whole pages: the chip copies RAM to flash only
// in whole pages on page boundaries, so a block that starts or ends inside a page shares
// that page with the erased value or with its neighbour. Every page is composed from all
// blocks first and programmed once, with the last block that touches it.
struct FlashPlan {
    static constexpr uint32_t kPage = 256;
    std::map<uint32_t, std::vector<uint8_t>> pages;   // page address -> its 256 bytes
    std::vector<std::vector<uint32_t>> blockPages;    // per written block, the pages it programs
    std::vector<uint32_t> blockLengths;               // per written block, its data bytes
    uint32_t total = 0;
};

// Every check of the image, before anything reaches the chip. False with the reason said.
static bool _plan_flash_lpc(UpdaterDisplayInterface& display, const std::vector<BirdBlock>& blocks,
                            FlashPlan& plan) {
    std::vector<int> owner(kFlashEnd, -1); // the block that holds each flash byte
    int number = 0;
    for (const BirdBlock& block : blocks) {
        if (block.length == kEndBlockLength) break;
        ++number;
        if (block.length < 4 || block.data == nullptr) {
            display.message(kError, "Firmware block %d is too short to hold its address", number);
            return false;
        }
        const uint32_t length = block.length - 4;
        if (uint64_t(block.address) + length > kFlashEnd) {
            display.message(kError, "Firmware image does not fit the chip's flash");
            return false;
        }
        for (uint32_t i = 0; i < length; ++i) {
            int& holder = owner[block.address + i];
            if (holder >= 0) {
                display.message(kError, "Firmware blocks %d and %d overlap at 0x%08X", holder + 1, number,
                                block.address + i);
                return false;
            }
            holder = number - 1;
        }
        plan.blockLengths.push_back(length);
        plan.total += length;
    }
    if (plan.total == 0) {
        display.message(kError, "The recovery image holds no firmware");
        return false;
    }

    std::map<uint32_t, size_t> lastBlock; // page -> the last block that touches it
    for (size_t b = 0; b < plan.blockLengths.size(); ++b) {
        const BirdBlock& block = blocks[b];
        const uint32_t length = plan.blockLengths[b];
        const uint8_t* data = block.data + 4;
        for (uint32_t i = 0; i < length; ++i) {
            const uint32_t at = block.address + i;
            std::vector<uint8_t>& page = plan.pages[at - at % FlashPlan::kPage];
            if (page.empty()) page.assign(FlashPlan::kPage, kErasedByte);
            page[at % FlashPlan::kPage] = data[i];
        }
        if (length > 0) {
            const uint32_t first = block.address - block.address % FlashPlan::kPage;
            for (uint32_t page = first; page < block.address + length; page += FlashPlan::kPage)
                lastBlock[page] = b;
        }
    }
    plan.blockPages.assign(plan.blockLengths.size(), {});
    for (const auto& entry : lastBlock)
        plan.blockPages[entry.second].push_back(entry.first);
    return true;
}

// Pages of one block into flash: runs of consecutive pages staged in RAM a piece at a time,
// each piece copied in the lengths the chip takes (4096, 1024, 512, 256), every page once.
static aErr _write_pages_lpc(UpdaterDisplayInterface& display, NXPSerialClass& isp, const FlashPlan& plan,
                             const std::vector<uint32_t>& pages) {
    constexpr uint32_t kPagesPerPiece = kPieceSize / FlashPlan::kPage;
    static const uint32_t kCopyPages[] = {16, 4, 2, 1};
    std::vector<uint8_t> staging;
    size_t at = 0;
    while (at < pages.size()) {
        // The piece: consecutive pages from here, at most a staging buffer full.
        size_t count = 1;
        while (at + count < pages.size() && count < kPagesPerPiece &&
               pages[at + count] == pages[at] + count * FlashPlan::kPage)
            ++count;
        const uint32_t flash = pages[at];
        staging.clear();
        for (size_t k = 0; k < count; ++k) {
            const std::vector<uint8_t>& page = plan.pages.at(pages[at + k]);
            staging.insert(staging.end(), page.begin(), page.end());
        }
        const uint32_t bytes = uint32_t(staging.size());
        Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n", int(bytes), flash);
        Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", int(bytes), NXPSerialClass::WRITE_ADDRESS);
        aErr err = isp.Write(NXPSerialClass::WRITE_ADDRESS, bytes, staging.data());
        if (err != aErrNone) {
            Log::log(DEBUG_Updater, "\t Write to RAM failed\n");
            return err;
        }
        uint32_t done = 0;
        while (done < bytes) {
            uint32_t copy = 0;
            for (uint32_t n : kCopyPages) {
                if (n * FlashPlan::kPage <= bytes - done) {
                    copy = n * FlashPlan::kPage;
                    break;
                }
            }
            const unsigned first = NXPSerialClass::SectorFromAddress(flash + done);
            const unsigned last = NXPSerialClass::SectorFromAddress(flash + done + copy - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", int(first), int(last));
            err = isp.Prepare(first, last);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "\t Prepare failed\n");
                return err;
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", int(copy),
                     NXPSerialClass::WRITE_ADDRESS + done, flash + done);
            err = isp.CopyToFlash(flash + done, NXPSerialClass::WRITE_ADDRESS + done, copy);
            if (err != aErrNone) {
                Log::log(DEBUG_Updater, "\t Transfer to flash failed\n");
                return err;
            }
            done += copy;
        }
        at += count;
        display.update_progress(double(at) / double(pages.size()), nullptr);
    }
    return aErrNone;
}

static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image, const std::string& port,
                                  uint32_t baud, const Fingerprint& fingerprint) {
    (void)fingerprint; // the image was decoded with it already
    // The ROM fixed its rate when it synchronised; the host must stay on that rate, so a
    // different "-o" cannot apply here (the chip would read every byte wrongly).
    if (baud != kFingerprintBaud)
        Log::log(DEBUG_Network, "Keeping %u baud of the handshake instead of %u\n", kFingerprintBaud, baud);
    const std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::FIRMWARE);
    FlashPlan plan;
    if (!_plan_flash_lpc(display, blocks, plan)) {
        _chip_state_message(display, ChipState::Untouched);
        return false;
    }
    NXPSerialClass isp;
    aErr err = isp.Connect(port.c_str(), kFingerprintBaud);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        _isp_failure(display, err, ChipState::Untouched);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    err = isp.Unlock();
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not unlock\n");
        _isp_failure(display, err, ChipState::Untouched);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    err = isp.Prepare(kFirstSector, kLastSector);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not prepare\n");
        _isp_failure(display, err, ChipState::Untouched);
        return false;
    }
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    err = isp.Erase(kFirstSector, kLastSector);
    if (err != aErrNone) {
        Log::log(DEBUG_Network, "Could not erase\n");
        // A refusal leaves the flash as it was; a missing answer may have cut an erase short.
        _isp_failure(display, err, err == aErrParam ? ChipState::Untouched : ChipState::EraseStarted);
        return false;
    }

    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    Log::log(DEBUG_Updater, "Transferring firmware to device from [%s]\n", image.Path().c_str());
    const int shown = int(plan.blockLengths.size());
    for (int b = 0; b < shown; ++b) {
        const uint32_t length = plan.blockLengths[size_t(b)];
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", b + 1, shown, int(length));
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n", int(length),
                 blocks[size_t(b)].address);
        err = _write_pages_lpc(display, isp, plan, plan.blockPages[size_t(b)]);
        display.display_progress(false);
        if (err != aErrNone) {
            _isp_failure(display, err, ChipState::Erased);
            return false;
        }
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", shown, int(plan.total));

    err = isp.SetEcho(true);
    if (err != aErrNone) {
        _isp_failure(display, err, ChipState::Written);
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
