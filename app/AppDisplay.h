#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "aLinkSpecifier.h"
#include "display/UpdaterDisplayInterface.h"
#include "updater/Updater.h"

// How the front end shows its results; every line goes out at information level.
const char* _link_type_name(linkType type); // "USB", "TCPIP", else "Unknown"
void _display_app_version(UpdaterDisplayInterface& display);
void _display_notice(UpdaterDisplayInterface& display);
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& devices,
                          linkType type);
// Rows in the order given (the caller sorts, newest version first).
void _display_builds(UpdaterDisplayInterface& display,
                     const std::vector<std::pair<std::string, std::string>>& rows, uint32_t serial);
void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial);
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& jwt);
