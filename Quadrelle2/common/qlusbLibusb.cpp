// libusb mode: bulk endpoints of the module's vendor interface, and the
// process-wide libusb context.
#include "qlusbLibusb.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <libusb-1.0/libusb.h>
#include <mutex>
#include <new>
#include <sys/time.h>
#include <vector>

#include "aDeadline.h"
#include "aDiag.h"
#include "aStream.h"
#include "aTime.h"
#include "aWakeChannel.h"
#include "qlusbIds.h"

// The IN transfer of one device. Its completion callback touches nothing else, so that a
// transfer libusb never gives back after a cancel can be left to it without the device.
struct qlusbInPipe {
    libusb_transfer* transfer = nullptr;
    uint8_t buffer[kQlusbReadBufferSize];
    std::atomic<bool> done{false};
    // The "completed" flag libusb's event handling looks at: set by the completion and by a
    // wake, so that a waiter held back while another thread handles events lets go. Plain
    // int because libusb reads it; every access here is atomic.
    int eventFlag = 0;
    bool inFlight = false; // reading side
};

namespace {

using Clock = std::chrono::steady_clock;

// Short OUT time-outs: a stuck module must not hold the writer long.
constexpr unsigned int kWriteTimeoutMS = 50;
constexpr int kMaxWriteFailures = 10;
// Some host controllers mishandle bulk OUT transfers of exactly 512 bytes.
constexpr size_t kAvoidedChunk = 512;
// I/O errors in a row that are tolerated silently; the next one fails the device.
constexpr uint8_t kToleratedErrors = 4;
// A wait without a time limit still hands libusb a limit; it simply waits again.
constexpr uint32_t kEventSliceMS = 60000;
// After a cancel libusb always gives the transfer back, at once on a live bus; a close waits
// this long for it before it leaves the transfer to libusb.
constexpr uint32_t kCancelWaitMS = 1000;
// libusb's wait returns for an event: almost always this pipe's completion or a wake. Where
// the device's descriptor is always ready (the emulated bus) it returns at once with nothing
// done, again and again; after kFruitlessInARow such returns a wait naps on its wake channel
// first, 1 ms doubling up to kMaxNapMS, so that such a bus never makes a reader spin. Only
// the reader thread's long waits get that far: a caller's wait for a reply starts afresh.
constexpr int kFruitlessInARow = 2;
constexpr uint32_t kMaxNapMS = 16;

int sDefaultBulk(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length, int* transferred,
                 unsigned int timeoutMS) {
    return libusb_bulk_transfer(h, ep, data, length, transferred, timeoutMS);
}

const qlusbLibusbIO kLibusbIO = {sDefaultBulk,
                                 libusb_clear_halt,
                                 libusb_release_interface,
                                 libusb_close,
                                 libusb_submit_transfer,
                                 libusb_cancel_transfer,
                                 libusb_handle_events_timeout_completed,
                                 libusb_interrupt_event_handler};
const qlusbLibusbIO* sIO = &kLibusbIO;

std::mutex sContextLock;
libusb_context* sContext = nullptr;

// Checks the state before a transfer; aErrNone only when ready.
aErr sReadyCheck(const qlusbDevice* device) {
    switch (device->state.load()) {
    case qlusbStateReady:
        return aErrNone;
    case qlusbStateCreated:
    case qlusbStateOpened:
        return aErrNotReady;
    case qlusbStateClosed:
        return aErrConnection;
    default:
        return aErrIO;
    }
}

// A few I/O errors in a row are passed over as "nothing now"; the fifth
// fails the device for good.
aErr sTolerate(qlusbDevice* device, aErr result, aErr harmless) {
    if (result != aErrIO) {
        device->errorCount = 0;
        return result;
    }
    // Both sides count; the count saturates so that it never wraps back
    // below the threshold.
    uint8_t count = device->errorCount.load();
    while (count < 255 && !device->errorCount.compare_exchange_weak(count, uint8_t(count + 1))) {
    }
    if (count < 255) ++count;
    if (device->state.load() == qlusbStateFailed) return aErrIO;
    if (count <= kToleratedErrors) return harmless;
    device->state = qlusbStateFailed;
    return aErrIO;
}

aErr sMapClaimError(int rc) {
    switch (rc) {
    case LIBUSB_ERROR_BUSY:
    case LIBUSB_ERROR_NO_DEVICE:
        return aErrBusy;
    case LIBUSB_ERROR_ACCESS:
        return aErrPermission;
    case LIBUSB_ERROR_NO_MEM:
        return aErrMemory;
    default:
        return aErrUnknown;
    }
}

// Reports a failure of libusb call rc on device through aDiag.
void sReport(libusb_device* usb, aDiagCause cause, aDiagSeverity severity, int rc, aErr error, const char* what) {
    aDiagUSBIdentity id{};
    id.bus = libusb_get_bus_number(usb);
    id.address = libusb_get_device_address(usb);
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(usb, &descriptor) == 0) {
        id.vendorId = descriptor.idVendor;
        id.productId = descriptor.idProduct;
    }
    char node[40];
    snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", id.bus, id.address);
    char words[160];
    snprintf(words, sizeof words, "%s: %s", libusb_error_name(rc), libusb_strerror(rc));
    aDiag_Say(cause, severity, aDiagSubjectUSB, rc == LIBUSB_ERROR_ACCESS, error, rc, words, node, &id, what);
}

