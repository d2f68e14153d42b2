#pragma once

// Guards the process-wide network interface that CZMQ beacons use. A beacon search holds the
// lock for its whole duration so that a network server configuring its own beacon (or another
// search) cannot switch the interface underneath it. The lock is not recursive.
//
// A valid setting is an IPv4 address in dotted form, the empty string (CZMQ's default
// interface) or "*" (all interfaces).

// A beacon that lives on after the lock is released (a network server's) is pinned: CZMQ reads
// the setting again whenever that beacon rebuilds its socket, so while any beacon is pinned the
// setting stays what it is and requests for another interface are refused.
//
// Invalid setting, or another interface while a beacon is pinned: false, and the lock is not
// taken. Otherwise takes the lock, sets the interface and returns true with the lock held.
bool zBeaconInterface_setAndLock(const char* setting);
void zBeaconInterface_unlock();
// Like setAndLock, but first keeps the current setting as the backup.
bool zBeaconInterface_backupSetAndLock(const char* setting);
// Sets the interface back to the backup and releases the lock.
void zBeaconInterface_restoreAndUnlock();
// With the lock held, after configuring a beacon that outlives it.
void zBeaconInterface_pin();
// After that beacon is destroyed; takes the lock itself.
void zBeaconInterface_unpin();

const char* zBeaconInterface_get();
const char* zBeaconInterface_getAndLock();
const char* zBeaconInterface_getBackup();
const char* zBeaconInterface_getBackupAndLock();
