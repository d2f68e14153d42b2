/*
 * Drives one device module over a Link it owns: the connect methods set up the link and then, in
 * networking mode, autoNetwork asks the module for its address and adopts it. The info queries
 * build a request whose first byte is command 73, send it to moduleAddress, and accept only a
 * reply that begins by repeating the request. debug sends bytes under command 23 and expects them
 * echoed back. Every public method that touches the link first checks that it exists, because the
 * nothrow allocation in the constructor can leave it null.
 */
#include "Module.h"

#include <cstring>
#include <new>

#include "aByteOrder.h"
#include "aTime.h"

namespace Vantorix {
namespace Quadrelle {

namespace {

// autoNetwork sleeps after every failed try, including the last, so a module that never answers
// costs four pauses, about 20 ms in all.
constexpr int kAddressQueryTries = 4;
constexpr uint32_t kAddressQueryPauseMS = 5;

// Module information.
constexpr uint8_t cmdINFO = 73;
constexpr uint8_t infoBUILD = 0xFF;
constexpr uint8_t infoHAS_UEI = 1;
constexpr uint8_t infoCLASS_QUANTITY = 4;
constexpr uint8_t infoSUBCLASS_QUANTITY = 5;
constexpr uint8_t infoENTITY_GROUP = 6;
constexpr uint8_t cmdDEBUG = 23;

} // namespace

Module::Module(uint8_t address) : Module(address, true, 0) {}
Module::Module(uint8_t address, uint8_t model) : Module(address, true, model) {}
// Both shorter constructors delegate here with networking on. The nothrow new leaves link null on
// a failed allocation instead of throwing, which is why each method tests link.
Module::Module(uint8_t address, bool networking, uint8_t model)
    : link(new (std::nothrow) Link("Link")), moduleAddress(address), networkingMode(networking), model(model) {}

Module::~Module() { delete link; }

aErr Module::connect(linkType type, uint32_t serial) {
    // Only this entry point rejects serial 0; discoverAndConnect passes it straight to the link.
    if (serial == 0) return aErrParam;
    return discoverAndConnect(type, serial);
}

aErr Module::discoverAndConnect(linkType type, uint32_t serial) {
    if (!link) return aErrInitialization;
    aErr err = link->discoverAndConnect(type, serial, model);
    // autoNetwork runs only after a successful connect, and it is the only place that can change
    // moduleAddress on its own.
    return err ? err : autoNetwork();
}

aErr Module::connectFromSpec(const linkSpec& spec) {
    if (!link) return aErrInitialization;
    // Refuses to replace the specifier while a connection is live.
    if (link->isConnected()) return aErrBusy;
    aErr err = link->setLinkSpecifier(spec);
    if (!err) err = link->connect();
    return err ? err : autoNetwork();
}

aErr Module::connectThroughLinkModule(Module* router) {
    if (!link) return aErrInitialization;
    // Being connected already counts as success, and nothing is copied from the router.
    if (link->isConnected()) return aErrNone;
    if (!router || !router->link) return aErrInitialization;
    linkSpec spec;
    aErr err = router->link->getLinkSpecifier(&spec);
    if (err) return err;
    aEtherConfig config;
    router->link->getConfig(&config);
    // This module takes over the router's configuration before its own specifier is adjusted.
    if ((err = link->setConfig(config))) return err;
    // Example: for a router reached over USB with its server enabled, this module's spec becomes
    // an AEther one at the server's interface and assigned port. With the server disabled, the USB
    // spec is kept as it is.
    if (config.enabled && spec.type == linkTypeUSB) {
        // The router is reached through its local server: so is this module.
        spec.type = linkTypeAEther;
        spec.ipAddress = config.networkInterface;
        spec.ipPort = config.assignedPort;
    }
    if ((err = link->setLinkSpecifier(spec))) return err;
    if ((err = link->connectThroughLinkModule(*router->link))) return err;
    // autoNetwork returns at once when networking is off, so later reconnects never replace the
    // address the caller set for the router's network.
    networkingMode = false;
    return aErrNone;
}

aErr Module::reconnect() {
    if (!link) return aErrInitialization;
    aErr err = link->connect();
    return err ? err : autoNetwork();
}

aErr Module::disconnect() {
    if (!link) return aErrInitialization;
    return link->disconnect();
}

aErr Module::enablePacketLog(const char* path) {
    return link ? link->enablePacketLog(path) : aErrConfiguration;
}

aErr Module::disablePacketLog() { return link ? link->disablePacketLog() : aErrConfiguration; }

bool Module::isConnected() { return link && link->isConnected(); }

aLinkStatus Module::getStatus() { return link ? link->getStatus() : aLinkStatusPacketError; }

aErr Module::autoNetwork() {
    // With networking off the connect succeeds and moduleAddress is left untouched.
    if (!networkingMode) return aErrNone;
    aErr err = aErrNotReady;
    for (int attempt = 0; attempt < kAddressQueryTries; ++attempt) {
        uint8_t address = 0;
        // link is not tested here because every caller has already returned on a null link.
        err = link->getModuleAddress(&address);
        if (!err) {
            // Example: with moduleAddress 2, an answer of 4 makes it 4, while an answer of 0
            // leaves it at 2.
            if (address != 0 && address != moduleAddress) moduleAddress = address;
            break;
        }
        aTime_MSSleep(kAddressQueryPauseMS);
    }
    // After four failures the error from the last query is returned.
    return err;
}

aErr Module::getLinkSpecifier(linkSpec* spec) { return link ? link->getLinkSpecifier(spec) : aErrNotReady; }
aErr Module::getConfig(aEtherConfig* config) { return link ? link->getConfig(config) : aErrNotReady; }
aErr Module::setConfig(const aEtherConfig& config) { return link ? link->setConfig(config) : aErrNotReady; }

aErr Module::infoExchange(const uint8_t* request, uint8_t length, uint8_t* reply, uint8_t* replyLength) {
    if (!link) return aErrInitialization;
    if (!link->isConnected()) return aErrConnection;
    // request[0] travels as the packet's command and the remaining length - 1 bytes as its data,
    // so length must be at least 1.
    aErr err = link->sendPacket(moduleAddress, request[0], uint8_t(length - 1), request + 1);
    if (err) return err;
    *replyLength = 1;
    // replyLength goes in as 1 alongside request, the same pattern debug uses with its single
    // match byte. Afterwards it holds the reply length that the callers check.
    return link->receivePacket(moduleAddress, request, replyLength, reply);
}

aErr Module::getBuild(uint32_t* build) {
    if (!build) return aErrParam;
    const uint8_t request[] = {cmdINFO, infoBUILD};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if (!link) return aErrInitialization;
    if (!link->isConnected()) return aErrConnection;
    aErr err = link->sendPacket(moduleAddress, cmdINFO, 1, request + 1);
    if (err) return err;
    // Unlike in infoExchange, length goes in as 2, the whole request. An accepted answer is 6
    // bytes, with the build read big-endian from offset 2.
    length = sizeof request;
    if ((err = link->receivePacket(moduleAddress, request, &length, reply))) return err;
    if (length != 6) return aErrSize;
    *build = aByteOrder_GetBE32(reply + 2);
    return aErrNone;
}

aErr Module::hasUEI(uint8_t command, uint8_t option, uint8_t index, uint8_t flags) {
    // The low six flag bits must be clear, and the top two may not both be set. For example, 0x40
    // and 0x80 pass, while 0xC0 and 0x01 are rejected.
    if ((flags & 0x3F) || (flags & 0xC0) == 0xC0) return aErrParam;
    const uint8_t request[] = {cmdINFO, infoHAS_UEI, command, option, index, flags};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    aErr err = infoExchange(request, sizeof request, reply, &length);
    if (err) return err;
    // Only the first five bytes are compared, so the flags byte may differ in the reply. Byte 5 is
    // the module's answer and is returned as the aErr value itself.
    if (length != 6 || memcmp(reply, request, 5) != 0) return aErrUnknown;
    return reply[5];
}

// Example: classQuantity sends {73, 4, command} with length 3. The reply must be 4 bytes that
// begin with those three, and reply[3] becomes the count. Any other length or any changed byte
// yields aErrUnknown.
aErr Module::infoByte(const uint8_t* request, uint8_t length, uint8_t* value) {
    if (!value) return aErrParam;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    aErr err = infoExchange(request, length, reply, &replyLength);
    if (err) return err;
    // The answer repeats the request and adds the value.
    if (replyLength != length + 1 || memcmp(reply, request, length) != 0) return aErrUnknown;
    *value = reply[length];
    return aErrNone;
}

aErr Module::classQuantity(uint8_t command, uint8_t* count) {
    const uint8_t request[] = {cmdINFO, infoCLASS_QUANTITY, command};
    return infoByte(request, sizeof request, count);
}

aErr Module::subClassQuantity(uint8_t command, uint8_t index, uint8_t* count) {
    const uint8_t request[] = {cmdINFO, infoSUBCLASS_QUANTITY, command, index};
    return infoByte(request, sizeof request, count);
}

aErr Module::entityGroup(uint8_t command, uint8_t index, uint8_t* group) {
    const uint8_t request[] = {cmdINFO, infoENTITY_GROUP, command, index};
    return infoByte(request, sizeof request, group);
}

aErr Module::debug(const uint8_t* bytes, uint8_t count) {
    if (count && !bytes) return aErrParam;
    // The limit leaves room in the reply buffer for the command byte that the echo starts with.
    if (count > aPACKET_MAX_DATA - 1) return aErrParam;
    if (!link) return aErrInitialization;
    aErr err = link->sendPacket(moduleAddress, cmdDEBUG, count, bytes);
    if (err) return err;
    const uint8_t match = cmdDEBUG;
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 1;
    if ((err = link->receivePacket(moduleAddress, &match, &length, reply))) return err;
    // The reply must be the command byte followed by exactly the bytes sent; a short, long or
    // altered echo is aErrIO. With count 0, only a one-byte reply is accepted.
    if (length != count + 1 || (count && memcmp(reply + 1, bytes, count) != 0)) return aErrIO;
    return aErrNone;
}

} // namespace Quadrelle
} // namespace Vantorix
