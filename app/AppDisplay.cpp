/*
 * Formats the front end's results as information-level lines sent through the given display: the
 * version banner, the notice, the table of discovered devices, the build list, the chip
 * fingerprint and a JWT. The device table chooses its heading by the link type that was searched
 * for, and chooses each row's layout by that device's own link specification and error code. The
 * pair-based _display_builds prints rows in the order given, and the BuildList overload sorts them
 * first through the update server's ordering.
 */
#include "app/AppDisplay.h"

#include <cstring>

#include "BuildConfig.h"
#include "server/UpdateServerRequest.h"

namespace {
// Built at compile time by joining adjacent string literals from the build configuration's macros.
const char* const kVersionText = "Version: " UPDATER_VERSION_TEXT " " UPDATER_RELEASE_DATE;

} // namespace

const char* _link_type_name(linkType type) {
    switch (type) {
    case linkTypeUSB:
        return "USB";
    case linkTypeTCPIP:
        return "TCPIP";
    default:
        return "Unknown";
    }
}

void _display_app_version(UpdaterDisplayInterface& display) {
    display.message(kInfo, "%s (%s)", "Updater", kVersionText);
}

void _display_notice(UpdaterDisplayInterface& display) {
    display.message(kInfo,
                    "(Copyright Vantorix. Firmware for Quadrelle modules only; use at your own risk.)");
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type) {
    // The heading names the type that was searched for, not the types of the devices found.
    display.message(kInfo, "Discovered Devices: (%s)", _link_type_name(type));
    if (devices.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    // Only the TCP/IP heading has an IP address column; each row below still chooses its layout
    // from its own spec.type.
    if (type == linkTypeUSB) {
        display.message(
            kInfo, "    Device    Module   Router  Model          Firmware Version (Build)    Device Name");
    } else {
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version (Build)   "
                               "[IP address]       Device Name");
    }
    for (const DeviceInfo& device : devices) {
        const linkSpec& spec = device.spec;
        if (spec.type == linkTypeTCPIP) {
            unsigned char ip[4];
            memcpy(ip, &spec.ipAddress, sizeof(ip));
            char address[21];
            snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                            spec.serialNumber, spec.moduleAddress, spec.routerAddress,
                            device.modelName.c_str(), device.major, device.minor, device.patch,
                            device.buildNumber, address, device.deviceName.c_str());
        } else if (device.errorCode != 0) {
            display.message(kInfo, "    %08X  [Error (%d): Is someone else connected to this device?]",
                            spec.serialNumber, static_cast<int>(device.errorCode));
        } else {
            display.message(kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                            spec.serialNumber, spec.moduleAddress, spec.routerAddress,
                            device.modelName.c_str(), device.major, device.minor, device.patch,
                            device.buildNumber, device.deviceName.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display,
                     const std::vector<std::pair<std::string, std::string>>& rows, uint32_t serial) {
    if (rows.empty()) {
        display.message(kInfo, "No builds found for device [%08X]", serial);
        return;
    }
    // The embedded newline leaves a blank line before the column headings.
    display.message(kInfo, "Build List for device [%08X]:\n", serial);
    // Each column is padded and cut to 15 characters, so longer build or version text is
    // truncated.
    display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& row : rows) {
        display.message(kInfo, "%-15.15s\t%-15.15s", row.first.c_str(), row.second.c_str());
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial) {
    // Sorting happens here, so the pair-based overload prints rows exactly as given.
    _display_builds(display, UpdateServerRequest::SortBuildsByVersion(builds), serial);
}

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(kInfo, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
                    fingerprint.words[2], fingerprint.words[3]);
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& jwt) {
    display.message(kInfo, "%s", jwt.c_str());
}
