/*
 * Turns the link's incoming bytes into packets and keeps the byte stream in step with the module.
 * Each byte goes through aLinkReceiver_Byte: while the shared status is Syncing it drives a state
 * machine expecting an even non-zero address, 0, the same address, then 0; otherwise it grows the
 * packet being assembled, and a complete one goes to the handlePacket hook. Init must come first,
 * since it creates that packet and stores the status word the link shares.
 */
#include "aLinkReceiver.h"

#include "aLink.h"

aErr aLinkReceiver_Init(aLinkReceiver* receiver, std::atomic<uint32_t>* status, aLinkReceiverHooks hooks) {
    if (!receiver || !status) return aErrParam;
    if (!receiver->packet) receiver->packet = aPacket_Create();
    if (!receiver->packet) return aErrMemory;
    receiver->status = status;
    receiver->hooks = hooks;
    aLinkReceiver_Restart(receiver);
    return aErrNone;
}

void aLinkReceiver_Release(aLinkReceiver* receiver) {
    if (receiver && receiver->packet) aPacket_Destroy(&receiver->packet);
}

void aLinkReceiver_Restart(aLinkReceiver* receiver) {
    receiver->syncAddress = 1;
    receiver->syncState = kSyncStateIdle;
    aPacket_Reset(receiver->packet);
}

void aLinkReceiver_StartSync(aLinkReceiver* receiver) {
    *receiver->status = aLinkStatusSyncing;
    receiver->syncState = kSyncStateStart;
    aPacket_Reset(receiver->packet);
    aErr err = aErrNone;
    // Every request is sent, but only the last one's error decides; on failure the state stays
    // Start, so the next byte restarts the sync.
    for (int i = 0; i < aLINK_SYNC_REQUESTS; ++i) err = receiver->hooks.sendSyncRequest(receiver->hooks.ref);
    if (err == aErrNone) receiver->syncState = kSyncStateByte1;
}

namespace {

void sSyncByte(aLinkReceiver* receiver, uint8_t byte) {
    switch (receiver->syncState.load()) {
    case kSyncStateByte1:
        // Zero and odd bytes, such as the link-control bytes, cannot be a module address.
        if (byte != 0 && (byte & 1) == 0) {
            receiver->syncAddress = byte;
            receiver->syncState = kSyncStateByte2;
        } else {
            aLinkReceiver_StartSync(receiver);
        }
        break;
    case kSyncStateByte2:
        // A mismatch goes to Start, so the next byte resends the requests instead of being taken
        // as byte 1.
        receiver->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
        break;
    case kSyncStateByte3:
        receiver->syncState = byte == receiver->syncAddress ? kSyncStateByte4 : kSyncStateStart;
        break;
    case kSyncStateByte4:
        if (byte == 0) {
            receiver->syncState = kSyncStateIdle;
            *receiver->status = aLinkStatusRunning;
        } else {
            receiver->syncState = kSyncStateStart;
        }
        break;
    default: // idle or start: the byte is discarded and the requests go out again
        aLinkReceiver_StartSync(receiver);
        break;
    }
}

void sPacketByte(aLinkReceiver* receiver, uint8_t byte) {
    if (aPacket_AddByte(receiver->packet, byte) != aErrNone) {
        // There is no framing on the wire: a byte that does not fit means we lost step.
        aLinkReceiver_StartSync(receiver);
        return;
    }
    if (!aPacket_IsComplete(receiver->packet)) return;
    aErr err = receiver->hooks.handlePacket(receiver->hooks.ref, receiver->packet);
    // The packet is dropped either way; the status leaves Syncing, so later bytes keep building
    // packets.
    if (err != aErrNone) *receiver->status = aLinkStatusPacketError;
    aPacket_Reset(receiver->packet);
}

} // namespace

void aLinkReceiver_Byte(aLinkReceiver* receiver, uint8_t byte) {
    if (*receiver->status == aLinkStatusSyncing)
        sSyncByte(receiver, byte);
    else
        sPacketByte(receiver, byte);
}

void aLinkReceiver_Quiet(aLinkReceiver* receiver) {
    if (*receiver->status == aLinkStatusSyncing) aLinkReceiver_StartSync(receiver);
}

// Starts a sync requested through the status alone without waiting for the next byte to reach the
// idle state.
void aLinkReceiver_PickUpSyncRequest(aLinkReceiver* receiver) {
    if (*receiver->status == aLinkStatusSyncing && receiver->syncState == kSyncStateIdle)
        aLinkReceiver_StartSync(receiver);
}
