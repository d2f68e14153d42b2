#include "qlusb.h"

#include <cstring>
#include <new>
#include <unistd.h>

#include "qlusbKernel.h"
#include "qlusbLibusb.h"

qlusbDevice* qlusb_create_usb(uint32_t mode) {
    if (mode != qlusbModeKernel && mode != qlusbModeLibusb) return nullptr;
    if (mode == qlusbModeLibusb && !Quadrelle_libusb_context()) return nullptr;
    qlusbDevice* device = new (std::nothrow) qlusbDevice;
    if (!device) return nullptr;
    device->mode = mode;
    memset(device->serialText, 0, sizeof device->serialText);
    device->descriptor = -1;
    device->handle = nullptr;
    device->state = qlusbStateCreated;
    device->interfaceNumber = 0;
    device->outEndpoint = 0;
    device->inEndpoint = 0;
    device->readPosition = device->readBuffer;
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
    if (state == qlusbStateOpened || state == qlusbStateReady || state == qlusbStateFailed)
        qlusb_close_quadrelle_device(d);
    delete d;
    return aErrNone;
}

bool qlusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    qlusbKernel_NodePath(serialNumber, path, sizeof path);
    return access(path, F_OK) == 0;
}

aErr qlusb_open_quadrelle_device(qlusbDevice* device, const char* serialText) {
    if (!device) return aErrResource;
    return device->mode == qlusbModeKernel ? qlusbKernel_Open(device, serialText)
                                           : qlusbLibusb_Open(device, serialText);
}

aErr qlusb_write_to_device(qlusbDevice* device, const uint8_t* data, size_t n) {
    if (!device || (!data && n)) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Write(device, data, n)
                                           : qlusbLibusb_Write(device, data, n);
}

aErr qlusb_get_from_device(qlusbDevice* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Get(device, byte) : qlusbLibusb_Get(device, byte);
}

aErr qlusb_close_quadrelle_device(qlusbDevice* device) {
    if (!device) return aErrParam;
    return device->mode == qlusbModeKernel ? qlusbKernel_Close(device) : qlusbLibusb_Close(device);
}