aErr sMapOpenError(int rc) {
    switch (rc) {
    case LIBUSB_ERROR_ACCESS: return aErrPermission;
    case LIBUSB_ERROR_BUSY: return aErrBusy;
    case LIBUSB_ERROR_NO_DEVICE: return aErrNotFound;
    default: return aErrIO;
    }
}

// Finds the vendor interface's bulk endpoints in the first configuration.
bool sFindEndpoints(libusb_device* usb, qlusbDevice* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(usb, 0, &config) != 0 || !config) return false;
    bool found = false;
    for (int i = 0; i < config->bNumInterfaces && !found; ++i) {
        const libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting && !found; ++a) {
            const libusb_interface_descriptor& setting = interface.altsetting[a];
            if (setting.bInterfaceClass != kQuadrelleUSBInterfaceClass ||
                setting.bInterfaceSubClass != kQuadrelleUSBInterfaceSubClass ||
                setting.bInterfaceProtocol != kQuadrelleUSBInterfaceProtocol)
                continue;
            uint8_t in = 0, out = 0;
            uint16_t inMax = 0, outMax = 0;
            for (int e = 0; e < setting.bNumEndpoints; ++e) {
                const libusb_endpoint_descriptor& ep = setting.endpoint[e];
                if (!(ep.bmAttributes & 0x2)) continue;
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    in = ep.bEndpointAddress;
                    inMax = ep.wMaxPacketSize;
                } else {
                    out = ep.bEndpointAddress;
                    outMax = ep.wMaxPacketSize;
                }
            }
            // A zero packet size would make every write a zero-length loop.
            if (in && out && inMax && outMax) {
                device->interfaceNumber = setting.bInterfaceNumber;
                device->inEndpoint = in;
                device->outEndpoint = out;
                device->inMaxPacketSize = inMax;
                device->outMaxPacketSize = outMax;
                found = true;
            }
        }
    }
    libusb_free_config_descriptor(config);
    return found;
}

// Where each serial string was last read on the bus. An open tries the device a string was
// seen on first, so that modules opened side by side do not each read every module's string.
struct SeenSerial {
    uint8_t bus;
    uint8_t address;
    char text[kQlusbSerialTextSize];
};
constexpr size_t kMaxSeen = 256;
std::mutex sSeenLock;
std::vector<SeenSerial> sSeen;

