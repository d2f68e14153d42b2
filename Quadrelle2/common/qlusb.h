#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "aError.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct qlusbInPipe;
class aWakeChannel;

// Raw USB transport to one module: either the kernel driver's device node
// "/dev/quadrelle.%08X" or libusb bulk endpoints. Each mode is its own unit
// (qlusbKernel.cpp, qlusbLibusb.cpp); these functions pick the unit by mode.

enum : uint32_t {
    qlusbModeKernel = 0,
    qlusbModeLibusb = 1,
};

enum : uint32_t {
    qlusbStateCreated = 1,
    qlusbStateClosed = 2,
    qlusbStateOpened = 3, // matched, not yet claimed
    qlusbStateReady = 4,
    qlusbStateFailed = 5, // five I/O errors in a row; only a new device helps
};

constexpr size_t kQlusbReadBufferSize = 1024;
constexpr size_t kQlusbSerialTextSize = 256;

struct qlusbDevice {
    uint32_t mode;
    char serialText[kQlusbSerialTextSize];
    int descriptor;               // kernel mode
    libusb_device_handle* handle; // libusb mode
    // Touched by the reading and the writing side.
    std::atomic<uint32_t> state;
    uint8_t interfaceNumber;
    uint8_t outEndpoint;
    uint8_t inEndpoint;
    // Reading side only: the bytes of the last IN transfer not yet taken.
    const uint8_t* readPosition;
    int32_t available;
    // libusb mode: the IN transfer, kept in flight while the reading side waits.
    qlusbInPipe* in;
    // Ends a wait early (both modes); wakePending keeps a wake given while nobody waits.
    aWakeChannel* wake;
    std::atomic<bool> wakePending;
    // Consecutive I/O errors; touched by both sides.
    std::atomic<uint8_t> errorCount;
    uint16_t inMaxPacketSize;
    uint16_t outMaxPacketSize;
};

// New device in qlusbStateCreated; libusb mode makes sure the process-wide
// libusb context exists. Null for an unknown mode, without memory, or when
// libusb cannot be initialised.
qlusbDevice* qlusb_create_usb(uint32_t mode);
// Closes the device if it is open, frees it and nulls *device.
aErr qlusb_destroy(qlusbDevice** device);
// True when the kernel driver's node for this serial number exists.
bool qlusb_is_kernel_driver_installed(uint32_t serialNumber);

// serialText: the eight upper-case hexadecimal digits of the serial number.
aErr qlusb_open_quadrelle_device(qlusbDevice* device, const char* serialText);
aErr qlusb_write_to_device(qlusbDevice* device, const uint8_t* data, size_t n);
// One byte, without waiting: aErrNotReady when nothing has come.
aErr qlusb_get_from_device(qlusbDevice* device, uint8_t* byte);
// Waits up to ms (aSTREAM_WAIT_FOREVER: no limit) for something a get can take or
// report. aErrNone then, aErrNotReady when the time ran out or qlusb_wake was called.
// Reading side only.
aErr qlusb_wait_readable(qlusbDevice* device, uint32_t ms);
// Ends the reading side's current wait at once, or its next one when nobody waits.
// Any thread, while the device is not being closed.
aErr qlusb_wake(qlusbDevice* device);
aErr qlusb_close_quadrelle_device(qlusbDevice* device);

// True when the device's descriptor can be read and names a module of the
// family (vendor id kQuadrelleUSBVendorId, product id below 0x8000).
bool is_quadrelle_device(libusb_device* device);

// libusb_open that says why through aDiag when it fails: the device is named by bus, address,
// vendor and product id and its usbfs node, with libusb's error. Returns libusb's code.
int Quadrelle_libusb_open(libusb_device* device, libusb_device_handle** handle);

// Remembers that this device's serial string reads serialText (from a search), so that an
// open of that module tries this device first.
void qlusb_note_serial(libusb_device* device, const char* serialText);

// The process-wide libusb context, created on first use under a process lock
// (null if libusb cannot be initialised).
libusb_context* Quadrelle_libusb_context();
void Quadrelle_libusb_init();
// Ends the context; the next use creates a new one. Call only when no USB
// device of the process is open.
void Quadrelle_libusb_exit();
