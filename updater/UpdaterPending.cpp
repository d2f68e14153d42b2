// Operations whose flows are still being written. Each says so plainly and fails, so a
// command that reaches one exits with status 1 instead of pretending to have worked.
// Move an operation out of this file when its real implementation lands.
#include "updater/Updater.h"

#include <cstdlib>

// A device list cannot carry a failure and "-D" always ends with status 0, so the pending
// discovery ends the process itself rather than show an empty list as a result.
static void sDiscoveryPending(UpdaterDisplayInterface& display, const char* what) {
    display.message(UpdaterDisplayInterface::Error, "%s is not available yet", what);
    std::exit(1);
}

std::vector<DeviceInfo> Updater::Discover_Devices(linkType) {
    sDiscoveryPending(display_, "-D");
    return {};
}

std::vector<DeviceInfo> Updater::Discover_QLNetwork_Devices(uint32_t, linkType) {
    sDiscoveryPending(display_, "-D -r");
    return {};
}

bool Updater::Update_Firmware(uint32_t, uint32_t, std::string, uint8_t, uint32_t, bool) {
    display_.message(UpdaterDisplayInterface::Error, "-U is not available yet");
    return false;
}

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t, bool) {
    display_.message(UpdaterDisplayInterface::Error, "-N is not available yet");
    return false;
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool) {
    display_.message(UpdaterDisplayInterface::Error, "-U -t RECOVER is not available yet");
    return false;
}
