// The upgrade exchange with a module's boot loader, command 95. Every request is a raw
// packet [95, sub-command, ...]; every reply is the first inbound packet that starts with
// the two bytes awaited.
#include "updater/UpdaterEntity.h"

#include <algorithm>
#include <cstring>

#include "SystemClass.h"
#include "aPacket.h"
#include "aTime.h"
#include "aUEI.h"
#include "display/Log.h"

using Vantorix::Quadrelle::Link;
using Vantorix::Quadrelle::Module;
using Vantorix::Quadrelle::SystemClass;

namespace {

// A status byte of zero is the only reply the loader code here treats as success.
constexpr uint8_t kStatusOK = 0;
// Reply sizes the parsing relies on: [95, sub, ...].
constexpr uint8_t kInitReplyMin = 6;      // base in bytes 2-5
// Each minimum counts the two matched header bytes, so a reply shorter than its minimum is refused
// before any byte past the header is read.
constexpr uint8_t kDataReplyMin = 3;      // count in byte 2
constexpr uint8_t kStatusReplyMin = 3;    // status in byte 2
constexpr uint8_t kPrepareReplyMin = 5;   // block size in bytes 3-4
constexpr uint8_t kSumReplyMin = 7;       // checksum in bytes 3-6
constexpr uint8_t kAddressBytes = 4;

// With five attempts in each of the two reconnect phases, a 500 ms delay gives _reconnect up to
// ten sleeps, about five seconds, before it gives up.
constexpr uint32_t kLoaderStartReconnectDelayMS = 500;
constexpr int kReconnectAttempts = 5;
// The serial number a module's loader answers to before it knows its own.
constexpr uint32_t kDefaultLoaderSerial = 0xBFEEFAEB;
constexpr uint32_t kRebootPollMS = 250;
// The top bit of the protocol feature word; CheckPooledPacketsSupport turns pooled packets on only
// when it is set.
constexpr uint32_t kPooledPacketsFeature = 0x80000000u;
constexpr uint8_t kUEISetFlag = 0x80;
const char kVerifyingLabel[] = "Verifying Update";

// Reads the load address from the first four bytes of an image, which every transfer method skips
// before sending data.
uint32_t sLoadAddress(const uint8_t* data) { return uint32_t(aUEI_RetrieveInt(data)); }

// A plain byte sum that wraps modulo 2^32; for example bytes {0xFF, 0x01} give 0x100. It is
// compared with the module's own checksum after a block.
uint32_t sSum(const uint8_t* bytes, uint32_t count) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < count; ++i) sum += bytes[i];
    return sum;
}

} // namespace

// The entity is bound to the upgrade command, and every send and receive below goes through it.
// UEI data starts off here; only a successful CheckUEIDataSupport turns it on.
void UpdaterEntity::init(Module* module, uint8_t index, bool validate, bool indirect) {
    EntityClass::init(module, cmdUPGRADE, index);
    module_ = module;
    validateTransfers = validate;
    throughRouter = indirect;
    useUEIData = false;
}

// The payload excludes the command byte, which sendPacket adds, so requests below begin with the
// sub-command.
aErr UpdaterEntity::send(uint8_t length, const uint8_t* payload) { return sendPacket(cmdUPGRADE, length, payload); }

aErr UpdaterEntity::await(uint8_t sub, uint8_t* reply, uint8_t* length) {
    const uint8_t match[2] = {cmdUPGRADE, sub};
    *length = sizeof match;
    // The length passed in is the size of the two-byte match, and on return it holds the length of
    // the reply that was received.
    return receivePacket(match, length, reply);
}

