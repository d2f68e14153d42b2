// USB module stream over the raw USB transport.
#include <cstdio>
#include <new>

#include "aStream.h"
#include "qlusb.h"

namespace {

// The check word is set to this value at creation and zeroed by sUSBDelete just before the record
// is freed.
constexpr uint16_t kUSBCheck = 0xDEAD;

// The record handed to aStream_Create; each stream procedure casts it back and forwards to device.
struct USBRecord {
    uint16_t check;
    uint32_t serialNumber;
    qlusbDevice* device;
};

aErr sUSBGet(void* ref, uint8_t* byte) {
    return qlusb_get_from_device(static_cast<USBRecord*>(ref)->device, byte);
}

aErr sUSBWrite(void* ref, const uint8_t* data, size_t n) {
    return qlusb_write_to_device(static_cast<USBRecord*>(ref)->device, data, n);
}

aErr sUSBWait(void* ref, uint32_t ms) {
    return qlusb_wait_readable(static_cast<USBRecord*>(ref)->device, ms);
}

aErr sUSBWake(void* ref) {
    return qlusb_wake(static_cast<USBRecord*>(ref)->device);
}

// A single byte goes out as a one-byte write, so put and write share one path.
aErr sUSBPut(void* ref, uint8_t byte) {
    return sUSBWrite(ref, &byte, 1);
}

// The device is closed before its handle is destroyed, and the close result is returned even
// though the record is always freed.
aErr sUSBDelete(void* ref) {
    USBRecord* r = static_cast<USBRecord*>(ref);
    aErr e = qlusb_close_quadrelle_device(r->device);
    qlusb_destroy(&r->device);
    r->check = 0;
    delete r;
    return e;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** out) {
    if (!out) return aErrParam;
    *out = nullptr;
    if (serialNumber == 0) return aErrParam;
    // Uses the kernel driver mode when one is installed for this serial, and libusb otherwise.
    uint32_t mode = qlusb_is_kernel_driver_installed(serialNumber) ? qlusbModeKernel : qlusbModeLibusb;
    USBRecord* r = new (std::nothrow) USBRecord{kUSBCheck, serialNumber, nullptr};
    if (!r) return aErrMemory;
    r->device = qlusb_create_usb(mode);
    if (!r->device) {
        delete r;
        return aErrResource;
    }
    char serialText[16];
    // Eight upper-case hex digits, zero-padded: serial 0x1A2B becomes "00001A2B".
    snprintf(serialText, sizeof serialText, "%08X", serialNumber);
    aErr e = qlusb_open_quadrelle_device(r->device, serialText);
    if (e != aErrNone) {
        // Nothing is open yet, so the handle is destroyed directly rather than through sUSBDelete.
        qlusb_destroy(&r->device);
        delete r;
        return e;
    }
    aStream* stream = aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, r);
    if (!stream) {
        // Closes the opened device and frees everything; aErrMemory is returned whatever the close
        // reported.
        sUSBDelete(r);
        return aErrMemory;
    }
    aStream_SetWaitProc(stream, sUSBWait);
    aStream_SetWakeProc(stream, sUSBWake);
    *out = stream;
    return aErrNone;
}
