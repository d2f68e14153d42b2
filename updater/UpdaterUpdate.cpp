// Writing new firmware into a running module: choose build -> load file -> patch serial ->
// connect -> validate -> send loader -> reconnect -> send firmware -> reboot -> record.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"
#include "aError.h"
#include "aTime.h"
#include "display/Log.h"
#include "display/TestSetting.h"
#include "birdfile/BirdFile.h"
#include "qlusb.h"
#include "server/UpdateServerRequest.h"
#include "store/StoreNames.h"
#include "store/UpdaterStore.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

using Vantorix::Quadrelle::Module;
using Vantorix::Quadrelle::SystemClass;

namespace {

using StoreNames::kKeyLastTransferDate;
using StoreNames::kKeyLastVerifiedDate;
using StoreNames::kKeyLatestDownload;
using StoreNames::kKeyLatestTransfer;
using StoreNames::kKeyLatestVerified;

constexpr uint8_t kEntityIndex = 0;
constexpr int kFirmwareAttempts = 5;
// Finding the module again after its loader started.
constexpr int kRefindTries = 15;
constexpr int kRefreshUSBEvery = 3;
constexpr uint32_t kRefindPauseMS = 1000;
// A USB module may answer LOAD before it drops off the bus to restart into its loader.
constexpr uint64_t kLoaderRestartGraceMS = 500;
constexpr uint32_t kLoaderRestartPollMS = 10;

// Reading the module back after its reboot: at most this long, one try per pause.
constexpr uint64_t kVerifyWaitMS = 15000;
constexpr uint32_t kVerifyPauseMS = 250;
// A TCP/IP search that finds nothing listens this long; no try starts that could not end in time.
constexpr uint64_t kSearchWindowMS = 2000;
// Tests shorten the wait (never lengthen it) through this variable, in milliseconds.
const char kVerifyWaitVariable[] = "UPDATER_TEST_VERIFY_WAIT_MS";

uint64_t sVerifyWaitMS() {
    return ShortenedByTestSetting(kVerifyWaitVariable, kVerifyWaitMS);
}

// Every TCP/IP search gets its replies on one port: two searches at once in this process
// would take each other's replies, so modules updated side by side search one at a time.
std::mutex& sSearchLock() {
    static std::mutex lock;
    return lock;
}

// Connects over USB, or over TCP/IP when USB has no module with that serial number.
aErr sConnectUSBOrTCP(Module& module, uint32_t serial) {
    std::lock_guard<std::mutex> hold(sSearchLock());
    aErr err = module.connect(linkTypeUSB, serial);
    if (err == aErrNotFound) err = module.connect(linkTypeTCPIP, serial);
    return err;
}

// Reaches a directly attached module on the link it was found on: a TCP/IP module first where
// it was (it keeps its address and port over a restart), then by a search.
aErr sConnectAgain(Module& device, const linkSpec& spec, uint32_t serial) {
    if (spec.type == linkTypeTCPIP && spec.serialNumber == serial && spec.ipPort != 0) {
        if (device.connectFromSpec(spec) == aErrNone && device.isConnected()) return aErrNone;
        device.disconnect();
    }
    std::lock_guard<std::mutex> hold(sSearchLock());
    return device.discoverAndConnect(spec.type == linkTypeTCPIP ? linkTypeTCPIP : linkTypeUSB, serial);
}

} // namespace

// ------------------------------------------------------------------------- the steps

// The build to write when the call named neither a build nor a file: the server's current
// build when its file is in the store, else the latest download, else the latest transfer.
// 0 when there is none (the message is printed here).
static uint32_t _choose_build(Updater& updater, UpdaterStoreItem& item, uint32_t serial, uint32_t build) {
    UpdaterDisplayInterface& display = updater.display();
    if (build == 0) {
        std::string buildText, firmware;
        const char* url = updater.serverURL().empty() ? nullptr : updater.serverURL().c_str();
        if (UpdateServerRequest::QueryBuild(serial, buildText, firmware, url)) {
            unsigned long value = 0;
            // Beyond any build number: treated like no answer rather than cut to 32 bits.
            if (!StoreNames::ParseBuildNumber(buildText, &value) || value > 0xFFFFFFFFul)
                Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
            else
                build = uint32_t(value);
        }
        if (build != 0) {
            try {
                item.ReadBirdFile(StoreNames::BirdFileName(build).c_str());
            } catch (const std::runtime_error&) {
                build = 0;
                display.message(kInfo,
                                "New firmware is available.  Updater will proceed if valid firmware is found locally.");
            }
        }
    }
    if (build == 0) {
        build = uint32_t(item.Settings().GetInt(kKeyLatestDownload, 0));
        if (build != 0) display.message(kInfo, "Updating with the Latest Download");
    }
    if (build == 0) {
        build = uint32_t(item.Settings().GetInt(kKeyLatestTransfer, 0));
        if (build != 0) display.message(kInfo, "Updating with the Latest Transfer");
    }
    if (build == 0) display.message(kError, "Could not find valid build for this device.");
    return build;
}