// Must come first in the exchange; the reply carries the loader's load base, which is logged and
// not kept.
aErr UpdaterEntity::LoaderInit() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Initialization {cmdUPGRADE, val_UPGRADE_INIT}\n");
    const uint8_t request[] = {val_UPGRADE_INIT};
    aErr err = send(sizeof request, request);
    if (err) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_INIT (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if ((err = await(val_UPGRADE_INIT, reply, &length))) return err;
    if (length < kInitReplyMin) return aErrPacket;
    const uint32_t base = uint32_t(aUEI_RetrieveInt(reply + 2));
    Log::log(DEBUG_Network_FIRM, "NETWORK: load base = %d [%08X]\n", int(base), base);
    return aErrNone;
}

// Sends the flags and the image's four address bytes, and answers with the loader's block size
// through blockSize, which FirmwareTransfer then needs. The reply comes under the status
// sub-command, not the prepare one.
aErr UpdaterEntity::TransferPrepare(const uint8_t* data, uint32_t length, uint8_t flags, uint16_t& blockSize) {
    if (!data || length < kAddressBytes) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: TransferPrepare(..., %d, %02X, %d)\n", int(length), flags, blockSize);
    Log::log(DEBUG_Network_FIRM,
             "NETWORK: TransferPrepare {cmdUPGRADE, val_UPGRADE_PREPARE, %02X, [%02X %02X %02X %02X]} \n", flags,
             data[0], data[1], data[2], data[3]);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Address: %d\n", int(sLoadAddress(data)));
    const uint8_t request[] = {val_UPGRADE_PREPARE, flags, data[0], data[1], data[2], data[3]};
    aErr err = send(sizeof request, request);
    if (err) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_PREPARE (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t replyLength = 0;
    if ((err = await(val_UPGRADE_STATUS, reply, &replyLength))) return err;
    const uint16_t size =
        replyLength >= kPrepareReplyMin ? uint16_t(aUEI_RetrieveShort(reply + 3)) : uint16_t(0);
    // A unit size of 0 would leave the transfer without progress: the loader is refused.
    if (replyLength < kPrepareReplyMin || reply[2] != kStatusOK || size == 0) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or error reply when initializing loader for firmware.\n");
        return aErrInvalidOption;
    }
    blockSize = size;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated firmware init [%d block size]\n", int(blockSize));
    return aErrNone;
}

// Sends the whole image after its address in one _block_transfer call, with no block splitting and
// no write step, unlike FirmwareTransfer.
aErr UpdaterEntity::LoaderTransfer(const uint8_t* data, uint32_t length) {
    if (!data || length < kAddressBytes) return aErrParam;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Transfer (addr=%08X, len=%d)\n", sLoadAddress(data),
             int(length - kAddressBytes));
    uint32_t counter = 0;
    return _block_transfer(data + kAddressBytes, length - kAddressBytes, counter);
}

// Success is a load reply either on the current link or, failing that, after _reconnect; any
// failure after sending is reported as a timeout whatever the underlying error was.
aErr UpdaterEntity::LoaderStart() {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader Start {cmdUPGRADE, val_UPGRADE_LOAD}\n");
    const uint8_t request[] = {val_UPGRADE_LOAD};
    aErr err = send(sizeof request, request);
    if (err) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_LOAD (%d)\n", int(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    if (await(val_UPGRADE_LOAD, reply, &length) == aErrNone) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start\n");
        return aErrNone;
    }
    // The module usually drops its link while it starts the loader.
    err = _reconnect(kLoaderStartReconnectDelayMS);
    if (err) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader. [%d, %s]\n", int(err),
                 aError_GetErrorText(err));
        return aErrTimeout;
    }
    if ((err = await(val_UPGRADE_LOAD, reply, &length))) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Invalid or reply when starting loader (Reconnect). [%d, %s]\n",
                 int(err), aError_GetErrorText(err));
        return aErrTimeout;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated start (Reconnect)\n");
    return aErrNone;
}