void sNoteSerial(libusb_device* usb, const char* text) {
    if (!usb || !text || strlen(text) >= kQlusbSerialTextSize) return;
    uint8_t bus = libusb_get_bus_number(usb), address = libusb_get_device_address(usb);
    std::lock_guard<std::mutex> hold(sSeenLock);
    for (SeenSerial& seen : sSeen) {
        if (seen.bus == bus && seen.address == address) {
            strcpy(seen.text, text);
            return;
        }
    }
    if (sSeen.size() >= kMaxSeen) sSeen.erase(sSeen.begin());
    try {
        sSeen.push_back(SeenSerial{bus, address, {}});
        strcpy(sSeen.back().text, text);
    } catch (...) {
        // Only a hint: without it the open reads every string.
    }
}

bool sSeenAs(libusb_device* usb, const char* text) {
    uint8_t bus = libusb_get_bus_number(usb), address = libusb_get_device_address(usb);
    std::lock_guard<std::mutex> hold(sSeenLock);
    for (const SeenSerial& seen : sSeen)
        if (seen.bus == bus && seen.address == address) return strcmp(seen.text, text) == 0;
    return false;
}

// Opens a module of the family and returns its handle when its serial string is serialText.
libusb_device_handle* sOpenIfSerial(libusb_device* usb, const char* serialText) {
    libusb_device_handle* handle = nullptr;
    if (Quadrelle_libusb_open(usb, &handle) != 0 || !handle) return nullptr;
    libusb_device_descriptor descriptor;
    unsigned char serial[256] = {};
    if (libusb_get_device_descriptor(usb, &descriptor) == 0 && descriptor.iSerialNumber != 0) {
        int n =
            libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial, sizeof serial - 1);
        if (n > 0) {
            serial[n] = '\0';
            sNoteSerial(usb, reinterpret_cast<const char*>(serial));
            if (strcmp(reinterpret_cast<const char*>(serial), serialText) == 0) return handle;
        }
    }
    libusb_close(handle);
    return nullptr;
}

void LIBUSB_CALL sInCompleted(libusb_transfer* transfer) {
    qlusbInPipe* pipe = static_cast<qlusbInPipe*>(transfer->user_data);
    pipe->done.store(true, std::memory_order_release);
    __atomic_store_n(&pipe->eventFlag, 1, __ATOMIC_SEQ_CST);
}

libusb_context* sCurrentContext() {
    std::lock_guard<std::mutex> hold(sContextLock);
    return sContext;
}

timeval sTimeval(uint32_t ms) {
    timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>(ms % 1000) * 1000;
    return tv;
}

uint32_t sMSLeft(Clock::time_point deadline) {
    return static_cast<uint32_t>(std::min<uint64_t>(aDeadline_MSLeft(deadline), UINT32_MAX - 1));
}

// One round of libusb's event handling for this pipe, at most ms long. True when it came
// back without the pipe's completion.
bool sHandleEvents(libusb_context* context, qlusbInPipe* pipe, uint32_t ms) {
    timeval tv = sTimeval(ms);
    sIO->handleEvents(context, &tv, &pipe->eventFlag);
    return !pipe->done.load(std::memory_order_acquire);
}

// How long to nap after a fruitless round (0: none), given the rounds so far.
uint32_t sNapAfter(int fruitless) {
    if (fruitless < kFruitlessInARow) return 0;
    int doublings = std::min(fruitless - kFruitlessInARow, 4);
    return std::min<uint32_t>(1u << doublings, kMaxNapMS);
}

aErr sSubmitIn(qlusbDevice* device) {
    qlusbInPipe* pipe = device->in;
    pipe->done.store(false);
    __atomic_store_n(&pipe->eventFlag, 0, __ATOMIC_SEQ_CST);
    int rc = sIO->submitTransfer(pipe->transfer);
    if (rc == 0) {
        pipe->inFlight = true;
        return aErrNone;
    }
    return aErrIO;
}

