/*
 * Tests the beacon interface setting, a shared text guarded by one lock. The set, backup and
 * get-and-lock calls take that lock, and unlock or restore releases it. The tests check that
 * refused settings never keep the lock, that an accepted one holds it against other threads until
 * unlocked, that a backup can be restored, and that pinning freezes the stored text. The lock is
 * observed only from another thread through std::async, so a held lock blocks that thread and not
 * the test.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "zBeaconInterface.h"

namespace {

// True when another thread can take the interface lock within a short while.
bool sLockIsFree() {
    // Ready within 500 ms means the lock was free to take.
    auto taker = std::async(std::launch::async, [] {
        zBeaconInterface_getAndLock();
        zBeaconInterface_unlock();
    });
    return taker.wait_for(std::chrono::milliseconds(500)) == std::future_status::ready;
}

} // namespace

TEST(BeaconInterface, InvalidSettingsAreRefusedWithoutTakingTheLock) {
    // A fourth octet over 255, an interface name, three octets and an IPv6 address are each
    // refused by both setters.
    for (const char* bad : {"10.0.0.300", "eth0", "1.2.3", "::1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(zBeaconInterface_setAndLock(bad));
        EXPECT_FALSE(zBeaconInterface_backupSetAndLock(bad));
    }
    EXPECT_FALSE(zBeaconInterface_setAndLock(nullptr));
    // Checked once after all the refusals: any refused call that kept the lock would leave the
    // taker blocked.
    EXPECT_TRUE(sLockIsFree());
}

TEST(BeaconInterface, ValidSettingHoldsTheLockUntilUnlocked) {
    // "*" and the empty string are accepted alongside a dotted address, and get returns each one
    // as it was set.
    for (const char* good : {"*", "", "127.0.0.1"}) {
        SCOPED_TRACE(good);
        ASSERT_TRUE(zBeaconInterface_setAndLock(good));
        EXPECT_STREQ(zBeaconInterface_get(), good);
        auto taker = std::async(std::launch::async, [] {
            zBeaconInterface_getAndLock();
            zBeaconInterface_unlock();
        });
        // While this thread holds the lock, the taker must still be waiting after 200 ms.
        EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
        zBeaconInterface_unlock();
        // Unlocking must release the taker; five seconds leaves room for a loaded machine.
        EXPECT_EQ(taker.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
}

TEST(BeaconInterface, RestoreBringsBackTheSettingSavedByBackup) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("192.0.2.77"));
    EXPECT_STREQ(zBeaconInterface_get(), "192.0.2.77");
    EXPECT_STREQ(zBeaconInterface_getBackup(), "10.1.2.3");
    // Restore puts the backup back and releases the lock, as the lock check after it shows.
    zBeaconInterface_restoreAndUnlock();
    EXPECT_STREQ(zBeaconInterface_get(), "10.1.2.3");
    EXPECT_TRUE(sLockIsFree());
    EXPECT_STREQ(zBeaconInterface_getBackupAndLock(), "10.1.2.3");
    zBeaconInterface_unlock();
}

// A server's beacon re-reads the setting whenever it rebuilds its socket, at any time: while it
// lives, the text must neither change nor be freed.
TEST(BeaconInterface, PinnedBeaconKeepsItsSettingUntilUnpinned) {
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
    // Pinned while the lock from the set is still held.
    zBeaconInterface_pin();
    zBeaconInterface_unlock();
    const char* pinned = zBeaconInterface_get();

    // While pinned, a different text is refused by both setters, and the refusals leave the lock
    // free.
    EXPECT_FALSE(zBeaconInterface_setAndLock("10.9.9.9"));
    EXPECT_FALSE(zBeaconInterface_backupSetAndLock("*"));
    EXPECT_TRUE(sLockIsFree());

    // Writing the same text is accepted, and the pointer comparison below shows the stored string
    // was not replaced.
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.1.2.3"));
    zBeaconInterface_unlock();
    ASSERT_TRUE(zBeaconInterface_backupSetAndLock("10.1.2.3"));
    zBeaconInterface_restoreAndUnlock();
    EXPECT_EQ(zBeaconInterface_get(), pinned) << "the same setting is not written again";

    // After unpinning, a different text is accepted again.
    zBeaconInterface_unpin();
    ASSERT_TRUE(zBeaconInterface_setAndLock("10.9.9.9"));
    zBeaconInterface_unlock();
    EXPECT_STREQ(zBeaconInterface_get(), "10.9.9.9");
}
