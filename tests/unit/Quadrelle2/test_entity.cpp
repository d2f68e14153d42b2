/*
 * Drives a Module and the SystemClass and I2CClass wrappers against a scripted module served by
 * PythonPeer on a loopback TCP port. SetUp starts the script, connects a Module through a loopback
 * spec for its port, and binds a SystemClass to that module. Each test then checks returned
 * values, the error codes the script sends, timeouts on silence, and how byte values are split
 * into packets. The script keeps its stored byte values and the sequence bytes of recent writes
 * for the life of one test, so a write and a later read see each other. ModuleWithoutLink checks
 * what a Module and an unbound SystemClass answer with no connection.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "I2CClass.h"
#include "Module.h"
#include "SystemClass.h"
#include "tests/unit/support/PythonPeer.h"

using namespace Vantorix::Quadrelle;

// A scripted module on a loopback TCP port. It speaks the packet wire form and answers only
// what these tests ask, so that every reply shape (value, error, multi-packet bytes, silence)
// is under the test's control.
namespace {

// Defines ADDR, the state, send() and handle(address, payload); PythonPeer::startModule serves it.
const char* kPeer = R"(
import sys
ADDR = 2
stored = {32: b'Bench hub'}
last_seqs = []
incoming = {}
def send(payload, address=ADDR):
    c.sendall(bytes((address, len(payload))) + payload)
def send_bytes(cmd, opt, idx, data):
    chunks = [data[i:i+24] for i in range(0, len(data), 24)] or [b'']
    for n, ch in enumerate(chunks):
        send(bytes((cmd, opt, idx)) + ch + bytes(((n & 0x7F) | (0x80 if n < len(chunks) - 1 else 0),)))
def handle(address, p):
    global last_seqs
    if address == 0xAD: send(b''); return
    if address == 0xAF or not p: return
    cmd = p[0]
    if cmd == 23: send(p); return
    if cmd == 73 and p[1:2] == b'\xff': send(b'\x49\xff\x00\x00\x10\xe1'); return
    if cmd == 8:
        bus, a = p[1], p[2]
        send(p[:3] + bytes((0, 0 if a == 0x40 else 0x80 | 3)))
        return
    if cmd != 3 or len(p) < 3: return
    op, opt, idx = p[1] & 0xC0, p[1] & 0x3F, p[2] & 0x1F
    if op == 0x40:
        if opt == 9: send(bytes((3, opt, idx)) + (0x40F5849A).to_bytes(4, 'big'))
        elif opt == 7: send(bytes((3, opt, idx | 0x80, 29)))
        elif opt == 8: send(bytes((3, opt, idx, 0x19)))
        elif opt == 39: send(bytes((3, opt, idx, p[3])) + (0x1000 + p[3]).to_bytes(4, 'big'))
        elif opt == 40: send(bytes((3, opt, idx)) + bytes(last_seqs[-4:]).rjust(4, b'\0'))
        elif opt in stored: send_bytes(3, opt, idx, stored[opt])
        return  # anything else: silence
    if op == 0x80:
        if opt == 3: send(bytes((3, 0xC0 | opt, idx | 0x80, 13))); return
        if opt in (31, 32):
            seq = p[-1]; last_seqs.append(seq)
            incoming.setdefault(opt, b'')
            incoming[opt] += p[3:-1]
            if not seq & 0x80:
                stored[opt] = incoming.pop(opt); send(bytes((3, 0xC0 | opt, idx)))
            return
        send(bytes((3, 0xC0 | opt, idx)))
)";

class ScriptedModule : public ::testing::Test {
  protected:
    void SetUp() override {
        // startModule returns 0 when the scripted peer could not be started.
        int port = peer_.startModule(kPeer);
        ASSERT_NE(port, 0);
        // Made with address 0; after connecting, the module takes the address the script reports
        // (2).
        module_ = new Module(0);
        ASSERT_EQ(module_->connectFromSpec(testsupport::LoopbackModuleSpec(port)), aErrNone);
        // Bound only once the connection exists, at index 0.
        system_.init(module_, 0);
    }
    void TearDown() override {
        // TearDown runs before the fixture's members are destroyed, so the connection closes while
        // peer_ still exists.
        delete module_;
    }
    testsupport::PythonPeer peer_;
    Module* module_ = nullptr;
    SystemClass system_;
};

// Whole milliseconds on the monotonic clock, so wall-clock changes cannot skew the timing checks.
long sMillisSince(std::chrono::steady_clock::time_point start) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                    .count());
}

} // namespace

TEST_F(ScriptedModule, ConnectAdoptsTheAddressTheModuleReports) { EXPECT_EQ(module_->getModuleAddress(), 2); }

TEST_F(ScriptedModule, GettersReturnValuesAndErrorRepliesReturnTheModulesCode) {
    uint32_t serial = 0;
    EXPECT_EQ(system_.getSerialNumber(&serial), aErrNone);
    // The script answers option 9 with these four bytes, high byte first.
    EXPECT_EQ(serial, 0x40F5849Au);
    uint8_t model = 0;
    EXPECT_EQ(system_.getModel(&model), aErrNone);
    EXPECT_EQ(model, 0x19);
    uint32_t version = 0xDEADBEEF;
    // The script answers this getter with an error reply (index with 0x80 set, then a code byte),
    // so the getter returns that code and leaves the output alone.
    EXPECT_EQ(system_.getVersion(&version), aErrInvalidOption);
    EXPECT_EQ(version, 0xDEADBEEFu) << "a failed get must not touch the output";
    uint32_t word = 0;
    EXPECT_EQ(system_.getUEI32(systemUniqueIdentifier, 3, &word), aErrNone);
    // Option 39 echoes the index back: 0x1000 + 3.
    EXPECT_EQ(word, 0x1003u);
    // A null output is refused with aErrParam.
    EXPECT_EQ(system_.getUEI32(systemUniqueIdentifier, nullptr), aErrParam);
}

TEST_F(ScriptedModule, SetsAwaitTheAcknowledgementAndReportErrorReplies) {
    EXPECT_EQ(system_.setLED(7), aErrNone);
    // The script answers one set option with error code 13, which comes back as aErrRange; other
    // sets receive a plain acknowledgement.
    EXPECT_EQ(system_.setHBInterval(5), aErrRange);
    EXPECT_EQ(system_.routeToMe(true), aErrNone);
}

TEST_F(ScriptedModule, ByteValuesTravelInChunksWithSequenceBytes) {
    struct Case {
        size_t size;
        uint32_t lastSequenceBytes;
    };
    // 24 bytes fit one packet; 25 need two (continue bit on the first); nothing is one packet too.
    const Case cases[] = {{24, 0x00}, {25, 0x8001}, {0, 0x00}, {100, 0x81828304}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> name(c.size);
        for (size_t i = 0; i < c.size; ++i) name[i] = uint8_t('a' + i % 26);
        ASSERT_EQ(system_.setName(name.data(), name.size()), aErrNone);
        uint32_t sequences = 0;
        ASSERT_EQ(system_.getUEI32(40, &sequences), aErrNone);
        // Sequences accumulate across cases, so for the single-chunk case only its own last byte,
        // 0, is compared.
        if (c.size == 24) {
            EXPECT_EQ(sequences & 0xFFu, c.lastSequenceBytes);
        } else if (c.size != 0) {
            EXPECT_EQ(sequences, c.lastSequenceBytes);
        }
        uint8_t back[128];
        // 99 is a sentinel, so the check proves length was rewritten, even to 0.
        size_t length = 99;
        ASSERT_EQ(system_.getName(back, sizeof back, &length), aErrNone);
        ASSERT_EQ(length, c.size);
        if (c.size) {
            EXPECT_EQ(memcmp(back, name.data(), c.size), 0);
        }
    }
}

TEST_F(ScriptedModule, ByteValueLargerThanTheBufferIsRefused) {
    uint8_t small[4];
    size_t length = 0;
    // The stored name "Bench hub" is 9 bytes, more than the 4-byte buffer.
    EXPECT_EQ(system_.getName(small, sizeof small, &length), aErrMemory);
    EXPECT_EQ(system_.getName(nullptr, 4, &length), aErrParam);
    EXPECT_EQ(system_.getName(small, 0, &length), aErrParam);
}

TEST_F(ScriptedModule, SilentModuleTimesOutAfterOneSecondOrFourForLargeByteValues) {
    uint32_t uptime = 0;
    auto start = std::chrono::steady_clock::now();
    // The script stays silent for this getter, so the call ends on its timeout.
    EXPECT_EQ(system_.getUptime(&uptime), aErrTimeout);
    long small = sMillisSince(start);
    EXPECT_GE(small, 950);
    EXPECT_LT(small, 3000);

    // Large enough that the call waits four seconds for its reply rather than one, as the bound
    // below expects.
    std::vector<uint32_t> config(251); // 1004 bytes
    size_t count = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(system_.getInputPowerBehaviorConfig(config.data(), config.size(), &count), aErrTimeout);
    EXPECT_GE(sMillisSince(start), 3950);
}

TEST_F(ScriptedModule, RawPacketsModuleInformationAndEcho) {
    uint32_t build = 0;
    // Command 73 with option 0xff answers with 0x10E1 in its last two bytes.
    EXPECT_EQ(module_->getBuild(&build), aErrNone);
    EXPECT_EQ(build, 0x10E1u);

    Link* link = module_->getLink();
    uint8_t data[28] = {};
    // 28 payload bytes exceed the command byte plus 27 data bytes, so the call fails with
    // aErrParam.
    EXPECT_EQ(link->sendPacket(2, 23, 28, data), aErrParam);
    // Addresses 3 and 0 are refused as packets with aErrPacket.
    EXPECT_EQ(link->sendPacket(3, 23, 1, data), aErrPacket);
    EXPECT_EQ(link->sendPacket(0, 23, 1, data), aErrPacket);
    uint8_t echo[27];
    for (int i = 0; i < 27; ++i) echo[i] = uint8_t(i + 1);
    // The largest payload there is: the command byte and 27 data bytes, echoed back whole.
    EXPECT_EQ(module_->debug(echo, sizeof echo), aErrNone);
}

TEST_F(ScriptedModule, I2CWriteReportsAcknowledgeOrTheModulesCode) {
    I2CClass i2c;
    i2c.init(module_, 0);
    // Speeds above 3 are out of range.
    EXPECT_EQ(i2c.setSpeed(4), aErrParam);
    EXPECT_EQ(i2c.setSpeed(3), aErrNone);
    const uint8_t probe[2] = {0, 0};
    EXPECT_EQ(i2c.write(0x40, sizeof probe, probe), aErrNone);
    // The script acknowledges only address 0x40; any other gets a code with 0x80 set, returned as
    // aErrNotFound.
    EXPECT_EQ(i2c.write(0x42, sizeof probe, probe), aErrNotFound);
    uint8_t big[24] = {};
    // 24 bytes exceed what a single write accepts, so the call fails with aErrSize.
    EXPECT_EQ(i2c.write(0x40, 24, big), aErrSize);
}

TEST(ModuleWithoutLink, RefusalsBeforeAnyConnection) {
    Module module(2);
    // Connecting by type with serial 0 is refused, and the module stays disconnected.
    EXPECT_EQ(module.connect(linkTypeTCPIP, 0), aErrParam);
    EXPECT_FALSE(module.isConnected());
    linkSpec spec;
    EXPECT_EQ(module.getLinkSpecifier(&spec), aErrNotFound);
    aEtherConfig config;
    config.enabled = false;
    // Configuration is set and read back without a link; networkInterface reads back as loopback.
    EXPECT_EQ(module.setConfig(config), aErrNone);
    aEtherConfig back;
    EXPECT_EQ(module.getConfig(&back), aErrNone);
    EXPECT_FALSE(back.enabled);
    EXPECT_EQ(back.networkInterface, inet_addr("127.0.0.1"));
    // A module that never connected still hands out a Link, whose send reports aErrConnection.
    EXPECT_EQ(module.getLink()->sendPacket(2, 3, 0, nullptr), aErrConnection);

    SystemClass unbound;
    uint32_t serial = 0;
    // A SystemClass never passed to init has no module and answers aErrResource.
    EXPECT_EQ(unbound.getSerialNumber(&serial), aErrResource);
    EXPECT_EQ(unbound.sendPacket(3, 0, nullptr), aErrResource);
}
