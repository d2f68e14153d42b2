// Device discovery: modules reached directly over USB or TCP/IP, and modules behind a routing
// module on its I2C device network, with the readers of build, version and name.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "aByteOrder.h"
#include "aDefs.h"
#include "aDiscovery.h"
#include "aTime.h"
#include "aVersion.h"
#include "display/Log.h"
#include "updater/Parallel.h"
#include "updater/Updater.h"

using Vantorix::Quadrelle::aEtherConfig;
using Vantorix::Quadrelle::I2CClass;
using Vantorix::Quadrelle::Module;
using Vantorix::Quadrelle::SystemClass;

namespace {

// Every discovery call searches from the local host: 127.0.0.1 in network byte order.
constexpr uint32_t kDiscoveryInterface = 0x0100007F;
// A link module (and every module met directly) is opened at this address; the module tells
// its real one on connect.
constexpr uint8_t kLinkModuleAddress = 2;
constexpr uint8_t kFirstProbeAddress = 2;
constexpr uint8_t kLastProbeAddress = 252; // 254 is reserved
constexpr uint8_t kProbeSpeed = 3;
// How long -D spends reading the modules that answered the search, all together.
constexpr uint64_t kReadAllBoundMS = 10000;

// Build number query of the module information command.
constexpr uint8_t cmdBUILD_QUERY = 0x49;
constexpr uint8_t buildQUERY_ALL = 0xFF;
constexpr uint8_t kBuildReplyLength = 6;

// Names are read from firmware 2.10.4 on; older firmware does not know the option.
constexpr uint8_t kNameMajor = 2, kNameMinor = 10, kNamePatch = 4;
constexpr size_t kNameBuffer = 32;

struct LinkSearch {
    uint32_t serial;
    linkType type;
};

// Modules read at the same time by -D, at most.
constexpr size_t kParallelReads = 8;

bool sDiscoveredDevice(const linkSpec* spec, bool* found, void* ref);
bool sDiscoveredLink(const linkSpec* spec, bool* found, void* ref);

aErr sDisableEther(Module& module) {
    aEtherConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    return module.setConfig(config);
}

void sReportConfigRefused(UpdaterDisplayInterface& display) {
    display.message(kError, "Failed to SET network configuration");
}

} // namespace

// Discovery callback: every module found is listed.
static uint8_t _discovered_device(const linkSpec* spec, bool* found, std::vector<DeviceInfo>* list) {
    DeviceInfo info;
    memcpy(&info.spec, spec, sizeof info.spec);
    list->push_back(info);
    *found = true;
    return 1;
}

static uint8_t _discovered_link(const linkSpec* spec, bool* found, LinkSearch* search) {
    *found = true;
    if (spec->serialNumber != search->serial) return 1;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serialNumber,
             int(spec->type));
    search->type = spec->type;
    return 0;
}

namespace {

bool sDiscoveredDevice(const linkSpec* spec, bool* found, void* ref) {
    return _discovered_device(spec, found, static_cast<std::vector<DeviceInfo>*>(ref)) != 0;
}

bool sDiscoveredLink(const linkSpec* spec, bool* found, void* ref) {
    return _discovered_link(spec, found, static_cast<LinkSearch*>(ref)) != 0;
}

} // namespace

linkType _discover_link_type(uint32_t serial) {
    LinkSearch search{serial, linkTypeInvalid};
    aDiscovery_EnumerateModules(linkTypeUSB, sDiscoveredLink, &search, kDiscoveryInterface);
    if (search.type == linkTypeInvalid)
        aDiscovery_EnumerateModules(linkTypeTCPIP, sDiscoveredLink, &search, kDiscoveryInterface);
    return search.type;
}

aErr _disableEther(Module& module, UpdaterDisplayInterface& display) {
    aErr err = sDisableEther(module);
    if (err) sReportConfigRefused(display);
    return err;
}

uint32_t _get_build_number(Module& module) {
    Vantorix::Quadrelle::Link* link = module.getLink();
    if (!link) return 0;
    const uint8_t query = buildQUERY_ALL;
    if (link->sendPacket(module.getModuleAddress(), cmdBUILD_QUERY, 1, &query)) return 0;
    const uint8_t match[] = {cmdBUILD_QUERY, buildQUERY_ALL};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = sizeof match;
    if (link->receivePacket(module.getModuleAddress(), match, &length, reply)) return 0;
    if (length != kBuildReplyLength) return 0;
    return aByteOrder_GetBE32(reply + 2);
}

aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t version = 0;
    aErr err = system.getVersion(&version);
    if (err) return err;
    info.major = aVersion_ParseMajor(version);
    info.minor = aVersion_ParseMinor(version);
    info.patch = aVersion_ParsePatch(version);
    uint8_t address = 0;
    if ((err = system.getModule(&address))) return err;
    info.spec.moduleAddress = address;
    if ((err = system.getRouter(&address))) return err;
    info.spec.routerAddress = address;
    return aErrNone;
}