// What a completed IN transfer brought: its bytes become the read position. Reading side.
aErr sTakeCompleted(qlusbDevice* device) {
    qlusbInPipe* pipe = device->in;
    pipe->inFlight = false;
    const libusb_transfer* t = pipe->transfer;
    switch (t->status) {
    case LIBUSB_TRANSFER_COMPLETED:
    case LIBUSB_TRANSFER_TIMED_OUT:
    case LIBUSB_TRANSFER_CANCELLED:
        // Bytes that came before a time-out or a cancel are data like any other.
        if (t->actual_length <= 0) return aErrNotReady;
        device->readPosition = pipe->buffer;
        device->available = std::min<int32_t>(t->actual_length, static_cast<int32_t>(sizeof pipe->buffer));
        return aErrNone;
    case LIBUSB_TRANSFER_STALL:
        sIO->clearHalt(device->handle, device->inEndpoint);
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// Cancels an IN transfer in flight and lets libusb give it back (bounded). False when it
// did not come back in time: libusb still owns it then.
bool sSettleIn(qlusbInPipe* pipe) {
    if (!pipe->inFlight) return true;
    libusb_context* context = sCurrentContext();
    // Not found: it has completed and only waits for the event handling to report it.
    sIO->cancelTransfer(pipe->transfer);
    auto deadline = Clock::now() + std::chrono::milliseconds(kCancelWaitMS);
    int fruitless = 0;
    for (;;) {
        __atomic_store_n(&pipe->eventFlag, 0, __ATOMIC_SEQ_CST);
        if (pipe->done.load(std::memory_order_acquire)) break;
        uint32_t left = sMSLeft(deadline);
        if (left == 0 || !context) return false;
        if (uint32_t nap = sNapAfter(fruitless)) aTime_MSSleep(std::min(nap, left));
        fruitless = sHandleEvents(context, pipe, left) ? fruitless + 1 : 0;
    }
    pipe->inFlight = false;
    return true;
}

bool sMakeIn(qlusbDevice* device) {
    qlusbInPipe* pipe = new (std::nothrow) qlusbInPipe;
    if (!pipe) return false;
    pipe->transfer = libusb_alloc_transfer(0);
    if (!pipe->transfer) {
        delete pipe;
        return false;
    }
    // No time limit: the transfer waits for the module as long as the link stands; a wait
    // ends by its own deadline or a wake, a close by the cancel.
    libusb_fill_bulk_transfer(pipe->transfer, device->handle, device->inEndpoint, pipe->buffer,
                              static_cast<int>(sizeof pipe->buffer), sInCompleted, pipe, 0);
    device->in = pipe;
    return true;
}

void sFreeIn(qlusbDevice* device) {
    qlusbInPipe* pipe = device->in;
    device->in = nullptr;
    if (!pipe) return;
    if (!sSettleIn(pipe)) return; // left to libusb: freeing it now would free it under libusb
    libusb_free_transfer(pipe->transfer);
    delete pipe;
}

// Keeps the matched device's handle and claims its vendor interface.
aErr sTakeMatch(qlusbDevice* device, libusb_device* usb, libusb_device_handle* handle,
                const char* serialText) {
    strcpy(device->serialText, serialText);
    device->handle = handle;
    device->state = qlusbStateOpened;
    // Matched but without the vendor interface: unusable, and not kept open behind the
    // caller's back.
    bool usable = sFindEndpoints(usb, device);
    int rc = usable ? libusb_claim_interface(handle, device->interfaceNumber) : LIBUSB_ERROR_NOT_SUPPORTED;
    bool claimRefused = usable && rc != 0;
    if (rc == 0 && !sMakeIn(device)) {
        libusb_release_interface(handle, device->interfaceNumber);
        rc = LIBUSB_ERROR_NO_MEM;
    }
    if (rc == 0) {
        device->state = qlusbStateReady;
        device->errorCount = 0;
        device->available = 0;
        device->wakePending = false;
        return aErrNone;
    }
    libusb_close(handle);
    device->handle = nullptr;
    device->state = qlusbStateClosed;
    if (!usable) return aErrConfiguration;
    aErr result = sMapClaimError(rc);
    if (claimRefused) sReport(usb, aDiagCauseUSBClaim, aDiagError, rc, result, "claim of the vendor interface refused");
    return result;
}

} // namespace

void qlusbLibusb_SetIO(const qlusbLibusbIO* io) {
    sIO = io ? io : &kLibusbIO;
}

aErr qlusbLibusb_AdoptForTest(qlusbDevice* device, libusb_device_handle* handle, uint8_t interfaceNumber,
                              uint8_t outEndpoint, uint8_t inEndpoint, uint16_t outMaxPacketSize,
                              uint16_t inMaxPacketSize) {
    if (!device || !handle || device->mode != qlusbModeLibusb || device->handle) return aErrParam;
    device->handle = handle;
    device->interfaceNumber = interfaceNumber;
    device->outEndpoint = outEndpoint;
    device->inEndpoint = inEndpoint;
    device->outMaxPacketSize = outMaxPacketSize;
    device->inMaxPacketSize = inMaxPacketSize;
    if (!sMakeIn(device)) return aErrMemory;
    device->state = qlusbStateReady;
    return aErrNone;
}

libusb_context* Quadrelle_libusb_context() {
    std::lock_guard<std::mutex> hold(sContextLock);
    if (!sContext && libusb_init(&sContext) != 0) sContext = nullptr;
    return sContext;
}

void Quadrelle_libusb_init() {
    Quadrelle_libusb_context();
}

void qlusb_note_serial(libusb_device* device, const char* serialText) {
    sNoteSerial(device, serialText);
}

void Quadrelle_libusb_exit() {
    {
        std::lock_guard<std::mutex> hold(sSeenLock);
        sSeen.clear();
    }
    std::lock_guard<std::mutex> hold(sContextLock);
    if (sContext) libusb_exit(sContext);
    sContext = nullptr;
}

int Quadrelle_libusb_open(libusb_device* device, libusb_device_handle** handle) {
    int rc = libusb_open(device, handle);
    if (rc != 0) sReport(device, aDiagCauseUSBOpen, aDiagWarning, rc, sMapOpenError(rc), "skipped, open failed");
    return rc;
}

bool is_quadrelle_device(libusb_device* device) {
    if (!device) return false;
    libusb_device_descriptor descriptor;
    if (libusb_get_device_descriptor(device, &descriptor) != 0) return false;
    return qlusb_is_quadrelle_ids(descriptor.idVendor, descriptor.idProduct);
}

aErr qlusbLibusb_Open(qlusbDevice* device, const char* serialText) {
    if (!device || device->state.load() == 0) return aErrResource;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    if (!serialText || strlen(serialText) >= sizeof device->serialText) return aErrParam;
    libusb_context* context = Quadrelle_libusb_context();
    if (!context) return aErrResource;

    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return aErrResource;
    // First the device this serial string was last seen on, then the others.
    ssize_t match = -1;
    libusb_device_handle* handle = nullptr;
    for (int pass = 0; pass < 2 && !handle; ++pass) {
        for (ssize_t i = 0; i < count && !handle; ++i) {
            if (!is_quadrelle_device(list[i]) || sSeenAs(list[i], serialText) != (pass == 0)) continue;
            handle = sOpenIfSerial(list[i], serialText);
            match = i;
        }
    }
    aErr result = handle ? sTakeMatch(device, list[match], handle, serialText) : aErrNotFound;
    libusb_free_device_list(list, 1);
    return result;
}

aErr qlusbLibusb_Write(qlusbDevice* device, const uint8_t* data, size_t n) {
    if (!device || (!data && n)) return aErrParam;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    aErr result = sReadyCheck(device);
    if (result == aErrNone) {
        size_t left = n;
        int failures = 0;
        const uint8_t* at = data;
        size_t packet = device->outMaxPacketSize ? device->outMaxPacketSize : 64;
        while (left > 0 && failures < kMaxWriteFailures) {
            size_t chunk = left < packet ? left : packet;
            if (chunk == kAvoidedChunk) chunk = kAvoidedChunk - 1;
            int sent = 0;
            int rc = sIO->bulkTransfer(device->handle, device->outEndpoint, const_cast<uint8_t*>(at),
                                       static_cast<int>(chunk), &sent, kWriteTimeoutMS);
            if (sent > 0) {
                at += sent;
                left -= static_cast<size_t>(sent);
            }
            // A transfer that reports success but moved nothing is no progress: counting it
            // as a failure keeps a misbehaving device from holding the writer forever.
            if (rc == 0 && sent > 0) continue;
            ++failures;
            if (rc == LIBUSB_ERROR_PIPE && sIO->clearHalt(device->handle, device->outEndpoint) != 0) {
                left = 0;
                result = aErrIO;
            }
        }
        if (result == aErrNone && left > 0) result = aErrWrite;
    }
    return sTolerate(device, result, aErrNone);
}

aErr qlusbLibusb_Get(qlusbDevice* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    if (device->available <= 0) {
        aErr result = sReadyCheck(device);
        if (result == aErrNone && !device->in) result = aErrConnection;
        if (result != aErrNone) return sTolerate(device, result, aErrNotReady);
        qlusbInPipe* pipe = device->in;
        // A transfer asked for or still under way says nothing about the device: only what a
        // transfer brings counts towards (or clears) the error count.
        if (!pipe->inFlight)
            return sSubmitIn(device) == aErrNone ? aErrNotReady : sTolerate(device, aErrIO, aErrNotReady);
        if (!pipe->done.load(std::memory_order_acquire)) return aErrNotReady;
        result = sTakeCompleted(device);
        if (result != aErrNone) return sTolerate(device, result, aErrNotReady);
    }
    *byte = *device->readPosition++;
    --device->available;
    return sTolerate(device, aErrNone, aErrNotReady);
}

aErr qlusbLibusb_Wait(qlusbDevice* device, uint32_t ms) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    // Bytes in hand, or a state or error the get reports at once.
    if (device->available > 0 || sReadyCheck(device) != aErrNone || !device->in) return aErrNone;
    qlusbInPipe* pipe = device->in;
    if (!pipe->inFlight && sSubmitIn(device) != aErrNone) return aErrNone;
    libusb_context* context = sCurrentContext();
    if (!context) return aErrNone;
    bool forever = ms == aSTREAM_WAIT_FOREVER;
    auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : ms);
    int fruitless = 0;
    bool napNow = false;
    for (;;) {
        // Cleared before the flags are looked at: a completion or wake that comes after the
        // look sets it again, and libusb then returns at once.
        __atomic_store_n(&pipe->eventFlag, 0, __ATOMIC_SEQ_CST);
        if (pipe->done.load(std::memory_order_acquire)) return aErrNone;
        if (device->wakePending.exchange(false)) {
            device->wake->drain();
            return aErrNotReady;
        }
        uint32_t left = forever ? kEventSliceMS : sMSLeft(deadline);
        if (left == 0) return aErrNotReady;
        if (napNow) {
            napNow = false;
            device->wake->await(-1, std::min(sNapAfter(fruitless), left));
            continue;
        }
        fruitless = sHandleEvents(context, pipe, left) ? fruitless + 1 : 0;
        napNow = sNapAfter(fruitless) > 0;
    }
}

aErr qlusbLibusb_Wake(qlusbDevice* device) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    // The order matters: the waiter clears eventFlag before it looks at wakePending.
    device->wakePending = true;
    if (device->in) __atomic_store_n(&device->in->eventFlag, 1, __ATOMIC_SEQ_CST);
    device->wake->signal();
    libusb_context* context = sCurrentContext();
    if (context) sIO->interruptEvents(context);
    return aErrNone;
}

aErr qlusbLibusb_Close(qlusbDevice* device) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    if (!device->handle) return aErrMode;
    // The IN transfer must be back from libusb before its handle goes.
    sFreeIn(device);
    if (device->state.load() == qlusbStateReady || device->state.load() == qlusbStateFailed)
        sIO->releaseInterface(device->handle, device->interfaceNumber);
    sIO->close(device->handle);
    device->handle = nullptr;
    device->state = qlusbStateClosed;
    device->interfaceNumber = 0;
    device->inEndpoint = 0;
    device->outEndpoint = 0;
    device->available = 0;
    return aErrNone;
}
