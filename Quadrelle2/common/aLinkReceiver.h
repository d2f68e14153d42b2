#pragma once

#include <atomic>
#include <cstdint>

#include "aError.h"
#include "aPacket.h"

// Receive side of a link, byte by byte: packet assembly and the synchronisation
// handshake. It belongs to the link's reader thread; it has no thread of its own, so
// it can be driven directly (tests, fuzzing).

// Handshake progress. The host sends six empty cmdLINKSYNC requests; each answer is an
// empty packet from the module's address, so the host waits for: address, 0, address, 0.
enum : uint32_t {
    kSyncStateIdle = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

// Number of sync requests sent per handshake attempt.
#define aLINK_SYNC_REQUESTS 6

// What the receiver asks of its link.
struct aLinkReceiverHooks {
    void* ref;
    // Queues one empty cmdLINKSYNC request to the module.
    aErr (*sendSyncRequest)(void* ref);
    // A complete packet; a non-zero result marks the link aLinkStatusPacketError.
    aErr (*handlePacket)(void* ref, const aPacket* packet);
};

struct aLinkReceiver {
    aPacket* packet;               // being assembled
    std::atomic<uint32_t>* status; // the link's status word, shared with other threads
    std::atomic<uint32_t> syncState{kSyncStateIdle};
    uint8_t syncAddress;
    aLinkReceiverHooks hooks;
};

// aErrMemory when the assembling packet cannot be made.
aErr aLinkReceiver_Init(aLinkReceiver* receiver, std::atomic<uint32_t>* status, aLinkReceiverHooks hooks);
void aLinkReceiver_Release(aLinkReceiver* receiver);
// Fresh start of a reader: no handshake in progress, nothing half assembled.
void aLinkReceiver_Restart(aLinkReceiver* receiver);
// Sends the sync requests and waits for the answers (status aLinkStatusSyncing).
void aLinkReceiver_StartSync(aLinkReceiver* receiver);
// One received byte.
void aLinkReceiver_Byte(aLinkReceiver* receiver, uint8_t byte);
// Nothing arrived for a while: a handshake in progress asks again.
void aLinkReceiver_Quiet(aLinkReceiver* receiver);
// Someone set the status to aLinkStatusSyncing and no handshake has begun: begin it.
void aLinkReceiver_PickUpSyncRequest(aLinkReceiver* receiver);
