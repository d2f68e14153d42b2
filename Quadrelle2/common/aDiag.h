#pragma once

#include <cstdint>

#include "aError.h"

// Diagnostics out of the library. The library never prints; when it passes over a device,
// fails to open a port or loses a link it says why through one process-wide callback that
// the program installs, and the program decides where the words go (its debug log, a hint
// to the user, nowhere). Without a callback the reports are dropped.
//
// A report is structured so that a program can act on it without parsing its text: `cause`
// says what kind of failure it was, and `denied` (with `path`) tells "the device is there but
// this user may not open it" apart from every other failure, which is what a hint about
// device permissions needs.

// What failed.
enum aDiagCause : uint32_t {
    // A USB device of the family was seen but could not be opened, so discovery or a link
    // passed it over. subject = aDiagSubjectUSB; bus, address, vendorId, productId are set;
    // path is its usbfs node ("/dev/bus/usb/001/004").
    aDiagCauseUSBOpen = 1,
    // The device opened but its vendor interface could not be claimed (another program or
    // a kernel driver holds it, or access was refused). subject = aDiagSubjectUSB.
    aDiagCauseUSBClaim = 2,
    // The kernel driver's node of a module exists but did not open.
    // subject = aDiagSubjectKernelNode; path is the node ("/dev/quadrelle.40F5849A").
    aDiagCauseNodeOpen = 3,
    // A serial port did not open or could not be set up. subject = aDiagSubjectSerial;
    // path is the port.
    aDiagCauseSerialOpen = 4,
    // A TCP connection to a module or a network server was not made (refused, timed out,
    // unreachable). subject = aDiagSubjectSocket; path is "ADDRESS:PORT".
    aDiagCauseSocketConnect = 5,
    // A link was created but never reached the running state. subject names the transport
    // when known; path as for that transport, or empty.
    aDiagCauseLinkStart = 6,
};

// What kind of thing the report is about.
enum aDiagSubject : uint32_t {
    aDiagSubjectUSB = 1,
    aDiagSubjectKernelNode = 2,
    aDiagSubjectSerial = 3,
    aDiagSubjectSocket = 4,
    aDiagSubjectLink = 5,
};

enum aDiagSeverity : uint32_t {
    // Something was passed over and the operation went on (a device skipped in a search).
    aDiagWarning = 1,
    // The operation asked for failed because of it (the link to the module was not made).
    aDiagError = 2,
};

// One report. Every pointer is valid only during the callback: copy what you keep.
struct aDiagReport {
    aDiagCause cause;
    aDiagSeverity severity;
    aDiagSubject subject;
    // True when the thing exists but the operating system refused this process access to
    // it (EACCES/EPERM, libusb's LIBUSB_ERROR_ACCESS): fixing permissions would help.
    bool denied;
    // The library's code for the failure (aErrPermission, aErrBusy, aErrConnection...).
    aErr error;
    // The system's own code: errno for nodes, ports and sockets; libusb's (negative) error
    // code for aDiagSubjectUSB; 0 when there is none.
    int systemError;
    // The system's words for systemError ("Permission denied",
    // "LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions)"); never null.
    const char* systemText;
    // The file system path or network address of the thing, or ""; never null.
    const char* path;
    // USB identity; zero unless subject is aDiagSubjectUSB.
    uint8_t bus;
    uint8_t address;
    uint16_t vendorId;
    uint16_t productId;
    // One line without a final newline that says all of the above for a person:
    // "USB device 001:004 (3a51:0005) /dev/bus/usb/001/004 skipped: open failed:
    // LIBUSB_ERROR_ACCESS: Access denied (insufficient permissions)"; never null.
    const char* text;
};

// Called on whichever thread hit the failure, possibly with library locks held: it must
// return quickly and must not call into the library (aDiag_SetCallback included). Calls are
// serialised, so a callback sees one report at a time.
typedef void (*aDiagProc)(const aDiagReport* report, void* ref);

// Installs the process-wide callback (null removes it); ref is handed back on every call.
// Safe from any thread. Once it returns, the previous callback is not running and is never
// called again.
void aDiag_SetCallback(aDiagProc callback, void* ref);

// Delivers a report to the installed callback, if any. The library's own units call it;
// report->text is composed by the caller.
void aDiag_Report(const aDiagReport* report);

struct aDiagUSBIdentity {
    uint8_t bus;
    uint8_t address;
    uint16_t vendorId;
    uint16_t productId;
};
// Fills a report from the arguments, composes its text as "<the thing>: <what>: <systemText>"
// (what says what went wrong: "skipped, open failed", "claim refused") and delivers it.
// usb may be null for subjects other than aDiagSubjectUSB; a null path or systemText is "".
void aDiag_Say(aDiagCause cause, aDiagSeverity severity, aDiagSubject subject, bool denied, aErr error,
               int systemError, const char* systemText, const char* path, const aDiagUSBIdentity* usb,
               const char* what);
