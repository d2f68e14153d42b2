// The upgrade exchange against a loader on a loopback socket, through the whole link stack.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "Module.h"
#include "tests/unit/updater/FakeLoader.h"
#include "updater/Updater.h"
#include "updater/UpdaterEntity.h"

using Vantorix::Quadrelle::aEtherConfig;
using Vantorix::Quadrelle::Module;

namespace {

// Keeps only the last progress fraction, so a test can check that a transfer reported completion.
class QuietDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double fraction, const char*) override { last = fraction; }
    void update_spinner(bool, const char*) override {}
    void info_message(const char*) override {}
    void error_message(const char*) override {}
    double last = 0;
};

// A block as the BIRD file holds it: 4-byte big-endian load address, then the bytes.
std::vector<uint8_t> Block(uint32_t address, size_t size) {
    // The bytes after the address follow i * 7 + 3 truncated to 8 bits, so the checksum depends on
    // every byte.
    std::vector<uint8_t> b = {uint8_t(address >> 24), uint8_t(address >> 16), uint8_t(address >> 8),
                              uint8_t(address)};
    for (size_t i = 0; i < size; ++i) b.push_back(uint8_t(i * 7 + 3));
    return b;
}

// Each test gets a new loader and module. loader is declared before module, so it is built first
// and destroyed after the module disconnects.
class UpgradeExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        aEtherConfig config;
        // The module is given a configuration with ether disabled and no fallback before
        // connecting to the loader's TCP specifier.
        config.enabled = false;
        config.fallback = false;
        ASSERT_EQ(aErrNone, module.setConfig(config));
        ASSERT_EQ(aErrNone, module.connectFromSpec(loader.spec()));
    }
    void TearDown() override { module.disconnect(); }

    FakeLoader loader;
    Module module{FakeLoader::kAddress};
    QuietDisplay display;
};

TEST_F(UpgradeExchange, LoaderBlockGoesAsDataPacketsOf26ThenOneChecksum) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    // The first four bytes are the address. Only the 56 bytes after it are sent, as 26 + 26 + 4.
    std::vector<uint8_t> block = Block(0x20000000, 56);
    uint16_t size = 0;
    ASSERT_EQ(aErrNone, entity.LoaderInit());
    ASSERT_EQ(aErrNone, entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, size));
    EXPECT_EQ(512, size);
    ASSERT_EQ(aErrNone, entity.LoaderTransfer(block.data(), uint32_t(block.size())));
    ASSERT_EQ(aErrNone, entity.LoaderStart());
    FakeLoader::Counts c = loader.counts();
    EXPECT_EQ((std::vector<unsigned>{26, 26, 4}), c.dataSizes);
    EXPECT_EQ(1u, c.sums);
    EXPECT_EQ(1u, c.loads);
}

TEST_F(UpgradeExchange, FirmwareBlockIsSentVerifiedAndWrittenUnitByUnit) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    // The 1000 data bytes make two units at the loader's 512-byte size, 512 and then 488, each
    // checksummed before its write. bytes staying 1000 shows that the address is not sent.
    std::vector<uint8_t> block = Block(0, 1000);
    uint16_t size = 0;
    ASSERT_EQ(aErrNone, entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, size));
    ASSERT_EQ(aErrNone, entity.FirmwareTransfer(block.data(), uint32_t(block.size()), size, display));
    FakeLoader::Counts c = loader.counts();
    EXPECT_EQ((std::vector<unsigned>{512, 488}), c.writes);
    EXPECT_EQ(2u, c.sums);
    EXPECT_EQ(1000u, c.bytes);
    EXPECT_DOUBLE_EQ(1.0, display.last);
}

TEST_F(UpgradeExchange, WithoutValidationNoChecksumIsAsked) {
    UpdaterEntity entity;
    // With the third argument false, the 600 bytes go as 512 + 88 with no checksum request.
    entity.init(&module, 0, false, false);
    std::vector<uint8_t> block = Block(0, 600);
    ASSERT_EQ(aErrNone, entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 512, display));
    EXPECT_EQ(0u, loader.counts().sums);
    EXPECT_EQ((std::vector<unsigned>{512, 88}), loader.counts().writes);
}

