// Operations whose flows are still being written. Each says so plainly and fails, so a
// command that reaches one exits with status 1 instead of pretending to have worked.
// Move an operation out of this file when its real implementation lands.
#include "updater/Updater.h"

bool Updater::Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t, bool) {
    display_.message(UpdaterDisplayInterface::Error, "-N is not available yet");
    return false;
}

bool Updater::Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool) {
    display_.message(UpdaterDisplayInterface::Error, "-U -t RECOVER is not available yet");
    return false;
}
