/*
 * Keeps one process-wide diagnostics callback and its ref under a mutex and delivers structured
 * failure reports to it. aDiag_Say fills a report from its arguments, composes the one-line text
 * on its own stack and passes the report to aDiag_Report, which calls the callback with the lock
 * held. aDiag_SetCallback takes the same lock, so replacing the callback waits until any delivery
 * in progress has finished.
 */
#include "aDiag.h"

#include <cstdio>
#include <mutex>

namespace {

// Held while a report is delivered, so that reports arrive one at a time and a callback
// being replaced is never running once aDiag_SetCallback returns.
std::mutex sLock;
aDiagProc sCallback = nullptr;
void* sRef = nullptr;

constexpr size_t kTextSize = 512;

} // namespace

void aDiag_SetCallback(aDiagProc callback, void* ref) {
    std::lock_guard<std::mutex> hold(sLock);
    sCallback = callback;
    sRef = ref;
}

void aDiag_Report(const aDiagReport* report) {
    if (!report) return;
    std::lock_guard<std::mutex> hold(sLock);
    if (sCallback) sCallback(report, sRef);
}

void aDiag_Say(aDiagCause cause, aDiagSeverity severity, aDiagSubject subject, bool denied, aErr error,
               int systemError, const char* systemText, const char* path, const aDiagUSBIdentity* usb,
               const char* what) {
    {
        // Nobody listens: no text to compose.
        std::lock_guard<std::mutex> hold(sLock);
        // The lock is released before the text is composed, so the callback may be removed in the
        // meantime; aDiag_Report checks again under the lock before calling it.
        if (!sCallback) return;
    }
    aDiagReport r{};
    r.cause = cause;
    r.severity = severity;
    r.subject = subject;
    r.denied = denied;
    r.error = error;
    r.systemError = systemError;
    r.systemText = systemText ? systemText : "";
    r.path = path ? path : "";
    if (usb) {
        r.bus = usb->bus;
        r.address = usb->address;
        r.vendorId = usb->vendorId;
        r.productId = usb->productId;
    }
    char thing[kTextSize];
    switch (subject) {
    case aDiagSubjectUSB:
        snprintf(thing, sizeof thing, "USB device %03u:%03u (%04x:%04x) %s", r.bus, r.address, r.vendorId,
                 r.productId, r.path);
        break;
    case aDiagSubjectKernelNode: snprintf(thing, sizeof thing, "USB kernel node %s", r.path); break;
    case aDiagSubjectSerial: snprintf(thing, sizeof thing, "serial port %s", r.path); break;
    case aDiagSubjectSocket: snprintf(thing, sizeof thing, "TCP connection to %s", r.path); break;
    default: snprintf(thing, sizeof thing, "link %s", r.path); break;
    }
    // Twice thing's size, so the at most 511 characters of thing leave room for what and the
    // system text; snprintf cuts off anything longer.
    char text[kTextSize * 2];
    if (*r.systemText)
        snprintf(text, sizeof text, "%s: %s: %s", thing, what ? what : "failed", r.systemText);
    else
        snprintf(text, sizeof text, "%s: %s", thing, what ? what : "failed");
    // text lives in this stack frame, which is why every pointer in the report is good only until
    // aDiag_Report returns.
    r.text = text;
    aDiag_Report(&r);
}