// A generic image gets this module's serial number. Debug lines only: the flow stops quietly.
static bool _patch_serial(BirdFile& file, uint32_t serial) {
    if (!file.HasSerialRecord()) return true;
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    if (!file.ReplaceSerialNumber(serial)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

// Reaches the module directly. The message is printed here.
static aErr _connect_direct(UpdaterDisplayInterface& display, Module& device, uint32_t serial,
                            const linkSpec* known) {
    aErr err = known != nullptr ? sConnectAgain(device, *known, serial) : sConnectUSBOrTCP(device, serial);
    if (err) display.message(kError, "Failed to connect to module [%08X]", serial);
    return err;
}

// Reaches the module through a routing module on its device network. The message is printed
// here; the routing module's own object ends with this call, the device keeps the link.
static aErr _connect_routed(Updater& updater, Module& device, uint32_t serial, uint8_t moduleAddress,
                            uint32_t routerSerial) {
    UpdaterDisplayInterface& display = updater.display();
    if (moduleAddress == 0) {
        std::vector<DeviceInfo> devices = updater.Discover_QLNetwork_Devices(routerSerial, linkTypeInvalid);
        if (devices.empty()) {
            display.message(kError, "Unable to find modules on Network");
            return aErrNotFound;
        }
        for (const DeviceInfo& info : devices)
            if (info.spec.serialNumber == serial) moduleAddress = uint8_t(info.networkAddress);
        if (moduleAddress == 0) {
            display.message(kError,
                            "Module address required for indirect firmware update, could not find serial number "
                            "[0x%08X] on network",
                            serial);
            return aErrNotFound;
        }
        device.setModuleAddress(moduleAddress);
    }

    Module router(0, uint8_t(0));
    aErr err = _disableEther(router, display);
    if (err) return err;
    err = sConnectUSBOrTCP(router, routerSerial);
    if (err) {
        display.message(kError, "Failed to connect to link module [%08X]", routerSerial);
        return err;
    }
    err = device.connectThroughLinkModule(&router);
    if (err) display.message(kError, "Failed to connect to module [%08X]", serial);
    return err;
}

bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& device, uint32_t serial) {
    if (file.BlockCount() == 0) return false;
    if (!file.HasSerialRecord() && !file.ValidateSerialNumber(serial)) return false;

    Log::log(DEBUG_Updater, "UpdateFirmware() Connecting to device\n");
    SystemClass system;
    system.init(&device, kEntityIndex);
    uint32_t deviceSerial = 0;
    aErr err = system.getSerialNumber(&deviceSerial);
    if (err || deviceSerial != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n", int(err));
        return false;
    }
    uint8_t model = 0;
    err = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    if (err || !file.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)", name, int(err));
        return false;
    }
    return true;
}

aErr _transfer_loader(UpdaterDisplayInterface& display, Module& device, BirdFile& file) {
    UpdaterEntity entity;
    entity.init(&device, kEntityIndex, true, false);
    aErr err = entity.LoaderInit();
    if (err) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", int(err), aError_GetErrorText(err));
        return err;
    }

    display.message(kInfo, "Transferring loader to device");
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::LOADER);
    display.display_progress(true);
    int number = 1;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", number, int(blocks.size()),
                        int(block.length));
        uint16_t chunk = 0;
        aErr prepared = entity.TransferPrepare(block.data, block.length, block.flags, chunk);
        if (prepared && prepared != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", int(prepared),
                     aError_GetErrorText(prepared));
            err = prepared;
            break;
        }
        err = entity.LoaderTransfer(block.data, block.length);
        if (err) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", number - 1, int(total));
    display.display_progress(false);

    if (err == aErrNone) {
        display.message(kInfo, "Starting Load on Device");
        err = entity.LoaderStart();
        if (err == aErrTimeout) {
            Log::log(DEBUG_Updater, "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
            err = aErrNone;
        } else if (err) {
            display.message(kError, "Error starting loader [%d, %s]", int(err), aError_GetErrorText(err));
        }
    }
    return err;
}

