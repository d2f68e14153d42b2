#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aLinkSpecifier.h"
#include "display/UpdaterDisplayInterface.h"

class BirdFile;
class UpdaterStore;
namespace Vantorix {
namespace Quadrelle {
class Module;
}
}  // namespace Vantorix

// One discovered module.
struct DeviceInfo {
    linkSpec spec{};              // how to reach it; type, serial, addresses, model, transport
    uint16_t networkAddress = 0;  // module address on the device network (routed discovery only)
    uint32_t buildNumber = 0;     // 0 when reading it failed
    uint8_t major = 0;
    uint8_t minor = 0;
    uint32_t patch = 0;
    std::string modelName;
    std::string deviceName;  // empty when not read
    uint32_t errorCode = 0;  // aErr: the first error met while reading the device
};

// "MAJOR.MINOR.PATCH", as listings show it and as a bird file's version reads.
inline std::string VersionText(const DeviceInfo& info) {
    return std::to_string(info.major) + "." + std::to_string(info.minor) + "." + std::to_string(info.patch);
}

// A chip's identity in recovery: four 32-bit words, word 0 first.
struct Fingerprint {
    uint32_t words[4] = {0, 0, 0, 0};
};

// What one firmware update did, for the fleet summary and the JSON document. Versions are
// "MAJOR.MINOR.PATCH" text, empty when not known.
struct UpdateReport {
    uint32_t serial = 0;
    std::string model;             // model name, when read
    std::string fromVersion;       // what the module ran before, read after connecting
    uint32_t fromBuild = 0;
    std::string toVersion;         // what the file holds
    uint32_t toBuild = 0;
    std::string runsVersion;       // what the module runs after the reboot, when read back
    uint32_t runsBuild = 0;
    // "verified", "updated" (written, not verified), "up_to_date" (left alone), "wrong_firmware"
    // (came back running other firmware), "no_return" (did not come back), "failed" (any other
    // failure before or during the transfer).
    std::string result = "failed";
    std::string error;             // the error line that says why; empty on success
    double seconds = 0;
};

// Build number text -> version text ("2.11.5").
typedef std::map<std::string, std::string> BuildList;

// Discovery helpers the flows share (updater/UpdaterDiscovery.cpp). _disableEther gives a module,
// before it connects, a configuration that reaches USB directly and never falls back.
aErr _disableEther(Vantorix::Quadrelle::Module& module, UpdaterDisplayInterface& display);
uint32_t _get_build_number(Vantorix::Quadrelle::Module& module);  // 0 when it cannot be read
aErr _get_version(Vantorix::Quadrelle::Module& module, DeviceInfo& info);
aErr _get_device_name(Vantorix::Quadrelle::Module& module, DeviceInfo& info);
linkType _discover_link_type(uint32_t serial);  // 0 when the serial number is on no link

// The steps of a firmware update that the recovery flow shares (updater/UpdaterUpdate.cpp).
bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Vantorix::Quadrelle::Module& device,
                        uint32_t serial);
aErr _transfer_loader(UpdaterDisplayInterface& display, Vantorix::Quadrelle::Module& device, BirdFile& file);
aErr _transfer_firmware(UpdaterDisplayInterface& display, Vantorix::Quadrelle::Module& device, BirdFile& file,
                        bool indirect, bool useUEIBytes);

// The serial number that stands for "not given" in recovery; the store and the server keep
// the default recovery image under it.
const uint32_t kRecoveryPlaceholderSerial = 0xBFEEFAEB;

// The operations the command line dispatches to. main runs the commands against this
// interface, so the dispatch can be tested with a recording stand-in for the Updater.
class UpdaterOperations {
public:
    virtual ~UpdaterOperations() = default;

