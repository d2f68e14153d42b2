// libusb mode: bulk endpoints of the module's vendor interface, and the
// process-wide libusb context.
#include "qlusbLibusb.h"

#include <cstdio>
#include <cstring>
#include <libusb-1.0/libusb.h>
#include <mutex>

#include "aDiag.h"
#include "qlusbIds.h"

namespace {

// A read waits this long for an IN transfer, which bounds how quickly a
// reader notices that it should stop.
constexpr unsigned int kReadTimeoutMS = 1000;
// Short OUT time-outs: a stuck module must not hold the writer long.
constexpr unsigned int kWriteTimeoutMS = 50;
constexpr int kMaxWriteFailures = 10;
// Some host controllers mishandle bulk OUT transfers of exactly 512 bytes.
constexpr size_t kAvoidedChunk = 512;
// I/O errors in a row that are tolerated silently; the next one fails the device.
constexpr uint8_t kToleratedErrors = 4;

int sDefaultBulk(libusb_device_handle* h, unsigned char ep, unsigned char* data, int length, int* transferred,
                 unsigned int timeoutMS) {
    return libusb_bulk_transfer(h, ep, data, length, transferred, timeoutMS);
}

const qlusbLibusbIO kLibusbIO = {sDefaultBulk, libusb_clear_halt, libusb_release_interface, libusb_close};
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
            if (strcmp(reinterpret_cast<const char*>(serial), serialText) == 0) return handle;
        }
    }
    libusb_close(handle);
    return nullptr;
}

} // namespace

void qlusbLibusb_SetIO(const qlusbLibusbIO* io) {
    sIO = io ? io : &kLibusbIO;
}

libusb_context* Quadrelle_libusb_context() {
    std::lock_guard<std::mutex> hold(sContextLock);
    if (!sContext && libusb_init(&sContext) != 0) sContext = nullptr;
    return sContext;
}

void Quadrelle_libusb_init() {
    Quadrelle_libusb_context();
}

void Quadrelle_libusb_exit() {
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
    aErr result = aErrNotFound;
    for (ssize_t i = 0; i < count; ++i) {
        if (!is_quadrelle_device(list[i])) continue;
        libusb_device_handle* handle = sOpenIfSerial(list[i], serialText);
        if (!handle) continue;
        strcpy(device->serialText, serialText);
        device->handle = handle;
        device->state = qlusbStateOpened;
        if (!sFindEndpoints(list[i], device)) {
            result = aErrConfiguration;
            break;
        }
        int rc = libusb_claim_interface(handle, device->interfaceNumber);
        if (rc == 0) {
            device->state = qlusbStateReady;
            device->errorCount = 0;
            device->available = 0;
            result = aErrNone;
        } else {
            libusb_close(handle);
            device->handle = nullptr;
            device->state = qlusbStateClosed;
            result = sMapClaimError(rc);
            sReport(list[i], aDiagCauseUSBClaim, aDiagError, rc, result, "claim of the vendor interface refused");
        }
        break;
    }
    libusb_free_device_list(list, 1);
    if (result == aErrConfiguration) {
        // Matched but unusable: do not keep the handle open behind the caller's back.
        libusb_close(device->handle);
        device->handle = nullptr;
        device->state = qlusbStateClosed;
    }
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
    aErr result = aErrNone;
    if (device->available <= 0) {
        result = sReadyCheck(device);
        if (result == aErrNone) {
            int got = 0;
            int rc = sIO->bulkTransfer(device->handle, device->inEndpoint, device->readBuffer,
                                       static_cast<int>(sizeof device->readBuffer), &got, kReadTimeoutMS);
            if (got > 0 && (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT)) {
                device->readPosition = device->readBuffer;
                device->available = got;
            } else if (rc == LIBUSB_ERROR_PIPE) {
                sIO->clearHalt(device->handle, device->inEndpoint);
                result = aErrNotReady;
            } else if (rc == 0 || rc == LIBUSB_ERROR_TIMEOUT) {
                result = aErrNotReady;
            } else {
                result = aErrIO;
            }
        }
    }
    if (result == aErrNone && device->available > 0) {
        *byte = *device->readPosition++;
        --device->available;
    }
    return sTolerate(device, result, aErrNotReady);
}

aErr qlusbLibusb_Close(qlusbDevice* device) {
    if (!device) return aErrParam;
    if (device->mode != qlusbModeLibusb) return aErrMode;
    if (!device->handle) return aErrMode;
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
