// Operations whose flows are still being written. Each says so plainly and fails, so a
// command that reaches one exits with status 1 instead of pretending to have worked.
// Move an operation out of this file when its real implementation lands.
#include "updater/Updater.h"

uint32_t Updater::Download_Firmware(uint32_t, const std::string&, bool, bool) {
    display_.message(UpdaterDisplayInterface::Error, "-G is not available yet");
    return 0;
}

uint32_t Updater::Download_Firmware(const Fingerprint&, const std::string&, bool) {
    display_.message(UpdaterDisplayInterface::Error, "Download by fingerprint is not available yet");
    return 0;
}

BuildList Updater::Get_BuildList(uint32_t) {
    display_.message(UpdaterDisplayInterface::Error, "-B is not available yet");
    return {};
}

BuildList Updater::Get_BuildListLocal(uint32_t) {
    display_.message(UpdaterDisplayInterface::Error, "-L is not available yet");
    return {};
}

std::string Updater::Get_JWT(uint32_t) {
    display_.message(UpdaterDisplayInterface::Error, "-J is not available yet");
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