    virtual void Set_UEIBytes_Load(bool enable) = 0;
    virtual std::vector<DeviceInfo> Discover_Devices(linkType type) = 0;
    virtual std::vector<DeviceInfo> Discover_QLNetwork_Devices(uint32_t routerSerial, linkType type) = 0;
    virtual uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCal) = 0;
    virtual bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                                 uint32_t routerSerial, bool override) = 0;
    virtual BuildList Get_BuildList(uint32_t serial) = 0;
    virtual BuildList Get_BuildListLocal(uint32_t serial) = 0;
    virtual std::string Get_JWT(uint32_t serial) = 0;
    virtual bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                                 const std::string& birdFile, uint32_t baud, bool reset) = 0;
    virtual bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                                  const std::string& birdFile, bool override) = 0;
    // Whether an update reads the module back after its reboot (on unless switched off).
    virtual void Set_Verify(bool verify) { (void)verify; }
    // Where a discovery found the module: an update of that module over TCP/IP connects there
    // rather than searching again.
    virtual void Set_Link(const linkSpec& spec) { (void)spec; }
    // The report of the last Update_Firmware call.
    virtual UpdateReport Last_Update() const { return UpdateReport(); }
};

// Carries every command out. Owns no long-lived resource: each operation opens the store,
// modules and files it needs and releases them before it returns.
class Updater : public UpdaterOperations {
public:
    enum RecoveryChip : uint8_t {
        RecoveryChipUnknown = 0,
        RecoveryChipSDP = 1,  // i.MX ROM, serial download protocol
        RecoveryChipISP = 2,  // LPC ROM, serial ISP
    };

    Updater(const char* serverURL, const char* storePath, UpdaterDisplayInterface& display);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void Set_UEIBytes_Load(bool enable) override { ueiBytesLoad_ = enable; }
    void Set_Verify(bool verify) override { verify_ = verify; }
    void Set_Link(const linkSpec& spec) override { link_ = spec; }
    UpdateReport Last_Update() const override { return report_; }

    // Discovery. Link type 0: USB, then TCP/IP (direct); look the router's link type up (routed).
    std::vector<DeviceInfo> Discover_Devices(linkType type) override;
    std::vector<DeviceInfo> Discover_QLNetwork_Devices(uint32_t routerSerial, linkType type) override;

    // Server and store. The build number obtained, 0 on failure; an empty build means the latest.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCal) override;
    uint32_t Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override);
    BuildList Get_BuildList(uint32_t serial) override;
    BuildList Get_BuildListLocal(uint32_t serial) override;
    std::string Get_JWT(uint32_t serial) override;  // empty on failure

    // Update over the normal packet link. build 0: the flow chooses; empty birdFile: from the store.
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string birdFile, uint8_t moduleAddress,
                         uint32_t routerSerial, bool override) override;
    // The BIRD file to use for a transfer; shared by the update and the recovery flows.
    BirdFile load_bird(const char* label, const std::string& birdFile, uint32_t serial, uint32_t build,
                       bool downloadIfMissing);

    // Recovery through the chip's ROM boot loader.
    bool Get_Fingerprint(Fingerprint& fingerprint, const std::string& port, uint32_t serial,
                         const std::string& birdFile, uint32_t baud, bool reset) override;
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& birdFile, bool override) override;

    // Opens the store at `storePath`; on failure says so, naming `caller`, and returns null.
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                             const std::string& storePath, const char* caller);

    const std::string& serverURL() const { return serverURL_; }
    const std::string& storePath() const { return storePath_; }
    UpdaterDisplayInterface& display() const { return display_; }
    uint8_t recoveryChipKind() const { return recoveryChipKind_; }
    void setRecoveryChipKind(uint8_t kind) { recoveryChipKind_ = kind; }
    bool ueiBytesLoad() const { return ueiBytesLoad_; }

private:
    // Whether the update server lists `build` for the device.
    bool _valid_build(uint32_t serial, uint32_t build, const char* url);
    // The server URL for the request functions: null (their default) when none was given.
    const char* _url() const { return serverURL_.empty() ? nullptr : serverURL_.c_str(); }
    // Pings the update server; says "Server request failed for URL" when it does not answer.
    bool _pingServer() const;

    std::string serverURL_;
    std::string storePath_;
    UpdaterDisplayInterface& display_;
    uint8_t recoveryChipKind_ = RecoveryChipUnknown;
    bool ueiBytesLoad_ = false;
    bool verify_ = true;
    linkSpec link_{};
    UpdateReport report_;
};
