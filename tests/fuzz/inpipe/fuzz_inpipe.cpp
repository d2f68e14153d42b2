// Random bytes into the link's receive side: packet assembly and the sync handshake.
// Input layout: every byte is a received byte, except that 0xFE followed by a byte c is
// an event chosen by c: a quiet line, a sync request from another thread, or a failing
// queue. Whatever comes, every packet handed on must be a well-formed packet, the state
// machine must stay in its states, and nothing may crash or hang.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "aLink.h"
#include "aLinkReceiver.h"

namespace {

struct Sink {
    int syncRequests = 0;
    aErr queueResult = aErrNone;
};

aErr sSendSync(void* ref) {
    ++static_cast<Sink*>(ref)->syncRequests;
    return static_cast<Sink*>(ref)->queueResult;
}

aErr sHandle(void* ref, const aPacket* p) {
    if (!aPacket_IsComplete(p) || p->dataSize > aPACKET_MAX_DATA || p->address == 0 || (p->address & 1))
        abort();
    return static_cast<Sink*>(ref)->queueResult;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Sink sink;
    std::atomic<uint32_t> status{aLinkStatusRunning};
    aLinkReceiver rx{};
    if (aLinkReceiver_Init(&rx, &status, {&sink, sSendSync, sHandle}) != aErrNone) return 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xFE && i + 1 < size) {
            switch (data[++i] % 4) {
            case 0:
                aLinkReceiver_Quiet(&rx);
                break;
            case 1:
                status = aLinkStatusSyncing;
                aLinkReceiver_PickUpSyncRequest(&rx);
                break;
            case 2:
                sink.queueResult = sink.queueResult ? aErrNone : aErrParam;
                break;
            default:
                aLinkReceiver_Byte(&rx, 0xFE);
                break;
            }
            continue;
        }
        aLinkReceiver_Byte(&rx, data[i]);
        if (rx.syncState > kSyncStateByte4) abort();
        uint32_t s = status;
        if (s != aLinkStatusRunning && s != aLinkStatusSyncing && s != aLinkStatusPacketError) abort();
        if (rx.packet->byteCount > aPACKET_MAX_DATA + 2) abort();
    }
    aLinkReceiver_Release(&rx);
    return 0;
}