// Asks the module whether the UEI data sub-command exists at this entity's index. On success all
// later block transfers go as one UEI write instead of chunked data packets.
aErr UpdaterEntity::CheckUEIDataSupport() {
    if (!module_) return aErrResource;
    aErr err = module_->hasUEI(cmdUPGRADE, val_UPGRADE_DATA_UEI, getIndex(), kUEISetFlag);
    Log::log(DEBUG_Network_FIRM, "NETWORK: CheckUEIDataSupport: Error: %d\n", int(err));
    if (err == aErrNone) useUEIData = true;
    return err;
}

// A module without the feature bit is not an error: the call returns success and leaves the link
// unchanged. With the bit set but no link, it returns a connection error.
aErr UpdaterEntity::CheckPooledPacketsSupport() {
    if (!module_) return aErrResource;
    SystemClass system;
    system.init(module_, 0);
    uint32_t features = 0;
    aErr err = system.getProtocolFeatures(&features);
    Log::log(DEBUG_Network_FIRM, "NETWORK: Protocol Version: %d Error: %d\n", int(features), int(err));
    if (err) return err;
    if (!(features & kPooledPacketsFeature)) return aErrNone;
    Link* l = module_->getLink();
    return l ? l->enablePooledPackets(true) : aErrConnection;
}

// Splits the image after its address into blockSize pieces; each piece is sent, then committed
// with FirmwareWrite before the next one. For example, 1028 bytes with a block size of 256 leave
// 1024 bytes of data, which go as four blocks.
aErr UpdaterEntity::FirmwareTransfer(const uint8_t* data, uint32_t length, uint16_t blockSize,
                                     UpdaterDisplayInterface& display) {
    if (!data || length < kAddressBytes) return aErrParam;
    if (blockSize == 0) return aErrInvalidOption;
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Transfer (addr=%08X, len=%d)\n", sLoadAddress(data),
             int(length - kAddressBytes));
    uint32_t remaining = length - kAddressBytes;
    const uint8_t* cursor = data + kAddressBytes;
    uint32_t counter = 0;
    aErr err = aErrNone;
    // Log timestamps are switched off while progress is drawn and put back afterwards; every exit
    // from the loop passes the restore.
    const bool timestamped = Log::timestamped;
    Log::timestamped = false;
    display.display_progress(true);
    while (remaining > 0 && err == aErrNone) {
        const uint32_t chunk = std::min<uint32_t>(blockSize, remaining);
        err = _block_transfer(cursor, chunk, counter);
        if (err) break;
        remaining -= chunk;
        cursor += chunk;
        ++counter;
        // Progress divides by the full length, address included; in the 1028-byte example the
        // first block shows (1028 - 768) / 1028, about 0.25, and the last shows 1.0.
        display.update_progress(double(length - remaining) / double(length), nullptr);
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(chunk),
                 int(remaining), int(length));
        // A failed write leaves err set, which ends the loop through its condition before the next
        // block.
        err = FirmwareWrite(chunk);
    }
    display.display_progress(false);
    Log::timestamped = timestamped;
    Log::log(DEBUG_Network_FIRM, "NETWORK: transferred %d of %d bytes\n", int(length - remaining), int(length));
    if (err) Log::log(0, "NETWORK: Failed to transfer firmware\n");
    return err;
}

// The count goes as two bytes, high then low; 512 is sent as {0x02, 0x00}. Counts come from a
// 16-bit block size, so nothing is lost.
aErr UpdaterEntity::FirmwareWrite(uint32_t count) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: Firmware Write {cmdUPGRADE, val_UPGRADE_WRITE, %d}\n\n", int(count));
    const uint8_t request[] = {val_UPGRADE_WRITE, uint8_t(count >> 8), uint8_t(count)};
    aErr err = send(sizeof request, request);
    if (err) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending UPGRADE_WRITE (%d, %s)\n", int(err),
                 aError_GetErrorText(err));
        return err;
    }
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    err = await(val_UPGRADE_STATUS, reply, &length);
    if (err || length < kStatusReplyMin || reply[2] != kStatusOK) {
        Log::log(DEBUG_Network_FIRM, "NETWORK: invalid or error reply when loader writing firmware.\n\n");
        return aErrInvalidOption;
    }
    Log::log(DEBUG_Network_FIRM, "NETWORK: Loader validated write\n\n");
    return aErrNone;
}

