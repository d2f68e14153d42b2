/*
 * Collects, across threads, the first device this user was refused and tells the user about it
 * once. AccessHint_Denied fills the shared record under sLock. AccessHint_Say copies and clears
 * the record under the same lock, then builds one error line outside it, so a later refusal starts
 * a new record. Say prints nothing when no refusal was recorded since its last call.
 */
#include "display/AccessHint.h"

#include <mutex>

namespace {

std::mutex sLock;
bool sDenied = false;
AccessDevice sKind = AccessDevice::ModuleUSB;
std::string sName;
// Distinct devices after the first, so the hint can say there were more.
unsigned sMore = 0;

const char* const kRulesRemedy =
    "install the udev rules (60-quadrelle.rules, see \"Permissions\" in the README or man quadrelle-updater), "
    "then unplug the device and plug it in again; without a local login, join the plugdev group";

} // namespace

void AccessHint_Denied(AccessDevice kind, const std::string& name) {
    std::lock_guard<std::mutex> guard(sLock);
    // The first refusal fixes which device the hint names; later calls with a different name only
    // raise the count of others.
    if (!sDenied) {
        sDenied = true;
        sKind = kind;
        sName = name;
    } else if (name != sName) {
        ++sMore;
    }
}

void AccessHint_Say(UpdaterDisplayInterface& display) {
    bool denied;
    AccessDevice kind;
    std::string name;
    unsigned more;
    {
        std::lock_guard<std::mutex> guard(sLock);
        denied = sDenied;
        kind = sKind;
        // swap leaves sName empty, so the next record starts from nothing.
        name.swap(sName);
        more = sMore;
        sDenied = false;
        sMore = 0;
    }
    if (!denied) return;

    // In the order of AccessDevice.
    static const char* const kWhat[] = {"the USB device ", "the module's node ", "the i.MX boot ROM's HID device ",
                                        "the serial port "};
    const char* what = kWhat[static_cast<int>(kind)];
    const std::string others =
        more == 0 ? "" : " (and " + std::to_string(more) + (more == 1 ? " other device)" : " other devices)");
    const char* remedy = kind == AccessDevice::SerialPort
                             ? "join the dialout group (sudo adduser $USER dialout) and log in again"
                             : kRulesRemedy;
    display.message(kError, "Permission denied: this user may not open %s%s%s: %s.", what,
                    name.c_str(), others.c_str(), remedy);
}
