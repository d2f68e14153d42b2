#pragma once

#include "qlusb.h"

// Kernel-driver mode of the raw USB transport: the device node
// "/dev/quadrelle.<serial text>". Every function refuses a libusb-mode
// device with aErrMode.

// Path of the node for a serial number, into buffer (at least 32 bytes).
void qlusbKernel_NodePath(uint32_t serialNumber, char* buffer, size_t capacity);
aErr qlusbKernel_Open(qlusbDevice* device, const char* serialText);
aErr qlusbKernel_Write(qlusbDevice* device, const uint8_t* data, size_t n);
aErr qlusbKernel_Get(qlusbDevice* device, uint8_t* byte);
// Waits in poll on the node and the device's wake channel together.
aErr qlusbKernel_Wait(qlusbDevice* device, uint32_t ms);
aErr qlusbKernel_Wake(qlusbDevice* device);
aErr qlusbKernel_Close(qlusbDevice* device);