// The wait runs even when the reboot request could not be sent, and that send error is what the
// call returns.
aErr UpdaterEntity::LoaderReboot(UpdaterDisplayInterface& display) {
    Log::log(DEBUG_Network_FIRM, "NETWORK: LoaderReboot {cmdUPGRADE, val_UPGRADE_REBOOT}\n");
    const uint8_t request[] = {val_UPGRADE_REBOOT};
    const aErr err = send(sizeof request, request);
    if (err) Log::log(DEBUG_Network_FIRM, "NETWORK: Error sending Loader REBOOT\n");
    // A module that keeps its link open through the reboot must not hold the update forever.
    // Over TCP/IP the link stays up (it reconnects on the next write), but the module closing
    // the connection is the drop we wait for.
    const unsigned long long deadline = aTime_GetMonotonicMSTicks() + kRebootWaitMS;
    // The loop ends once the module is no longer connected, its link reports the peer hung up, the
    // deadline passes, or after one poll when going through a router.
    while (module_ && module_->isConnected() && !(module_->getLink() && module_->getLink()->peerHungUp())) {
        aTime_MSSleep(kRebootPollMS);
        display.update_spinner(true, kVerifyingLabel);
        Log::log(DEBUG_Network_FIRM, "Waiting for link to drop.\n");
        Log::log(DEBUG_Network_FIRM, "Rebooting Device\n");
        // The router's link does not drop when the module behind it reboots.
        if (throughRouter || aTime_GetMonotonicMSTicks() >= deadline) break;
    }
    display.update_spinner(false, kVerifyingLabel);
    return err;
}

// Tries the module's own reconnect first. If that fails five times, it connects over USB to the
// serial number the loader uses before it knows its own. It returns the last error when all ten
// attempts fail.
aErr UpdaterEntity::_reconnect(uint32_t delayMS) {
    if (!module_) return aErrResource;
    module_->disconnect();
    aErr err = aErrConnection;
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        err = module_->reconnect();
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMS));
        aTime_MSSleep(delayMS);
    }
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt) {
        Log::log(DEBUG_Network, "NETWORK: Attempting to reconnect DEFAULT sn. Attempt: %d of %d\n", attempt,
                 kReconnectAttempts);
        err = module_->connect(linkTypeUSB, kDefaultLoaderSerial);
        if (err == aErrNone) {
            Log::log(DEBUG_Network, "NETWORK: Reconnected to device\n");
            return aErrNone;
        }
        Log::log(DEBUG_Network, "NETWORK: Couldn't reconnect to device delaying: %d ms\n", int(delayMS));
        aTime_MSSleep(delayMS);
    }
    return err;
}

