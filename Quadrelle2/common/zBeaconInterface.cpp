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
// Beacons that outlive the lock (a network server's). CZMQ re-reads the setting whenever such a
// beacon has to rebuild its socket, and changing the setting frees the text it reads, so while
// one lives the setting may not change.
int gPinned = 0;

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

// With the lock held: makes the setting current, or refuses a change while a beacon is pinned.
// An unchanged setting is left alone, so a pinned beacon never sees its text freed.
bool sSwitchTo(const char* setting) {
    if (strcmp(zsys_interface(), setting) == 0) return true;
    if (gPinned > 0) return false;
    zsys_set_interface(setting);
    return true;
}

} // namespace

bool zBeaconInterface_setAndLock(const char* setting) {
    if (!sValidSetting(setting)) return false;
    sPrepareCzmq();
    gInterfaceLock.lock();
    if (sSwitchTo(setting)) return true;
    gInterfaceLock.unlock();
    return false;
}

void zBeaconInterface_unlock() { gInterfaceLock.unlock(); }

bool zBeaconInterface_backupSetAndLock(const char* setting) {
    if (!sValidSetting(setting)) return false;
    sPrepareCzmq();
    gInterfaceLock.lock();
    gBackup = zsys_interface();
    if (sSwitchTo(setting)) return true;
    gInterfaceLock.unlock();
    return false;
}

void zBeaconInterface_restoreAndUnlock() {
    sSwitchTo(gBackup.c_str());
    gInterfaceLock.unlock();
}

void zBeaconInterface_pin() { ++gPinned; }

void zBeaconInterface_unpin() {
    std::lock_guard<std::mutex> guard(gInterfaceLock);
    if (gPinned > 0) --gPinned;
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
