/*
 * Drives an I2C bus of a module through raw packets on command 8, addressed to the bus index held
 * as the entity index. Each request is {bus, address, length, speed} followed by any data.
 * awaitReply waits for a reply whose leading bytes repeat command, bus and address, then reads a
 * 5-byte header ending in a status byte. That status byte's top bit marks failure and its low bits
 * carry the module's code.
 */
#include "I2CClass.h"

#include <cstring>

namespace Vantorix {
namespace Quadrelle {

namespace {

constexpr uint8_t kReadBit = 1;
constexpr uint8_t kPullupAddress = 1;
constexpr uint8_t kStatusError = 0x80;
constexpr uint8_t kStatusCode = 0x7F;
constexpr uint8_t kReplyHeader = 5; // command, bus, address, count, status

} // namespace

void I2CClass::init(Module* module, uint8_t bus) {
    EntityClass::init(module, cmdI2C, bus);
    speed = 0;
}

aErr I2CClass::setSpeed(uint8_t s) {
    if (s > maxSpeed) return aErrParam;
    speed = s;
    return aErrNone;
}

// On entry, length is the match prefix length; on return, it is the reply's size. That size is at
// least 5 whenever this returns aErrNone.
aErr I2CClass::awaitReply(const uint8_t* match, uint8_t matchLength, uint8_t* reply, uint8_t* length) {
    *length = matchLength;
    aErr err = receivePacket(match, length, reply);
    if (err) return err;
    if (*length < kReplyHeader) return aErrPacket;
    // For example, status 0x85 returns code 5.
    if (reply[4] & kStatusError) return reply[4] & kStatusCode;
    return aErrNone;
}

aErr I2CClass::write(uint8_t address, uint8_t length, const uint8_t* data) {
    if (length > maxTransfer) return aErrSize;
    if (length && !data) return aErrParam;
    uint8_t request[4 + maxTransfer] = {getIndex(), address, length, speed};
    if (length) memcpy(request + 4, data, length);
    aErr err = sendPacket(cmdI2C, uint8_t(4 + length), request);
    if (err) return err;
    // The trailing 0 requires the reply's count byte to be zero.
    const uint8_t match[] = {cmdI2C, getIndex(), address, 0};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t n = 0;
    return awaitReply(match, sizeof match, reply, &n);
}

aErr I2CClass::read(uint8_t address, uint8_t length, uint8_t* buffer) {
    if (length > maxTransfer) return aErrSize;
    if (!buffer) return aErrParam;
    const uint8_t target = uint8_t(address | kReadBit);
    const uint8_t request[] = {getIndex(), target, length, speed};
    aErr err = sendPacket(cmdI2C, sizeof request, request);
    if (err) return err;
    const uint8_t match[] = {cmdI2C, getIndex(), target};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t n = 0;
    if ((err = awaitReply(match, sizeof match, reply, &n))) return err;
    const uint8_t count = reply[3];
    // Never trust the count beyond what arrived or what was asked for.
    if (count > n - kReplyHeader || count > length) return aErrPacket;
    memcpy(buffer, reply + kReplyHeader, count);
    return aErrNone;
}

aErr I2CClass::setPullup(bool on) {
    // The address slot carries kPullupAddress, and the third byte carries the on/off flag instead
    // of a length.
    const uint8_t request[] = {getIndex(), kPullupAddress, uint8_t(on ? 1 : 0)};
    aErr err = sendPacket(cmdI2C, sizeof request, request);
    if (err) return err;
    const uint8_t match[] = {cmdI2C, getIndex(), kPullupAddress};
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t n = 0;
    return awaitReply(match, sizeof match, reply, &n);
}

} // namespace Quadrelle
} // namespace Vantorix
