#pragma once

#include "qlusb.h"

// libusb mode of the raw USB transport. Every function refuses a
// kernel-mode device with aErrMode.

aErr qlusbLibusb_Open(qlusbDevice* device, const char* serialText);
aErr qlusbLibusb_Write(qlusbDevice* device, const uint8_t* data, size_t n);
aErr qlusbLibusb_Get(qlusbDevice* device, uint8_t* byte);
aErr qlusbLibusb_Close(qlusbDevice* device);

// The libusb calls the transfer path makes. Replaceable so that the chunking
// and error-tolerance decisions can be exercised without a USB bus; the
// default is libusb itself.
struct qlusbLibusbIO {
    int (*bulkTransfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                        int* transferred, unsigned int timeoutMS);
    int (*clearHalt)(libusb_device_handle* handle, unsigned char endpoint);
    int (*releaseInterface)(libusb_device_handle* handle, int interfaceNumber);
    void (*close)(libusb_device_handle* handle);
};
// Installs io (null restores libusb). Not thread-safe; call before any transfer.
void qlusbLibusb_SetIO(const qlusbLibusbIO* io);