aErr _get_device_name(Module& module, DeviceInfo& info) {
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, info.patch, kNameMajor, kNameMinor, kNamePatch))
        return aErrNone;
    SystemClass system;
    system.init(&module, 0);
    uint8_t name[kNameBuffer];
    size_t length = 0;
    aErr err = system.getName(name, sizeof name, &length);
    if (!err) info.deviceName.assign(reinterpret_cast<const char*>(name), length);
    return err;
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> devices;
    std::vector<linkType> types;
    if (type != linkTypeInvalid) types = {type};
    else types = {linkTypeUSB, linkTypeTCPIP};
    for (linkType t : types) aDiscovery_EnumerateModules(t, sDiscoveredDevice, &devices, kDiscoveryInterface);

    // Each reply names an address to connect to, and one that leads nowhere costs a connect
    // time-out: anyone can send replies, so the whole reading of the modules has a bound.
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + kReadAllBoundMS;
    // Each module met directly has a link of its own, so they are read side by side; the list
    // keeps the order of the search.
    std::vector<char> configRefused(devices.size(), 0);
    ForEachInParallel(devices.size(), kParallelReads, [&](size_t i) {
        DeviceInfo& info = devices[i];
        info.modelName = aDefs_GetModelName(info.spec.model);
        if (aTime_GetMonotonicMSTicks() >= deadline) {
            info.errorCode = aErrTimeout;
            return;
        }
        Module module(kLinkModuleAddress);
        if (sDisableEther(module)) {
            configRefused[i] = 1;
            return;
        }
        info.errorCode = module.connectFromSpec(info.spec);
        if (info.errorCode == aErrNone) {
            info.buildNumber = _get_build_number(module);
            info.errorCode = _get_version(module, info);
            if (info.errorCode == aErrNone) info.errorCode = _get_device_name(module, info);
        }
        module.disconnect();
    });
    for (char refused : configRefused)
        if (refused) sReportConfigRefused(display_);
    return devices;
}

std::vector<DeviceInfo> Updater::Discover_QLNetwork_Devices(uint32_t routerSerial, linkType type) {
    std::vector<DeviceInfo> devices;
    if (type == linkTypeInvalid) type = _discover_link_type(routerSerial);
    linkSpec* routerSpec = aDiscovery_FindModule(type, routerSerial, kDiscoveryInterface);
    if (!routerSpec) return devices;
    // The router's specifier is released on every way out.
    std::unique_ptr<linkSpec, void (*)(linkSpec*)> owned(routerSpec, [](linkSpec* s) { aLinkSpec_Destroy(&s); });

    Log::log(DEBUG_Updater, "Found Link Module");
    Module router(kLinkModuleAddress);
    if (_disableEther(router, display_)) return devices;
    aErr err = router.connectFromSpec(*routerSpec);
    if (err) {
        display_.message(kError, "Error %d on connectFromSpec", int(err));
        router.disconnect();
        return devices;
    }

    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    if ((err = routerSystem.routeToMe(true))) {
        display_.message(kError, "Error %d on route to me", int(err));
        router.disconnect();
        return devices;
    }

    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kProbeSpeed);
    const uint8_t probe[2] = {0, 0};
    for (unsigned address = kFirstProbeAddress; address <= kLastProbeAddress; address += 2) {
        if (address == router.getModuleAddress()) continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        if (i2c.write(uint8_t(address), sizeof probe, probe)) continue;

        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module device(uint8_t(address), false, 0);
        if (_disableEther(device, display_)) continue;
        if (device.connectThroughLinkModule(&router)) continue;
        SystemClass system;
        system.init(&device, 0);
        uint32_t serial = 0;
        if (system.getSerialNumber(&serial)) {
            device.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        DeviceInfo info;
        // The transport part (everything after the first six words) is the router's.
        memcpy(&info.spec, routerSpec, sizeof info.spec);
        info.spec.type = type;
        info.spec.serialNumber = serial;
        info.spec.moduleAddress = 0;
        info.spec.routerAddress = router.getModuleAddress();
        info.spec.routerSerialNumber = routerSerial;
        info.spec.model = 0;
        info.networkAddress = uint16_t(address);

        info.buildNumber = _get_build_number(device);
        info.errorCode = _get_version(device, info);
        uint8_t model = 0;
        aErr modelErr = system.getModel(&model);
        if (modelErr) {
            info.errorCode = modelErr;
        } else {
            info.spec.model = model;
            info.modelName = aDefs_GetModelName(model);
        }
        device.disconnect();
        devices.push_back(info);
    }

    routerSystem.routeToMe(false);
    router.disconnect();
    return devices;
}
