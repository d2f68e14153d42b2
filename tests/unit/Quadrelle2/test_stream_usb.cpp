#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <libusb-1.0/libusb.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "aStream.h"
#include "qlusb.h"
#include "qlusbIds.h"
#include "qlusbLibusb.h"
#include "tests/unit/support/Descriptors.h"

namespace {

// ---------------------------------------------------------------------------
// Kernel-driver mode against a pseudo-terminal standing in for the node.

// One node per test process, so tests that CTest runs side by side do not meet at the same path.
// The serial is even, so the "+ 1" check below never names another process's node.
const uint32_t kNodeSerial = 0x7E000000u | (static_cast<uint32_t>(getpid()) & 0xFFFFFEu);

class KernelNode : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "creating a node under /dev needs root";
        snprintf(node, sizeof node, "/dev/quadrelle.%08X", kNodeSerial);
        if (access(node, F_OK) == 0) GTEST_SKIP() << node << " already exists";
        master = testsupport::OpenPtyMaster(true); // the node passes bytes unchanged
        ASSERT_GE(master, 0);
        ASSERT_EQ(symlink(ptsname(master), node), 0);
        linked = true;
    }
    void TearDown() override {
        if (stream) aStream_Destroy(&stream);
        if (linked) unlink(node);
        if (master >= 0) close(master);
    }
    std::string masterRead(size_t n) { return testsupport::ReadExactly(master, n); }

    char node[64] = {};
    bool linked = false;
    int master = -1;
    aStream* stream = nullptr;
};

} // namespace

TEST_F(KernelNode, StreamUsesTheNodeWhenItExistsAndPassesBytesBothWays) {
    EXPECT_TRUE(qlusb_is_kernel_driver_installed(kNodeSerial));
    EXPECT_FALSE(qlusb_is_kernel_driver_installed(kNodeSerial + 1));
    ASSERT_EQ(aStream_CreateUSB(kNodeSerial, &stream), aErrNone);

    std::vector<uint8_t> packet(300);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = uint8_t(i);
    ASSERT_EQ(aStream_Write(stream, packet.data(), packet.size()), aErrNone);
    EXPECT_EQ(masterRead(packet.size()), std::string(packet.begin(), packet.end()));

    const std::string reply("\x08\x02\x00\x00", 4);
    ASSERT_EQ(write(master, reply.data(), reply.size()), ssize_t(reply.size()));
    uint8_t got[4];
    ASSERT_EQ(aStream_Read(stream, got, 4), aErrNone);
    EXPECT_EQ(std::string(got, got + 4), reply);
    EXPECT_EQ(aStream_WaitReadable(stream, 5000), aErrNone) << "USB never waits outside its get";

    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrNotReady) << "an idle node gives nothing within the read wait";
}

TEST_F(KernelNode, NodeThatGoesAwayIsAnIOErrorAndClosingReleasesIt) {
    ASSERT_EQ(aStream_CreateUSB(kNodeSerial, &stream), aErrNone);
    close(master);
    master = -1;
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream, &b, 1), aErrIO);
    EXPECT_EQ(aStream_Destroy(&stream), aErrNone);
}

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
    EXPECT_EQ(qlusb_destroy(&kernel), aErrNone);
    EXPECT_EQ(kernel, nullptr);
    EXPECT_EQ(qlusb_create_usb(7), nullptr);
}

TEST(USBStream, CreationChecksItsArguments) {
    aStream* s = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateUSB(0, &s), aErrParam);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateUSB(0x40F5849A, nullptr), aErrParam);
}

TEST(USBStream, ModuleThatIsNotAttachedIsNotFound) {
    if (!Quadrelle_libusb_context()) GTEST_SKIP() << "libusb cannot be initialised here";
    aStream* s = nullptr;
    EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &s), aErrNotFound);
    EXPECT_EQ(s, nullptr);
    Quadrelle_libusb_exit();
    EXPECT_EQ(aStream_CreateUSB(0x0BADF00D, &s), aErrNotFound) << "a new context is made after exit";
    Quadrelle_libusb_exit();
}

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
    EXPECT_FALSE(is_quadrelle_device(nullptr));
}

// ---------------------------------------------------------------------------
// libusb mode: the transfer decisions, with the bulk endpoints played by the test.