// Gives a directly attached USB module a moment to leave the bus after it answered LOAD, so that
// the firmware stage does not begin on a link that is about to go. A module whose loader keeps
// the link costs the grace once; one that drops ends the wait as soon as its link does.
static void _await_loader_restart(Module& device) {
    linkSpec spec{};
    if (device.getLinkSpecifier(&spec) != aErrNone || spec.type != linkTypeUSB) return;
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kLoaderRestartGraceMS;
    while (device.isConnected() && aTime_GetMonotonicMSTicks() < deadline) aTime_MSSleep(kLoaderRestartPollMS);
}

// The loader restarts the module: find it again on the link it was reached over. A USB module
// re-enumerates, so the USB layer is refreshed now and then.
static void _reconnect_device(Module& device, uint32_t serial) {
    if (device.isConnected()) return;
    linkSpec spec{};
    if (device.getLinkSpecifier(&spec) != aErrNone) spec.type = linkTypeUSB;
    device.disconnect();
    for (int attempt = 1; attempt <= kRefindTries; ++attempt) {
        if (spec.type != linkTypeTCPIP && attempt % kRefreshUSBEvery == 0) {
            Log::log(DEBUG_APP, "Failed enumeration after 3 tries, refreshing libusb context.\n");
            Quadrelle_libusb_exit();
        }
        sConnectAgain(device, spec, serial);
        if (device.isConnected()) return;
        aTime_MSSleep(kRefindPauseMS);
    }
}

aErr _transfer_firmware(UpdaterDisplayInterface& display, Module& device, BirdFile& file, bool indirect,
                        bool useUEIBytes) {
    UpdaterEntity entity;
    entity.init(&device, kEntityIndex, true, indirect);
    if (useUEIBytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();

    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.Path().c_str());
    const std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::FIRMWARE);
    aErr err = aErrNone;
    unsigned number = 1;
    uint32_t total = 0;
    for (const BirdBlock& block : blocks) {
        for (int attempt = 1; attempt <= kFirmwareAttempts; ++attempt) {
            display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", number, unsigned(blocks.size()),
                            int(block.length));
            if (attempt > 1) display.message(kInfo, "  Retry %d", attempt - 1);
            uint16_t chunk = 0;
            err = entity.TransferPrepare(block.data, block.length, block.flags, chunk);
            if (err) {
                Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", int(err), aError_GetErrorText(err));
                break;
            }
            err = entity.FirmwareTransfer(block.data, block.length, chunk, display);
            if (err == aErrNone) break;
            Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", int(err), aError_GetErrorText(err));
        }
        if (err) {
            Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
            break;
        }
        total += block.length;
        ++number;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", int(number - 1), int(total));
    if (err) return err;
    return entity.LoaderReboot(display);
}

// Saves what was written and when. A device without a folder gets one, so the record never
// lands in a stray file of the working directory.
static void _record_transfer(UpdaterStore& store, UpdaterStoreItem& item, bool haveItem, uint32_t serial,
                             const std::string& birdFile) {
    if (!haveItem) {
        try {
            item = store.AddDevice(serial);
        } catch (const std::runtime_error& e) {
            Log::log(DEBUG_Updater, "Update_Firmware: transfer not recorded: %s\n", e.what());
            return;
        }
    }
    item.Settings().Add(kKeyLatestTransfer, birdFile.c_str());
    item.Settings().Add(kKeyLastTransferDate, KeyValueStore::TimeStamp().c_str());
    item.Settings().Save(nullptr);
}

// Version, build and model of a connected module, as -D reads them. False when it did not answer.
static bool _read_running(Module& device, DeviceInfo& seen) {
    seen.buildNumber = _get_build_number(device);
    if (seen.buildNumber == 0 || _get_version(device, seen) != aErrNone) return false;
    SystemClass system;
    system.init(&device, kEntityIndex);
    uint8_t model = 0;
    if (system.getModel(&model) == aErrNone) seen.modelName = aDefs_GetModelName(model);
    return true;
}