TEST_F(UpgradeExchange, UEIDataSendsAUnitAsOneByteTransferOfChunksOf24) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    ASSERT_EQ(aErrNone, entity.CheckUEIDataSupport());
    ASSERT_TRUE(entity.usesUEIData());
    ASSERT_EQ(aErrNone, entity.CheckPooledPacketsSupport());
    // One 512-byte unit needs 22 chunks of at most 24 bytes (21 × 24 = 504, then 8). Only the last
    // chunk completes a transfer, and no DATA packet is used.
    std::vector<uint8_t> block = Block(0, 512);
    ASSERT_EQ(aErrNone, entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 512, display));
    FakeLoader::Counts c = loader.counts();
    EXPECT_EQ(22u, c.ueiPackets);
    EXPECT_EQ(1u, c.ueiTransfers);
    EXPECT_EQ(0u, c.dataPackets);
    EXPECT_EQ(1u, c.sums);
}

TEST_F(UpgradeExchange, ModuleWithoutUEIDataKeepsDataPackets) {
    // The has-UEI reply then ends in 29, which CheckUEIDataSupport rejects, leaving usesUEIData
    // false.
    loader.ueiData = false;
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    EXPECT_NE(aErrNone, entity.CheckUEIDataSupport());
    EXPECT_FALSE(entity.usesUEIData());
}

TEST_F(UpgradeExchange, RefusedChunksAreResentButNotForever) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    std::vector<uint8_t> block = Block(0x20000000, 30);
    // Exactly the allowed number of refusals is recovered from. dataSizes records only accepted
    // packets, so it stays {26, 4}.
    loader.wrongCounts = UpdaterEntity::kMaxWrongCountResends;
    EXPECT_EQ(aErrNone, entity.LoaderTransfer(block.data(), uint32_t(block.size())));
    EXPECT_EQ((std::vector<unsigned>{26, 4}), loader.counts().dataSizes);

    uint16_t size = 0;
    // A new prepare resets the loader's sum and count before the second attempt, where one refusal
    // more than the limit ends in aErrInvalidOption.
    ASSERT_EQ(aErrNone, entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, size));
    loader.wrongCounts = UpdaterEntity::kMaxWrongCountResends + 1;
    EXPECT_EQ(aErrInvalidOption, entity.LoaderTransfer(block.data(), uint32_t(block.size())));
}

TEST_F(UpgradeExchange, ModuleFailuresAreInvalidOption) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    std::vector<uint8_t> block = Block(0, 100);
    uint16_t size = 0;

    // A wrong checksum stops the unit before any write is asked for.
    loader.wrongSums = 1;
    EXPECT_EQ(aErrInvalidOption, entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 512, display));
    EXPECT_TRUE(loader.counts().writes.empty());

    loader.prepareStatus = 1;
    EXPECT_EQ(aErrInvalidOption, entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, size));
    // Restored so that the block-size case below fails for its own reason.
    loader.prepareStatus = 0;

    // A unit size of 0 would never move the transfer on.
    loader.blockSizeReply = 0;
    // Set to a nonzero value to show that a failed prepare leaves the caller's size untouched.
    size = 77;
    EXPECT_EQ(aErrInvalidOption, entity.TransferPrepare(block.data(), uint32_t(block.size()), 0, size));
    EXPECT_EQ(77, size);
    EXPECT_EQ(aErrInvalidOption, entity.FirmwareTransfer(block.data(), uint32_t(block.size()), 0, display));
}

TEST_F(UpgradeExchange, BlocksShorterThanTheirAddressAreRefused) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    // Three bytes is shorter than the 4-byte address, so every call refuses them and no prepare
    // reaches the loader.
    uint8_t three[3] = {0, 0, 0};
    uint16_t size = 0;
    EXPECT_EQ(aErrParam, entity.TransferPrepare(three, 3, 0, size));
    EXPECT_EQ(aErrParam, entity.LoaderTransfer(three, 3));
    EXPECT_EQ(aErrParam, entity.FirmwareTransfer(three, 3, 512, display));
    EXPECT_EQ(0u, loader.counts().prepares);
}

TEST(UpgradeEntityWithoutLink, SendsFailWithoutTouchingAnything) {
    // The module is never connected, so each send fails.
    Module module(2);
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    QuietDisplay display;
    EXPECT_NE(aErrNone, entity.LoaderInit());
    EXPECT_NE(aErrNone, entity.LoaderReboot(display));
}

}  // namespace
