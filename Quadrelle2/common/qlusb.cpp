/*
 * Creates and destroys transport devices and forwards each operation to the kernel-node unit or
 * the libusb unit, according to the mode fixed at creation. Creation allocates the wake channel
 * and gives every field its closed value, so both units start from a known state. Destroy first
 * closes the device when its state shows it opened, ready or failed.
 */
#include "qlusb.h"

#include <cstring>
#include <new>
#include <unistd.h>

#include "aWakeChannel.h"
#include "qlusbKernel.h"
#include "qlusbLibusb.h"

qlusbDevice* qlusb_create_usb(uint32_t mode) {
    if (mode != qlusbModeKernel && mode != qlusbModeLibusb) return nullptr;
    // The libusb context must exist before a libusb device is made.
    if (mode == qlusbModeLibusb && !Quadrelle_libusb_context()) return nullptr;
    qlusbDevice* device = new (std::nothrow) qlusbDevice;
    if (!device) return nullptr;
    device->wake = new (std::nothrow) aWakeChannel;
    // Without a working eventfd a wait could not be ended early, so creation fails as a whole.
    if (!device->wake || !device->wake->valid()) {
        delete device->wake;
        delete device;
        return nullptr;
    }
    device->wakePending = false;
    device->in = nullptr;
    device->mode = mode;
    memset(device->serialText, 0, sizeof device->serialText);
    device->descriptor = -1;
    device->handle = nullptr;
    device->state = qlusbStateCreated;
    device->interfaceNumber = 0;
    device->outEndpoint = 0;
    device->inEndpoint = 0;
    device->readPosition = nullptr;
    device->available = 0;
    device->errorCount = 0;
    device->inMaxPacketSize = 0;
    device->outMaxPacketSize = 0;
    return device;
}

aErr qlusb_destroy(qlusbDevice** device) {
    if (!device || !*device) return aErrParam;
    qlusbDevice* d = *device;
    *device = nullptr;
    uint32_t state = d->state;
    // A created or closed device holds nothing to release, so only these three states are closed.
    if (state == qlusbStateOpened || state == qlusbStateReady || state == qlusbStateFailed)
        qlusb_close_quadrelle_device(d);
    delete d->wake;
    delete d;
    return aErrNone;
}

bool qlusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    qlusbKernel_NodePath(serialNumber, path, sizeof path);
    // Only checks that the node exists; the node is not opened.
    return access(path, F_OK) == 0;
}

aErr qlusb_open_quadrelle_device(qlusbDevice* device, const char* serialText) {
    if (!device) return aErrResource;
    return device->mode == qlusbModeKernel ? qlusbKernel_Open(device, serialText)
                                           : qlusbLibusb_Open(device, serialText);
}

aErr qlusb_write_to_device(qlusbDevice* device, const uint8_t* data, size_t n) {
    // A null buffer is accepted only for an empty write.
    if (!device || (!data && n)) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Write(device, data, n)
                                           : qlusbLibusb_Write(device, data, n);
}

aErr qlusb_get_from_device(qlusbDevice* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Get(device, byte) : qlusbLibusb_Get(device, byte);
}

aErr qlusb_wait_readable(qlusbDevice* device, uint32_t ms) {
    if (!device) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Wait(device, ms) : qlusbLibusb_Wait(device, ms);
}

aErr qlusb_wake(qlusbDevice* device) {
    if (!device) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Wake(device) : qlusbLibusb_Wake(device);
}

aErr qlusb_close_quadrelle_device(qlusbDevice* device) {
    if (!device) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Close(device) : qlusbLibusb_Close(device);
}
