#pragma once

#include <string>

#include "display/UpdaterDisplayInterface.h"

// The commonest first-run failure of a USB tool on Linux is a device node the user may not
// open: without a word, -D just finds nothing and -U falls back to TCP/IP. Whoever opens a
// device of the family and is refused access records it here; the program then says once,
// at the end of the run, which device it was and what to do.

enum class AccessDevice {
    ModuleUSB,  // a module's USB device (libusb)
    KernelNode, // the kernel driver's node of a module, /dev/quadrelle.SERIAL
    ROMHID,     // the i.MX boot ROM's HID device (hidraw)
    SerialPort, // a serial port given with -s
};

// Records a device that exists but could not be opened for lack of permission; `name` says
// which one ("/dev/bus/usb/001/004 (3a51:0005)"). Safe from any thread; quick enough to be
// called from the library's diagnostic callback.
void AccessHint_Denied(AccessDevice kind, const std::string& name);

// When a device was recorded since the last call: one error line naming the first such device
// and what to do about it. Forgets what was recorded.
void AccessHint_Say(UpdaterDisplayInterface& display);
