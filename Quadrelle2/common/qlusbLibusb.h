#pragma once

#include "qlusb.h"

// libusb mode of the raw USB transport. Every function refuses a
// kernel-mode device with aErrMode.

aErr qlusbLibusb_Open(qlusbDevice* device, const char* serialText);
aErr qlusbLibusb_Write(qlusbDevice* device, const uint8_t* data, size_t n);
aErr qlusbLibusb_Get(qlusbDevice* device, uint8_t* byte);
// Keeps one IN transfer in flight and handles libusb's events until it completes,
// the time runs out or qlusbLibusb_Wake is called.
aErr qlusbLibusb_Wait(qlusbDevice* device, uint32_t ms);
aErr qlusbLibusb_Wake(qlusbDevice* device);
// Cancels the IN transfer and waits (bounded) for libusb to give it back first.
aErr qlusbLibusb_Close(qlusbDevice* device);

struct libusb_transfer;
struct timeval;

// The libusb calls the transfer path makes. Replaceable so that the chunking,
// error-tolerance, wake and cancel decisions can be exercised without a USB
// bus; the default is libusb itself.
struct qlusbLibusbIO {
    // OUT transfers (synchronous).
    int (*bulkTransfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                        int* transferred, unsigned int timeoutMS);
    int (*clearHalt)(libusb_device_handle* handle, unsigned char endpoint);
    int (*releaseInterface)(libusb_device_handle* handle, int interfaceNumber);
    void (*close)(libusb_device_handle* handle);
    // The IN transfer (asynchronous): submitted, cancelled, completed from event handling.
    int (*submitTransfer)(libusb_transfer* transfer);
    int (*cancelTransfer)(libusb_transfer* transfer);
    int (*handleEvents)(libusb_context* context, timeval* limit, int* completed);
    void (*interruptEvents)(libusb_context* context);
};
// Installs io (null restores libusb). Not thread-safe; call before any transfer.
void qlusbLibusb_SetIO(const qlusbLibusbIO* io);
// Leaves device as a successful open and claim would, on handle, without a bus: for tests
// that play the endpoints through qlusbLibusb_SetIO.
aErr qlusbLibusb_AdoptForTest(qlusbDevice* device, libusb_device_handle* handle, uint8_t interfaceNumber,
                              uint8_t outEndpoint, uint8_t inEndpoint, uint16_t outMaxPacketSize,
                              uint16_t inMaxPacketSize);