// Sends count bytes and, when validation is on, checks the loader's checksum against the sum of
// what was sent. counter counts accepted pieces and is reported in the validation log.
aErr UpdaterEntity::_block_transfer(const uint8_t* bytes, uint32_t count, uint32_t& counter) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer\n");
    uint32_t sum = 0;
    uint32_t remaining = count;
    aErr err = aErrNone;
    if (useUEIData) {
        err = _block_transfer_uei_helper(bytes, count, counter, sum);
        if (err == aErrNone) {
            remaining = 0;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d bytes \n", int(count));
        }
    } else {
        // Counts consecutive refused chunks; it resets on each accepted one, so only a run of
        // refusals ends the transfer.
        unsigned wrongCounts = 0;
        while (remaining > 0 && err == aErrNone) {
            // Chunks are at most kDataChunk bytes so that the sub-command byte plus data fits the
            // request buffer.
            const uint8_t chunk = uint8_t(std::min<uint32_t>(remaining, kDataChunk));
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA, %d} \n",
                     int(chunk));
            uint8_t request[1 + kDataChunk];
            request[0] = val_UPGRADE_DATA;
            memcpy(request + 1, bytes + (count - remaining), chunk);
            aErr sendErr = send(uint8_t(1 + chunk), request);
            if (sendErr) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA (%d)\n", int(sendErr));
                return sendErr;
            }
            uint8_t reply[aPACKET_MAX_DATA];
            uint8_t length = 0;
            if (await(val_UPGRADE_DATA, reply, &length)) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK(DATA): No reply when initializing upgrade.\n");
                err = aErrPacket;
                break;
            }
            // The loader echoes how many bytes it took in byte 2; a short reply counts as -1,
            // which never equals a chunk size.
            const int accepted = length >= kDataReplyMin ? reply[2] : -1;
            if (accepted != chunk) {
                Log::log(DEBUG_Network_FIRM, "\nNETWORK: Invalid upgrade transfer response [%d != %d].\n", accepted,
                         int(chunk));
                // The loader did not take the chunk; it goes again, but not for ever.
                if (++wrongCounts > kMaxWrongCountResends) err = aErrInvalidOption;
                // remaining is unchanged, so the same chunk is sent again; once the refusal limit
                // is passed, err ends the loop through its condition.
                continue;
            }
            wrongCounts = 0;
            // Only accepted chunks enter the sum, so a resent chunk is counted once.
            sum += sSum(bytes + (count - remaining), chunk);
            remaining -= chunk;
            ++counter;
            Log::log(DEBUG_Network_FIRM, "\nNETWORK: accepted %d more bytes (%d of %d remaining)\n", int(chunk),
                     int(remaining), int(count));
        }
    }
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: transferred %d of %d bytes\n", int(count - remaining), int(count));
    // Without validation, the result is the transfer result alone and no checksum request is sent.
    if (err || !validateTransfers) return err;

    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer Validation {cmdUPGRADE, val_UPGRADE_SUM}\n");
    const uint8_t request[] = {val_UPGRADE_SUM};
    send(sizeof request, request);  // a lost request shows as a missing reply
    uint8_t reply[aPACKET_MAX_DATA];
    uint8_t length = 0;
    // A reply too short to hold the status byte is treated like no reply at all.
    if (await(val_UPGRADE_STATUS, reply, &length) || length < kStatusReplyMin) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK(STATUS): No reply when initializing upgrade.\n");
        return aErrPacket;
    }
    const uint8_t status = reply[2];
    const uint32_t moduleSum = length >= kSumReplyMin ? uint32_t(aUEI_RetrieveInt(reply + 3)) : 0;
    // Passing needs an OK status, a reply long enough to carry the four checksum bytes, and a sum
    // equal to the host's; a short reply fails even with an OK status.
    if (status == kStatusOK && length >= kSumReplyMin && moduleSum == sum) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Validate transfer [%02X] [%08X == %08X][%d blocks].\n", status, sum,
                 moduleSum, int(counter));
        return aErrNone;
    }
    Log::log(0, "\nNETWORK: Unable to validate transfer [%02X] [%08X != %08X].\n", status, sum, moduleSum);
    return aErrInvalidOption;
}

// One setUEIBytes call carries the whole block; the sum is updated only after it succeeds, so a
// failed block adds nothing.
aErr UpdaterEntity::_block_transfer_uei_helper(const uint8_t* bytes, uint32_t count, uint32_t& counter,
                                               uint32_t& sum) {
    Log::log(DEBUG_Network_FIRM, "\nNETWORK: Block Transfer {cmdUPGRADE, val_UPGRADE_DATA_UEI, %d} \n", int(count));
    aErr err = setUEIBytes(val_UPGRADE_DATA_UEI, bytes, count);
    if (err) {
        Log::log(DEBUG_Network_FIRM, "\nNETWORK: Error sending UPGRADE_DATA_UEI (%d)\n", int(err));
        return err;
    }
    sum += sSum(bytes, count);
    counter = 1;
    return aErrNone;
}