// One try at finding the module again and reading what it runs, over the link it was
// updated on: directly, or through its routing module.
static bool _find_and_read(UpdaterDisplayInterface& display, uint32_t serial, uint8_t address, uint32_t routerSerial,
                           const linkSpec& spec, DeviceInfo& seen) {
    Module device(address, uint8_t(0));
    Module router(0, uint8_t(0));
    if (_disableEther(device, display)) return false;
    aErr err = aErrNone;
    if (routerSerial != 0) {
        err = _disableEther(router, display);
        if (err == aErrNone) err = sConnectUSBOrTCP(router, routerSerial);
        if (err == aErrNone) err = device.connectThroughLinkModule(&router);
    } else {
        err = sConnectAgain(device, spec, serial);
    }
    bool answered = false;
    if (err == aErrNone && device.isConnected()) {
        SystemClass system;
        system.init(&device, kEntityIndex);
        uint32_t found = 0;
        // Behind a router another module could sit at the address by now.
        answered = system.getSerialNumber(&found) == aErrNone && found == serial && _read_running(device, seen);
    }
    device.disconnect();
    router.disconnect();
    return answered;
}

// After the reboot: finds the module again within the bounded wait and compares what it runs
// with the file. A module that answers with other firmware may still be restarting, so it is
// asked again until the wait is over. Fills the report; says the one line of the outcome.
static bool _verify_update(UpdaterDisplayInterface& display, UpdateReport& report, uint8_t address,
                           uint32_t routerSerial, const linkSpec& spec) {
    const linkType type = spec.type == linkTypeTCPIP ? linkTypeTCPIP : linkTypeUSB;
    const uint64_t waitMS = sVerifyWaitMS();
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + waitMS;
    // The longest a try may take: a search's window at first, then the longest try seen.
    uint64_t tryCost = routerSerial == 0 && type == linkTypeTCPIP ? kSearchWindowMS : 0;
    bool answered = false;
    DeviceInfo seen;
    for (int attempt = 1;; ++attempt) {
        if (routerSerial == 0 && type == linkTypeUSB && attempt % kRefreshUSBEvery == 0) Quadrelle_libusb_exit();
        DeviceInfo now;
        const uint64_t began = aTime_GetMonotonicMSTicks();
        const bool read = _find_and_read(display, report.serial, address, routerSerial, spec, now);
        const uint64_t took = aTime_GetMonotonicMSTicks() - began;
        if (took > tryCost) tryCost = took;
        if (read) {
            answered = true;
            seen = now;
            if (VersionText(seen) == report.toVersion && seen.buildNumber == report.toBuild) break;
        }
        if (aTime_GetMonotonicMSTicks() + kVerifyPauseMS + tryCost > deadline) break;
        aTime_MSSleep(kVerifyPauseMS);
    }
    char line[256];
    if (!answered) {
        report.result = "no_return";
        snprintf(line, sizeof line, "Verification failed: module %08X did not come back within %.1f s", report.serial,
                 double(waitMS) / 1000.0);
        report.error = line;
        display.message(kError, "%s", line);
        return false;
    }
    report.runsVersion = VersionText(seen);
    report.runsBuild = seen.buildNumber;
    if (report.runsVersion == report.toVersion && report.runsBuild == report.toBuild) {
        report.result = "verified";
        display.message(kInfo, "Verified: module %08X runs %s (build %u)", report.serial, report.runsVersion.c_str(),
                        report.runsBuild);
        return true;
    }
    report.result = "wrong_firmware";
    snprintf(line, sizeof line, "Verification failed: module %08X runs %s (build %u), not %s (build %u)",
             report.serial, report.runsVersion.c_str(), report.runsBuild, report.toVersion.c_str(), report.toBuild);
    report.error = line;
    display.message(kError, "%s", line);
    return false;
}

// What the module was last seen running after an update of this program, and when.
static void _record_verified(UpdaterStoreItem& item, uint32_t build) {
    if (!item.IsValid()) return;
    item.Settings().Add(kKeyLatestVerified, StoreNames::BirdFileName(build).c_str());
    item.Settings().Add(kKeyLastVerifiedDate, KeyValueStore::TimeStamp().c_str());
    item.Settings().Save(nullptr);
}

