/*
 * Tests the USB stream in two modes. In kernel-driver mode, a symlink under /dev points at a
 * pseudo-terminal that plays the node. In libusb mode, a FakeBus records OUT transfers and
 * completes the single asynchronous IN transfer from a script. The fake functions are installed
 * through qlusbLibusb_SetIO and reach the current FakeBus through gBus, which the LibusbMode
 * fixture sets in SetUp and clears in TearDown. The IN-side fields are shared between test threads
 * and the event handling, so they are guarded by FakeBus::lock, and changed wakes
 * fakeHandleEvents. The last test runs an aLink over a stream built from thin wrappers around the
 * qlusb calls.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "aLink.h"
#include "aPacket.h"
#include "aStream.h"
#include "qlusb.h"
#include "qlusbIds.h"
#include "qlusbLibusb.h"
#include "tests/unit/support/Descriptors.h"
#include "tests/unit/support/LinkRelease.h"
#include "tests/unit/support/ReturnsWithin.h"

using namespace std::chrono_literals;

namespace {

// ---------------------------------------------------------------------------
// Kernel-driver mode against a pseudo-terminal standing in for the node.

// One node per test process, so tests that CTest runs side by side do not meet at the same path.
// The serial is even, so the "+ 1" check below never names another process's node.
const uint32_t kNodeSerial = 0x7E000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFEu);

// Fixture that creates the node for this process's serial as a symlink to a pty, and removes it
// afterwards; it skips rather than fails when it is not root or the path is already taken.
class KernelNode : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping before anything is created leaves linked, master and stream at their defaults,
        // so TearDown undoes nothing this fixture did not make.
        if (geteuid() != 0) GTEST_SKIP() << "creating a node under /dev needs root";
        snprintf(node, sizeof node, "/dev/quadrelle.%08X", kNodeSerial);
        // symlink fails on an existing path, so the test skips instead of reporting a failure that
        // does not come from the code under test.
        if (access(node, F_OK) == 0) GTEST_SKIP() << node << " already exists";
        master = testsupport::OpenPtyMaster(true); // the node passes bytes unchanged
        ASSERT_GE(master, 0);
        // The node path becomes a symlink to the pty's slave side, so bytes the stream writes
        // arrive on master, and bytes written to master reach the stream.
        ASSERT_EQ(symlink(ptsname(master), node), 0);
        // Set only after the link exists, so TearDown unlinks only a node this fixture made.
        linked = true;
    }
    void TearDown() override {
        // The stream is destroyed first, before the node it opened is unlinked and the pty master
        // is closed.
        if (stream) aStream_Destroy(&stream);
        if (linked) unlink(node);
        if (master >= 0) close(master);
    }
    // Returns exactly n bytes from the pty master as a string, for comparison with what the stream
    // wrote.
    std::string masterRead(size_t n) { return testsupport::ReadExactly(master, n); }

    // Holds "/dev/quadrelle." followed by eight hex digits, which fits well within 64 bytes.
    char node[64] = {};
    bool linked = false;
    // -1 means no pty is open, so TearDown closes nothing; a test that closes the master itself
    // sets this back to -1.
    int master = -1;
    aStream* stream = nullptr;
};

} // namespace

TEST_F(KernelNode, StreamUsesTheNodeWhenItExistsAndPassesBytesBothWays) {
    EXPECT_TRUE(qlusb_is_kernel_driver_installed(kNodeSerial));
    EXPECT_FALSE(qlusb_is_kernel_driver_installed(kNodeSerial + 1));
    ASSERT_EQ(aStream_CreateUSB(kNodeSerial, &stream), aErrNone);

    // 300 bytes cover every byte value from 0 to 255 and then wrap, so any byte the node altered
    // or dropped shows up in the comparison.
    std::vector<uint8_t> packet(300);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = uint8_t(i);
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(masterRead(packet.size()), std::string(packet.begin(), packet.end()));

    // Four bytes written on the master side play the node's reply; the string takes an explicit
    // length because it contains zero bytes.
    const std::string reply("\x08\x02\x00\x00", 4);
    ASSERT_EQ(write(master, reply.data(), reply.size()), ssize_t(reply.size()));
    // Waits up to 5000 ms for the reply to become readable, so the read that follows does not meet
    // aErrNotReady.
    ASSERT_EQ(aStream_WaitReadable(stream, 5000), aErrNone);
    uint8_t got[4];
    ASSERT_EQ(aStream_Read(stream, got, 4), aErrNone);
    EXPECT_EQ(std::string(got, got + 4), reply);

    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady) << "an idle node gives nothing, at once";
    // With a 30 ms limit and no data, the wait ends with aErrNotReady instead of blocking.
    EXPECT_EQ(aStream_WaitReadable(stream, 30), aErrNotReady);
    // A stop ends a wait without a time limit, also when given before the wait.
    EXPECT_EQ(aStream_Wake(stream), aErrNone);
    // ReturnsWithin bounds the check at 5 s, so a lost wake fails the test instead of hanging it.
    EXPECT_TRUE(
        testsupport::ReturnsWithin(5s, [this] { aStream_WaitReadable(stream, aSTREAM_WAIT_FOREVER); }));
}

// Closing the master side makes the node unusable: the next read reports aErrIO, and destroying
// the stream still succeeds.
TEST_F(KernelNode, NodeThatGoesAwayIsAnIOErrorAndClosingReleasesIt) {
    ASSERT_EQ(aStream_CreateUSB(kNodeSerial, &stream), aErrNone);
    close(master);
    // Reset so that TearDown does not close the same descriptor a second time.
    master = -1;
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrIO);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

// A kernel-mode device starts in the Created state; opening a serial that has no node gives
// aErrIO, and every libusb-mode call on this device answers aErrMode.
TEST(KernelMode, MissingNodeIsAnIOErrorAndModesRefuseEachOther) {
    qlusbDevice* kernel = qlusb_create_usb(qlusbModeKernel);
    ASSERT_NE(kernel, nullptr);
    EXPECT_EQ(kernel->state.load(), qlusbStateCreated);
    EXPECT_EQ(qlusb_open_quadrelle_device(kernel, "0BADF00D"), aErrIO);
    EXPECT_EQ(qlusbLibusb_Open(kernel, "0BADF00D"), aErrMode);
    uint8_t b;
    EXPECT_EQ(qlusbLibusb_Get(kernel, &b), aErrMode);
    EXPECT_EQ(qlusbLibusb_Write(kernel, &b, 1), aErrMode);
    EXPECT_EQ(qlusbLibusb_Close(kernel), aErrMode);
    // qlusb_destroy takes the pointer's address and nulls it, which the next check confirms.
    EXPECT_EQ(qlusb_destroy(&kernel), aErrNone);
    EXPECT_EQ(kernel, nullptr);
    // The mode value 7 is refused, and no device is returned.
    EXPECT_EQ(qlusb_create_usb(7), nullptr);
}

TEST(USBStream, CreationChecksItsArguments) {
    // s starts as a non-null dummy so the test can see that a failed create writes nullptr into
    // it.
    aStream* s = reinterpret_cast<aStream*>(1);
    // Serial 0 is refused as a parameter error.
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(s, nullptr);
    // A null out-pointer is a parameter error even when the serial is non-zero.
    EXPECT_EQ(aStream_CreateUSB(0x40F5849A, nullptr), aErrParam);
}

TEST(USBStream, ModuleThatIsNotAttachedIsNotFound) {
    // The test skips where Quadrelle_libusb_context returns null.
    if (!Quadrelle_libusb_context()) GTEST_SKIP() << "libusb cannot be initialised here";
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
    // After exiting the shared context, a second create must still work, which shows a fresh
    // context is set up; the final exit releases the context this test made.
    Quadrelle_libusb_exit();
    EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &s), aErrNotFound) << "a new context is made after exit";
    Quadrelle_libusb_exit();
}

// The rows sit at the boundaries: 0x7FFF is the last product id accepted and 0x8000 the first
// refused, and the vendor id one above the family's is refused even with product 1.
TEST(USBIds, OnlyTheFamilyVendorWithAProductIdBelow0x8000IsAModule) {
    const struct {
        uint16_t vendor, product;
        bool module;
    } cases[] = {
        {kQuadrelleUSBVendorId, 0x0001, true},
        {kQuadrelleUSBVendorId, 0x7FFF, true},
        {kQuadrelleUSBVendorId, 0x8001, false},
        {kQuadrelleUSBVendorId, 0x8000, false},
        {uint16_t(kQuadrelleUSBVendorId + 1), 0x0001, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qlusb_is_quadrelle_ids(c.vendor, c.product), c.module) << std::hex << c.product;
    // A null device is reported as not a module.
    EXPECT_FALSE(is_quadrelle_device(nullptr));
}

// ---------------------------------------------------------------------------
// libusb mode: the transfer decisions, with the bulk endpoints played by the test. The IN
// transfer is asynchronous: the fake keeps the submitted transfer and completes it from the
// event handling, from the script of IN results, as libusb would; its event handling blocks
// until there is something to complete, an interrupt, or the time-out.

namespace {

// Plays the bus for one test. It holds counters the tests read back, settings that shape OUT
// results, and the IN transfer state that fakeSubmit, fakeCancel, fakeHandleEvents and
// fakeInterrupt share across threads.
struct FakeBus {
    // The length requested by each OUT call, in order, including calls that failed.
    std::vector<int> outChunks;
    // Bytes accepted by OUT calls, concatenated, for comparison with what was written.
    std::vector<uint8_t> outBytes;
    // Scripted IN completions: transfer status and the bytes delivered.
    struct In {
        libusb_transfer_status status;
        std::vector<uint8_t> bytes;
    };
    // fakeHandleEvents takes one entry from the front for each IN transfer it completes; tests
    // fill it through script so that a waiting handler wakes.
    std::deque<In> ins;
    // When non-zero, each OUT call moves nothing and returns this libusb code.
    int outRc = 0;
    int outLimit = 1 << 30;      // most bytes one OUT transfer takes
    bool shortIsSuccess = false; // a short OUT transfer reports success instead of a time-out
    // What fakeClearHalt returns; LIBUSB_ERROR_IO makes clearing a stalled endpoint fail.
    int clearHaltRc = 0;
    int clearHalts = 0;
    int releases = 0;
    int closes = 0;
    // The IN side; guarded by lock.
    std::mutex lock;
    std::condition_variable changed;
    // The one IN transfer that has been submitted and not yet completed, or null; fakeSubmit
    // expects it to be null.
    libusb_transfer* inFlight = nullptr;
    // Set by fakeCancel for the transfer in flight; fakeHandleEvents then completes that transfer
    // as cancelled, unless a scripted result is queued.
    bool cancelRequested = false;
    // Set by fakeInterrupt to end one fakeHandleEvents wait early; the handler it woke clears it.
    bool interrupted = false;
    int submits = 0;
    int cancels = 0;
    // The status of each IN completion handed to a callback, so tests can check that a transfer
    // came back and how it ended.
    std::vector<libusb_transfer_status> delivered;

    // Queues a completion under the lock and notifies, so a handler already waiting in
    // fakeHandleEvents sees it.
    void script(In in) {
        std::lock_guard<std::mutex> hold(lock);
        ins.push_back(std::move(in));
        changed.notify_all();
    }
};
// Lets the plain function pointers in kFakeIO reach the current fixture's bus; set in SetUp and
// cleared in TearDown.
FakeBus* gBus = nullptr;

// Plays a synchronous OUT transfer. It records the requested length, then either fails outright or
// accepts up to outLimit bytes. For example, with outLimit 100 and 250 requested, it keeps 100
// bytes, sets transferred to 100, and returns LIBUSB_ERROR_TIMEOUT, or 0 when shortIsSuccess is
// set.
int fakeBulk(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length, int* transferred,
             unsigned int) {
    // Only OUT endpoints should arrive here; the IN endpoint address has LIBUSB_ENDPOINT_IN set.
    EXPECT_FALSE(endpoint & LIBUSB_ENDPOINT_IN) << "reads go through the asynchronous transfer";
    gBus->outChunks.push_back(length);
    // A writer that never gives up would otherwise hang the test.
    if (gBus->outRc != 0 || gBus->outChunks.size() > 1000) {
        *transferred = 0;
        return gBus->outRc ? gBus->outRc : LIBUSB_ERROR_IO;
    }
    int n = std::min(length, gBus->outLimit);
    gBus->outBytes.insert(gBus->outBytes.end(), data, data + n);
    *transferred = n;
    // A short transfer reports a time-out together with the bytes it moved, as a partly done
    // libusb bulk transfer does; shortIsSuccess makes it report 0 instead.
    return n == length || gBus->shortIsSuccess ? 0 : LIBUSB_ERROR_TIMEOUT;
}
int fakeClearHalt(libusb_device_handle*, unsigned char) {
    ++gBus->clearHalts;
    return gBus->clearHaltRc;
}
int fakeRelease(libusb_device_handle*, int) {
    ++gBus->releases;
    return 0;
}
void fakeClose(libusb_device_handle*) {
    ++gBus->closes;
}
// Records the transfer as in flight without completing it; the completion comes later from
// fakeHandleEvents.
int fakeSubmit(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> hold(gBus->lock);
    EXPECT_EQ(gBus->inFlight, nullptr) << "one IN transfer at a time";
    EXPECT_EQ(transfer->timeout, 0u) << "the IN transfer waits for the module without a time limit";
    gBus->inFlight = transfer;
    ++gBus->submits;
    return 0;
}
// Counts every call, including a call for a transfer that is not in flight, which answers
// NOT_FOUND. Otherwise it marks a cancel and wakes the event handler, which then completes the
// transfer.
int fakeCancel(libusb_transfer* transfer) {
    std::lock_guard<std::mutex> hold(gBus->lock);
    ++gBus->cancels;
    if (gBus->inFlight != transfer) return LIBUSB_ERROR_NOT_FOUND;
    gBus->cancelRequested = true;
    gBus->changed.notify_all();
    return 0;
}
// Waits under the lock until one of these happens: an interrupt, the caller's completed flag being
// set, a transfer in flight gaining a scripted result or a cancel, or the time limit. It then
// completes at most one transfer and calls that transfer's callback after unlocking.
int fakeHandleEvents(libusb_context*, timeval* limit, int* completed) {
    std::unique_lock<std::mutex> hold(gBus->lock);
    // The deadline comes from the timeval limit; for example, {2, 500000} means 2.5 s from now.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limit->tv_sec) +
                 std::chrono::microseconds(limit->tv_usec);
    gBus->changed.wait_until(hold, until, [&] {
        // The caller's completed flag is shared with other threads, so it is read with an atomic
        // load. The wait only notices it when something notifies or the time runs out.
        return gBus->interrupted || __atomic_load_n(completed, __ATOMIC_SEQ_CST) ||
               (gBus->inFlight && (!gBus->ins.empty() || gBus->cancelRequested));
    });
    // An interrupt ends only the current wait; clearing it here makes the next call wait again.
    gBus->interrupted = false;
    libusb_transfer* t = gBus->inFlight;
    // When there is nothing to complete (a time-out, an interrupt, or the completed flag), it
    // returns without calling any callback.
    if (!t || (gBus->ins.empty() && !gBus->cancelRequested)) return 0;
    // A scripted result wins over a cancel: the transfer completed before the cancel reached it.
    FakeBus::In in = gBus->ins.empty() ? FakeBus::In{LIBUSB_TRANSFER_CANCELLED, {}} : gBus->ins.front();
    if (!gBus->ins.empty()) gBus->ins.pop_front();
    // Cleared before the callback runs, so a resubmit from inside the callback passes fakeSubmit's
    // one-at-a-time check.
    gBus->inFlight = nullptr;
    gBus->cancelRequested = false;
    // Delivers no more than the transfer's buffer holds; for example, 5 scripted bytes into a
    // 3-byte buffer deliver 3 and drop the other 2.
    int n = std::min<int>(t->length, int(in.bytes.size()));
    std::copy(in.bytes.begin(), in.bytes.begin() + n, t->buffer);
    t->actual_length = n;
    t->status = in.status;
    gBus->delivered.push_back(in.status);
    hold.unlock();
    t->callback(t); // libusb calls it from the event handling, without its locks
    return 0;
}
// Plays an interrupt of the event handling: it sets the flag and wakes a waiting fakeHandleEvents.
void fakeInterrupt(libusb_context*) {
    std::lock_guard<std::mutex> hold(gBus->lock);
    gBus->interrupted = true;
    gBus->changed.notify_all();
}

// Aggregate-initialised in qlusbLibusbIO's member order, so each fake must stay at the position of
// the call it replaces.
const qlusbLibusbIO kFakeIO = {fakeBulk,   fakeClearHalt, fakeRelease,      fakeClose,
                               fakeSubmit, fakeCancel,    fakeHandleEvents, fakeInterrupt};

// Creates a libusb-mode device and adopts the address of bus as its handle, so the fakes receive
// it and no real device is opened. 0x81 has the IN direction bit set and 0x01 does not.
class LibusbMode : public ::testing::Test {
  protected:
    void SetUp() override {
        device = qlusb_create_usb(qlusbModeLibusb);
        // In libusb mode, qlusb_create_usb returns null where libusb cannot be set up, and then
        // the test skips.
        if (!device) GTEST_SKIP() << "libusb cannot be initialised here";
        // gBus and the IO table are set before the adopt call, so any call the adopt makes already
        // reaches the fakes.
        gBus = &bus;
        qlusbLibusb_SetIO(&kFakeIO);
        ASSERT_EQ(qlusbLibusb_AdoptForTest(device, reinterpret_cast<libusb_device_handle*>(&bus), 1, 0x01,
                                           0x81, 512, 512),
                  aErrNone);
    }
    void TearDown() override {
        if (device) {
            // Skipped when a test has already destroyed the device, since qlusb_destroy nulls the
            // pointer.
            EXPECT_EQ(qlusb_destroy(&device), aErrNone);
        }
        // Unhooks the fakes and the bus pointer, so nothing reaches this fixture's bus after the
        // fixture is gone.
        qlusbLibusb_SetIO(nullptr);
        gBus = nullptr;
        Quadrelle_libusb_exit();
    }
    // One read as a reader does it: get, and on "not ready" one wait (bounded here) and get again.
    aErr readOnce(uint8_t* b) {
        aErr e = qlusb_get_from_device(device, b);
        if (e != aErrNotReady) return e;
        // The wait's result is ignored; the second get decides, so a time-out shows up as
        // aErrNotReady.
        qlusb_wait_readable(device, 2000);
        return qlusb_get_from_device(device, b);
    }
    FakeBus bus;
    qlusbDevice* device = nullptr;
};

} // namespace

// Each OUT call requests at most one packet, and with 512-byte packets at most 511, so no call is
// a whole multiple of 512. Thus 1024 bytes go as 511, 511, 2, and 512 bytes as 511, 1; with
// 64-byte packets, 150 bytes go as 64, 64, 22.
TEST_F(LibusbMode, WritesGoOutInPacketSizedChunksAvoiding512) {
    const struct {
        uint16_t maxPacket;
        size_t bytes;
        std::vector<int> chunks;
    } cases[] = {
        {512, 1024, {511, 511, 2}},
        {512, 512, {511, 1}},
        {512, 30, {30}},
        {64, 150, {64, 64, 22}},
    };
    for (const auto& c : cases) {
        bus.outChunks.clear();
        bus.outBytes.clear();
        device->outMaxPacketSize = c.maxPacket;
        std::vector<uint8_t> data(c.bytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = uint8_t(i * 3);
        EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrNone);
        EXPECT_EQ(bus.outChunks, c.chunks) << c.bytes << " bytes, packets of " << c.maxPacket;
        EXPECT_EQ(bus.outBytes, data);
    }
}

// With outLimit 100, a 250-byte write makes three calls requesting 250, 150 and 50 bytes and
// moving 100, 100 and 50; each partial call continues from where the previous one stopped.
TEST_F(LibusbMode, PartialTransfersAdvanceAndTenFailuresEndTheWrite) {
    bus.outLimit = 100;
    std::vector<uint8_t> data(250, 0xA5);
    EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrNone);
    EXPECT_EQ(bus.outBytes.size(), 250u);

    // Now every call fails with a time-out and moves nothing; after ten such calls the write gives
    // up with aErrWrite.
    bus.outRc = LIBUSB_ERROR_TIMEOUT;
    bus.outChunks.clear();
    EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrWrite);
    EXPECT_EQ(bus.outChunks.size(), 10u);
    EXPECT_EQ(device->state.load(), qlusbStateReady) << "a write error is not an I/O error of the device";
}

TEST_F(LibusbMode, SuccessfulTransfersThatMoveNothingCountAsFailures) {
    // Short successes still advance the write; empty ones end it after ten tries instead of
    // looping for ever.
    bus.shortIsSuccess = true;
    bus.outLimit = 100;
    std::vector<uint8_t> data(250, 0x5A);
    EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrNone);
    EXPECT_EQ(bus.outBytes, data);

    // With outLimit 0, each call reports success while moving nothing.
    bus.outLimit = 0;
    bus.outChunks.clear();
    EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrWrite);
    EXPECT_EQ(bus.outChunks.size(), 10u);
}

// Each stalled write clears the halt, and every clear fails. The first four writes still return
// aErrNone; the fifth marks the device Failed and returns aErrIO. clearHalts reaching 5 shows one
// clear attempt per write.
TEST_F(LibusbMode, StalledEndpointIsClearedAndAFailedClearCountsTowardsFailure) {
    bus.outRc = LIBUSB_ERROR_PIPE;
    bus.clearHaltRc = LIBUSB_ERROR_IO;
    uint8_t b = 1;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(qlusb_write_to_device(device, &b, 1), aErrNone) << i;
    EXPECT_EQ(qlusb_write_to_device(device, &b, 1), aErrIO);
    EXPECT_EQ(device->state.load(), qlusbStateFailed);
    EXPECT_EQ(bus.clearHalts, 5);
}

// Six results are queued but only five are used: the first four errors give aErrNotReady, the
// fifth fails the device, and the completed 0x42 is never submitted for.
TEST_F(LibusbMode, FourFailingReadsAreNotReadyTheFifthFailsTheDeviceForGood) {
    for (int i = 0; i < 5; ++i)
        bus.script({LIBUSB_TRANSFER_ERROR, {}});
    bus.script({LIBUSB_TRANSFER_COMPLETED, {0x42}});
    uint8_t b;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(readOnce(&b), aErrNotReady) << i;
    EXPECT_EQ(readOnce(&b), aErrIO);
    EXPECT_EQ(device->state.load(), qlusbStateFailed);
    // 300 further reads all give aErrIO; the Failed state persists and submits nothing new, which
    // bus.submits staying at 5 confirms.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(readOnce(&b), aErrIO) << i;
    EXPECT_EQ(qlusb_write_to_device(device, &b, 1), aErrIO);
    EXPECT_EQ(bus.submits, 5) << "a failed device does no more transfers";
}

// Four errors, then a time-out that resets the count, then four NO_DEVICE results. Over these nine
// reads, neither run of failures reaches five, so the device stays Ready.
TEST_F(LibusbMode, AnyOtherResultResetsTheErrorCount) {
    for (int i = 0; i < 4; ++i)
        bus.script({LIBUSB_TRANSFER_ERROR, {}});
    bus.script({LIBUSB_TRANSFER_TIMED_OUT, {}});
    for (int i = 0; i < 4; ++i)
        bus.script({LIBUSB_TRANSFER_NO_DEVICE, {}});
    uint8_t b;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(readOnce(&b), aErrNotReady) << i;
    EXPECT_EQ(device->state.load(), qlusbStateReady);
}

// A single submitted transfer can supply many gets. The 700 bytes, then 3 bytes delivered with a
// time-out, then 1 byte with a cancel, are all handed out in order. That makes four submits, and
// the fourth ends in a stall that clears the IN halt once.
TEST_F(LibusbMode, OneInTransferFeedsManyGetsAndBytesBeforeATimeOutOrCancelCount) {
    std::vector<uint8_t> first(700), second{9, 8, 7}, third{6};
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = uint8_t(i);
    bus.script({LIBUSB_TRANSFER_COMPLETED, first});
    bus.script({LIBUSB_TRANSFER_TIMED_OUT, second});
    bus.script({LIBUSB_TRANSFER_CANCELLED, third});
    bus.script({LIBUSB_TRANSFER_STALL, {}});
    std::vector<uint8_t> got;
    uint8_t b;
    // Reads until the first get that is not aErrNone, which comes after the stall because nothing
    // more is scripted.
    while (readOnce(&b) == aErrNone)
        got.push_back(b);
    first.insert(first.end(), second.begin(), second.end());
    first.insert(first.end(), third.begin(), third.end());
    EXPECT_EQ(got, first);
    EXPECT_EQ(bus.submits, 4) << "700 bytes, 3 bytes, 1 byte, then the stall";
    EXPECT_EQ(bus.clearHalts, 1);
}

TEST_F(LibusbMode, WakeEndsAWaitWithoutTimeLimitAndIsKeptWhenGivenEarly) {
    uint8_t b;
    ASSERT_EQ(qlusb_get_from_device(device, &b), aErrNotReady) << "the get asks for the transfer";
    // Given while nobody waits: the next wait returns at once.
    EXPECT_EQ(qlusb_wake(device), aErrNone);
    EXPECT_TRUE(testsupport::ReturnsWithin(
        5s, [&] { EXPECT_EQ(qlusb_wait_readable(device, aSTREAM_WAIT_FOREVER), aErrNotReady); }));

    // Given while a wait without a time limit is under way.
    auto waiting =
        std::async(std::launch::async, [&] { return qlusb_wait_readable(device, aSTREAM_WAIT_FOREVER); });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout) << "nothing came, nobody woke it";
    // The wake from this thread must end the wait on the async thread within 5 s.
    qlusb_wake(device);
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), aErrNotReady);
    EXPECT_EQ(bus.cancels, 0) << "a wake leaves the transfer in flight";
    EXPECT_EQ(bus.submits, 1);

    EXPECT_EQ(qlusb_wait_readable(device, 30), aErrNotReady) << "a time limit still ends the wait";
}

TEST_F(LibusbMode, BytesThatCompleteAroundAWakeReachTheNextReaderOnceAndInOrder) {
    // A reader that is woken (a stop, or a caller taking over the reading) leaves the transfer
    // in flight: what it brings goes to whoever reads next, nothing twice, nothing lost.
    for (int round = 0; round < 50; ++round) {
        bus.delivered.clear();
        // The bytes differ in each round, so a byte left over from an earlier round would not
        // match.
        std::vector<uint8_t> sent{uint8_t(round), 0xA5, uint8_t(~round)};
        uint8_t b;
        // Makes sure an IN transfer is in flight, so the wait below has one to wait on.
        qlusb_get_from_device(device, &b);
        auto waiting =
            std::async(std::launch::async, [&] { return qlusb_wait_readable(device, aSTREAM_WAIT_FOREVER); });
        // The wake on its own thread and the scripted completion race with the wait, so across the
        // rounds different orders occur.
        std::thread wake([&] { qlusb_wake(device); });
        bus.script({LIBUSB_TRANSFER_COMPLETED, sent});
        wake.join();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready) << round;
        waiting.get();
        std::vector<uint8_t> got;
        // Up to ten readOnce calls collect the three bytes; any call may return aErrNotReady first
        // while the completion is still being handled.
        for (int tries = 0; got.size() < sent.size() && tries < 10; ++tries) {
            aErr e = readOnce(&b);
            if (e == aErrNone) got.push_back(b);
        }
        EXPECT_EQ(got, sent) << round;
        // Once the three bytes are read nothing is left, so the race produced no duplicate.
        EXPECT_EQ(qlusb_get_from_device(device, &b), aErrNotReady) << round;
        // A wake given in the race may still be pending: used up here, so rounds stay apart.
        qlusb_wait_readable(device, 0);
    }
}

// Destroying the device with a read in flight must cancel the read and return only after the
// transfer has come back, whether it ends cancelled or completed just before. The interface must
// then be released and the handle closed exactly once.
TEST_F(LibusbMode, CloseCancelsThePendingReadAndWaitsForItsReturn) {
    const struct {
        const char* name;
        bool completesFirst; // the module's bytes complete the transfer before the cancel does
    } cases[] = {{"nothing came", false}, {"a read completes during the cancel", true}};
    for (const auto& c : cases) {
        // The first case's destroy leaves device null, so the second case creates and adopts a new
        // device on the same bus.
        if (!device) {
            device = qlusb_create_usb(qlusbModeLibusb);
            ASSERT_NE(device, nullptr);
            ASSERT_EQ(qlusbLibusb_AdoptForTest(device, reinterpret_cast<libusb_device_handle*>(&bus), 1, 0x01,
                                               0x81, 512, 512),
                      aErrNone);
        }
        bus.cancels = bus.releases = bus.closes = 0;
        bus.delivered.clear();
        uint8_t b;
        ASSERT_EQ(qlusb_get_from_device(device, &b), aErrNotReady) << c.name;
        // Queued before the destroy, this completion wins over the cancel in fakeHandleEvents, so
        // delivered shows COMPLETED.
        if (c.completesFirst) bus.script({LIBUSB_TRANSFER_COMPLETED, {1, 2, 3}});
        EXPECT_TRUE(testsupport::ReturnsWithin(5s, [&] { EXPECT_EQ(qlusb_destroy(&device), aErrNone); }))
            << c.name;
        EXPECT_EQ(bus.cancels, 1) << c.name;
        ASSERT_EQ(bus.delivered.size(), 1u) << c.name << ": the transfer came back before its memory went";
        EXPECT_EQ(bus.delivered[0], c.completesFirst ? LIBUSB_TRANSFER_COMPLETED : LIBUSB_TRANSFER_CANCELLED)
            << c.name;
        EXPECT_EQ(bus.releases, 1) << c.name;
        EXPECT_EQ(bus.closes, 1) << c.name;
    }
}

// In the Created and Opened states, gets and writes answer not ready; in the Closed state they
// answer a connection error. In all three, nothing is put on the bus.
TEST_F(LibusbMode, StatesBeforeReadyAndAfterCloseAnswerWithoutTransfers) {
    uint8_t b = 0;
    const struct {
        uint32_t state;
        aErr result;
    } cases[] = {{qlusbStateCreated, aErrNotReady},
                 {qlusbStateOpened, aErrNotReady},
                 {qlusbStateClosed, aErrConnection}};
    for (const auto& c : cases) {
        // state is set directly to reach each state without a real open.
        device->state = c.state;
        EXPECT_EQ(qlusb_get_from_device(device, &b), c.result) << c.state;
        EXPECT_EQ(qlusb_write_to_device(device, &b, 1),
                  c.state == qlusbStateClosed ? aErrConnection : aErrNotReady);
    }
    EXPECT_EQ(bus.submits, 0);
    EXPECT_TRUE(bus.outChunks.empty());

    // Set back to Ready so the close does its full work: release, close, state Closed, and the IN
    // endpoint reset to 0.
    device->state = qlusbStateReady;
    EXPECT_EQ(qlusb_close_quadrelle_device(device), aErrNone);
    EXPECT_EQ(bus.releases, 1);
    EXPECT_EQ(bus.closes, 1);
    EXPECT_EQ(bus.cancels, 0) << "no transfer was in flight";
    EXPECT_EQ(device->state.load(), qlusbStateClosed);
    EXPECT_EQ(device->inEndpoint, 0);
    EXPECT_EQ(qlusb_close_quadrelle_device(device), aErrMode) << "no handle any more";
}

// ---------------------------------------------------------------------------
// A link over the libusb transport: the stream procedures of the USB stream, on the played bus.

namespace {

// Stream procedures that cast ref back to the device and call the matching qlusb function, so
// aStream drives the libusb path over the fake bus.
aErr sFakeUSBGet(void* ref, uint8_t* byte) {
    return qlusb_get_from_device(static_cast<qlusbDevice*>(ref), byte);
}
aErr sFakeUSBWrite(void* ref, const uint8_t* data, size_t n) {
    return qlusb_write_to_device(static_cast<qlusbDevice*>(ref), data, n);
}
aErr sFakeUSBWait(void* ref, uint32_t ms) {
    return qlusb_wait_readable(static_cast<qlusbDevice*>(ref), ms);
}
aErr sFakeUSBWake(void* ref) {
    return qlusb_wake(static_cast<qlusbDevice*>(ref));
}
aErr sFakeUSBClose(void* ref) {
    return qlusb_close_quadrelle_device(static_cast<qlusbDevice*>(ref)); // the fixture frees it
}

// Match predicate for aLink_AwaitFirst: true for a packet whose first data byte equals the byte
// ref points to; an empty packet never matches.
uint8_t sCommandIs(const aPacket* p, const void* ref) {
    return p->dataSize > 0 && p->data[0] == *static_cast<const uint8_t*>(ref);
}

} // namespace

TEST_F(LibusbMode, LinkStopReturnsAtOnceWhileReaderAndCallerWaitForTheModule) {
    // The stream is built on the device with get, write and close procedures; wait and wake are
    // added next, and the link reads through them.
    aStream* stream = aStream_Create(sFakeUSBGet, nullptr, sFakeUSBWrite, sFakeUSBClose, device);
    ASSERT_NE(stream, nullptr);
    aStream_SetWaitProc(stream, sFakeUSBWait);
    aStream_SetWakeProc(stream, sFakeUSBWake);
    uint32_t link = aLink_Create(stream);
    ASSERT_NE(link, 0u);

    // A caller takes over the reading from the reader thread and gets its reply.
    uint8_t command = 0x11;
    auto reply =
        std::async(std::launch::async, [&] { return aLink_AwaitFirst(link, sCommandIs, &command, 5000); });
    // 50 ms gives AwaitFirst time to start waiting before the module's bytes are scripted.
    std::this_thread::sleep_for(50ms);
    // 0x04 comes back as the packet's address, and 0x11 is the byte the predicate matches.
    bus.script({LIBUSB_TRANSFER_COMPLETED, {0x04, 0x01, 0x11}});
    ASSERT_EQ(reply.wait_for(5s), std::future_status::ready);
    aPacket* packet = reply.get();
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->address, 0x04);
    aPacket_Destroy(&packet);

    // Nothing more comes: the transfer has no time-out, so only the wake and the cancel end
    // the waits of the reader thread and of a second caller.
    testsupport::ExpectPromptReleaseWhileReading(&link);
    EXPECT_EQ(bus.cancels, 1) << "the stream's close cancelled the pending read";
}