namespace {

struct FakeBus {
    std::vector<int> outChunks;
    std::vector<uint8_t> outBytes;
    // Scripted IN transfers: result code and the bytes delivered.
    struct In {
        int rc;
        std::vector<uint8_t> bytes;
    };
    std::deque<In> ins;
    int outRc = 0;
    int outLimit = 1 << 30; // most bytes one OUT transfer takes
    bool shortIsSuccess = false; // a short OUT transfer reports success instead of a time-out
    int clearHaltRc = 0;
    int clearHalts = 0;
    int releases = 0;
    int closes = 0;
    int inCalls = 0;
};
FakeBus* gBus = nullptr;

int fakeBulk(libusb_device_handle*, unsigned char endpoint, unsigned char* data, int length, int* transferred,
             unsigned int) {
    if (endpoint & LIBUSB_ENDPOINT_IN) {
        ++gBus->inCalls;
        if (gBus->ins.empty()) {
            *transferred = 0;
            return LIBUSB_ERROR_TIMEOUT;
        }
        FakeBus::In in = gBus->ins.front();
        gBus->ins.pop_front();
        int n = std::min<int>(length, int(in.bytes.size()));
        std::copy(in.bytes.begin(), in.bytes.begin() + n, data);
        *transferred = n;
        return in.rc;
    }
    gBus->outChunks.push_back(length);
    // A writer that never gives up would otherwise hang the test.
    if (gBus->outRc != 0 || gBus->outChunks.size() > 1000) {
        *transferred = 0;
        return gBus->outRc ? gBus->outRc : LIBUSB_ERROR_IO;
    }
    int n = std::min(length, gBus->outLimit);
    gBus->outBytes.insert(gBus->outBytes.end(), data, data + n);
    *transferred = n;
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

const qlusbLibusbIO kFakeIO = {fakeBulk, fakeClearHalt, fakeRelease, fakeClose};

class LibusbMode : public ::testing::Test {
  protected:
    void SetUp() override {
        device = qlusb_create_usb(qlusbModeLibusb);
        if (!device) GTEST_SKIP() << "libusb cannot be initialised here";
        gBus = &bus;
        qlusbLibusb_SetIO(&kFakeIO);
        // What a successful open and claim leave behind.
        device->handle = reinterpret_cast<libusb_device_handle*>(&bus);
        device->state = qlusbStateReady;
        device->interfaceNumber = 1;
        device->outEndpoint = 0x01;
        device->inEndpoint = 0x81;
        device->outMaxPacketSize = 512;
        device->inMaxPacketSize = 512;
    }
    void TearDown() override {
        if (device) {
            EXPECT_EQ(qlusb_destroy(&device), aErrNone);
        }
        qlusbLibusb_SetIO(nullptr);
        gBus = nullptr;
        Quadrelle_libusb_exit();
    }
    FakeBus bus;
    qlusbDevice* device = nullptr;
};

} // namespace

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

TEST_F(LibusbMode, PartialTransfersAdvanceAndTenFailuresEndTheWrite) {
    bus.outLimit = 100;
    std::vector<uint8_t> data(250, 0xA5);
    EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrNone);
    EXPECT_EQ(bus.outBytes.size(), 250u);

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

    bus.outLimit = 0;
    bus.outChunks.clear();
    EXPECT_EQ(qlusb_write_to_device(device, data.data(), data.size()), aErrWrite);
    EXPECT_EQ(bus.outChunks.size(), 10u);
}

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

TEST_F(LibusbMode, FourFailingReadsAreNotReadyTheFifthFailsTheDeviceForGood) {
    for (int i = 0; i < 5; ++i)
        bus.ins.push_back({LIBUSB_ERROR_IO, {}});
    bus.ins.push_back({0, {0x42}});
    uint8_t b;
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(qlusb_get_from_device(device, &b), aErrNotReady) << i;
    EXPECT_EQ(qlusb_get_from_device(device, &b), aErrIO);
    EXPECT_EQ(device->state.load(), qlusbStateFailed);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(qlusb_get_from_device(device, &b), aErrIO) << i;
    EXPECT_EQ(qlusb_write_to_device(device, &b, 1), aErrIO);
    EXPECT_EQ(bus.inCalls, 5) << "a failed device does no more transfers";
}

TEST_F(LibusbMode, AnyOtherResultResetsTheErrorCount) {
    for (int i = 0; i < 4; ++i)
        bus.ins.push_back({LIBUSB_ERROR_IO, {}});
    bus.ins.push_back({LIBUSB_ERROR_TIMEOUT, {}});
    for (int i = 0; i < 4; ++i)
        bus.ins.push_back({LIBUSB_ERROR_IO, {}});
    uint8_t b;
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(qlusb_get_from_device(device, &b), aErrNotReady) << i;
    EXPECT_EQ(device->state.load(), qlusbStateReady);
}

TEST_F(LibusbMode, OneInTransferFeedsManyGetsAndATimeOutWithBytesCounts) {
    std::vector<uint8_t> first(700), second{9, 8, 7};
    for (size_t i = 0; i < first.size(); ++i)
        first[i] = uint8_t(i);
    bus.ins.push_back({0, first});
    bus.ins.push_back({LIBUSB_ERROR_TIMEOUT, second});
    bus.ins.push_back({LIBUSB_ERROR_PIPE, {}});
    std::vector<uint8_t> got;
    uint8_t b;
    while (qlusb_get_from_device(device, &b) == aErrNone)
        got.push_back(b);
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(got, first);
    EXPECT_EQ(bus.inCalls, 3) << "700 bytes, 3 bytes, then the stall";
    EXPECT_EQ(bus.clearHalts, 1);
}

TEST_F(LibusbMode, StatesBeforeReadyAndAfterCloseAnswerWithoutTransfers) {
    uint8_t b = 0;
    const struct {
        uint32_t state;
        aErr result;
    } cases[] = {{qlusbStateCreated, aErrNotReady},
                 {qlusbStateOpened, aErrNotReady},
                 {qlusbStateClosed, aErrConnection}};
    for (const auto& c : cases) {
        device->state = c.state;
        EXPECT_EQ(qlusb_get_from_device(device, &b), c.result) << c.state;
        EXPECT_EQ(qlusb_write_to_device(device, &b, 1),
                  c.state == qlusbStateClosed ? aErrConnection : aErrNotReady);
    }
    EXPECT_EQ(bus.inCalls, 0);
    EXPECT_TRUE(bus.outChunks.empty());

    device->state = qlusbStateReady;
    EXPECT_EQ(qlusb_close_quadrelle_device(device), aErrNone);
    EXPECT_EQ(bus.releases, 1);
    EXPECT_EQ(bus.closes, 1);
    EXPECT_EQ(device->state.load(), qlusbStateClosed);
    EXPECT_EQ(device->inEndpoint, 0);
    EXPECT_EQ(qlusb_close_quadrelle_device(device), aErrMode) << "no handle any more";
}