// ------------------------------------------------------------------------- the flow

BirdFile Updater::load_bird(const char* label, const std::string& birdFile, uint32_t serial, uint32_t build,
                            bool downloadIfMissing) {
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storePath_, "load_bird");
    if (!store) return BirdFile();
    if (!birdFile.empty()) {
        display_.message(kInfo, "%s from Birdfile: %s", label, birdFile.c_str());
        return BirdFile(birdFile.c_str());
    }
    UpdaterStoreItem item = store->AddDevice(serial);
    display_.message(kInfo, "%s firmware with build: %u", label, build);
    const std::string name = StoreNames::BirdFileName(build);
    try {
        return item.ReadBirdFile(name.c_str());
    } catch (const std::runtime_error&) {
        if (!downloadIfMissing) throw std::runtime_error("Error reading birdfile");
    }
    display_.message(kInfo, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    return item.ReadBirdFile(name.c_str());
}

bool Updater::Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                              uint32_t routerSerial, bool override) {
    report_ = UpdateReport();
    report_.serial = serial;
    if (serial == 0) {
        display_.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storePath_, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem item;
    const bool haveItem = store->FindDevice(serial, &item);
    const uint64_t start = aTime_GetMonotonicMSTicks();

    if (birdFile.empty()) {
        build = _choose_build(*this, item, serial, build);
        if (build == 0) return false;
    }

    BirdFile file;
    try {
        file = load_bird("Updating", birdFile, serial, build, false);
    } catch (const std::runtime_error&) {
        display_.message(kError, "Failed to load bird file");
        return false;
    }
    // Even with -OVERRIDE a file without firmware bytes must not start the loader: the module
    // would be left without a runnable image. Nor may a generic image whose serial number
    // cannot be written: the module would run with a number that is not its own.
    if (const char* why = file.Unsendable()) {
        display_.message(kError, "Failed to load bird file: %s", why);
        return false;
    }

    if (!_patch_serial(file, serial)) return false;
    report_.toVersion = file.GetVersion();
    report_.toBuild = file.GetBuild();

    Module device(moduleAddress, uint8_t(0));
    aErr err = _disableEther(device, display_);
    if (err == aErrNone) {
        err = routerSerial != 0 ? _connect_routed(*this, device, serial, moduleAddress, routerSerial)
                                : _connect_direct(display_, device, serial,
                                                  link_.type == linkTypeTCPIP && link_.serialNumber == serial
                                                      ? &link_ : nullptr);
    }

    if (err == aErrNone) {
        DeviceInfo before;
        if (_read_running(device, before)) {
            report_.fromVersion = VersionText(before);
            report_.fromBuild = before.buildNumber;
            report_.model = before.modelName;
        }
    }
    if (err == aErrNone && !override && !_validate_birdfile(display_, file, device, serial)) {
        display_.message(kError, "Birdfile failed validation");
        return false;
    }
    if (err == aErrNone) err = _transfer_loader(display_, device, file);
    if (err == aErrNone && routerSerial == 0) _await_loader_restart(device);
    if (err == aErrNone) _reconnect_device(device, serial);
    if (err == aErrNone) err = _transfer_firmware(display_, device, file, routerSerial != 0, ueiBytesLoad_);
    if (err) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", int(err));
        // Said by the callers that report per module; the single update keeps its quiet ending.
        report_.error = std::string("Firmware transfer failed: ") + aError_GetErrorText(err);
        return false;
    }
    const uint8_t address = device.getModuleAddress();
    linkSpec spec{};
    if (device.getLinkSpecifier(&spec) != aErrNone) spec.type = linkTypeUSB;
    device.disconnect();

    if (birdFile.empty()) birdFile = StoreNames::BirdFileName(build);
    _record_transfer(*store, item, haveItem, serial, birdFile);
    Log::log(DEBUG_Updater, "Updating device firmware: \n");
    display_.message(kInfo, "Update time: %.4f sec", double(aTime_GetMonotonicMSTicks() - start) / 1000.0);
    report_.result = "updated";
    bool ok = true;
    if (verify_) {
        ok = _verify_update(display_, report_, address, routerSerial, spec);
        if (ok) _record_verified(item, report_.toBuild);
    }
    report_.seconds = double(aTime_GetMonotonicMSTicks() - start) / 1000.0;
    return ok;
}
