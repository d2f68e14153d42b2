#include "zBeaconInterface.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <cstring>
#include <mutex>
#include <string>

namespace {

constexpr size_t kBackupReserve = 100;

std::mutex gInterfaceLock;
std::string gBackup;

// CZMQ would otherwise install its own SIGINT/SIGTERM handlers on first use, which only set a
// flag: Ctrl-C would stop ending the program once a discovery had run.
void sPrepareCzmq() {
    static std::once_flag once;
    std::call_once(once, [] {
        zsys_handler_set(nullptr);
        gBackup.reserve(kBackupReserve);
    });
}

bool sValidSetting(const char* setting) {
    if (!setting) return false;
    if (setting[0] == '\0' || strcmp(setting, "*") == 0) return true;
    in_addr address;
    return inet_pton(AF_INET, setting, &address) == 1;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* setting) {
    if (!sValidSetting(setting)) return false;
    sPrepareCzmq();
    gInterfaceLock.lock();
    zsys_set_interface(setting);
    return true;
}

void zBeaconInterface_unlock() { gInterfaceLock.unlock(); }

bool zBeaconInterface_backupSetAndLock(const char* setting) {
    if (!sValidSetting(setting)) return false;
    sPrepareCzmq();
    gInterfaceLock.lock();
    gBackup = zsys_interface();
    zsys_set_interface(setting);
    return true;
}

void zBeaconInterface_restoreAndUnlock() {
    zsys_set_interface(gBackup.c_str());
    gInterfaceLock.unlock();
}

const char* zBeaconInterface_get() {
    sPrepareCzmq();
    return zsys_interface();
}

const char* zBeaconInterface_getAndLock() {
    sPrepareCzmq();
    gInterfaceLock.lock();
    return zsys_interface();
}

const char* zBeaconInterface_getBackup() {
    sPrepareCzmq();
    return gBackup.c_str();
}

const char* zBeaconInterface_getBackupAndLock() {
    sPrepareCzmq();
    gInterfaceLock.lock();
    return gBackup.c_str();
}
