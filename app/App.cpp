/*
 * Runs the updater front end from argv to exit status. UpdaterApp_Run parses the command line
 * through a JsonDisplay, chooses which display shows the messages and hands a clean parse to sRun.
 * sRun prints the banner, makes sure the store directory exists, builds the operations object
 * through the factory and then runs the requested commands in a fixed order: fingerprint, then a
 * fleet update or a download, then the first of discover, update, build lists or JWT. Each command
 * helper fills its own keys of the JSON document only when doc is non-null, which happens only
 * with --json. A DiagnosticRoute lives for the whole run, so library reports reach the debug log
 * and denied devices reach the access hint printed at the end.
 */
#include "app/App.h"

#include <cstdio>
#include <stdexcept>
#include <string>

#include "aTime.h"
#include "app/AppDisplay.h"
#include "app/CommandLine.h"
#include "app/Fleet.h"
#include "app/JsonOutput.h"
#include "display/Log.h"
#include "app/Parameters.h"
#include "store/StoreNames.h"
#include "store/aDirectory.h"
#include "aDiag.h"
#include "display/AccessHint.h"

namespace {

// The library's causes (a device skipped, a claim refused, a link not made) are lines of the
// network package of the debug log; a device this user may not open is kept for the hint too.
void sLogDiagnostic(const aDiagReport* report, void*) {
    // Every report is logged; only the ones marked as denied go on to feed the access hint.
    Log::log(DEBUG_Network, "Quadrelle2: %s\n", report->text);
    if (!report->denied) return;
    switch (report->subject) {
    case aDiagSubjectUSB: {
        // Four hex digits each give " (abcd:0123)", 12 characters plus the terminator, which fits
        // the 16 bytes; snprintf truncates anything longer.
        char ids[16];
        snprintf(ids, sizeof ids, " (%04x:%04x)", report->vendorId, report->productId);
        // A USB entry names its device by path and ids together, so two modules on different paths
        // stay apart in the hint.
        AccessHint_Denied(AccessDevice::ModuleUSB, std::string(report->path) + ids);
        break;
    }
    case aDiagSubjectKernelNode:
        AccessHint_Denied(AccessDevice::KernelNode, report->path);
        break;
    case aDiagSubjectSerial:
        AccessHint_Denied(AccessDevice::SerialPort, report->path);
        break;
    // Other subjects are logged above but add nothing to the hint.
    default:
        break;
    }
}

// Routes the library's diagnostics into the debug log for as long as a run lasts.
struct DiagnosticRoute {
    DiagnosticRoute() { aDiag_SetCallback(sLogDiagnostic, nullptr); }
    // Clearing the callback at the end of the run means no later report reaches sLogDiagnostic.
    ~DiagnosticRoute() { aDiag_SetCallback(nullptr, nullptr); }
    // Copying is disabled, so exactly one object clears the callback when the run ends.
    DiagnosticRoute(const DiagnosticRoute&) = delete;
    DiagnosticRoute& operator=(const DiagnosticRoute&) = delete;
};

// Octal: the owner may read, write and enter the directory; everyone else may read and enter it.
const unsigned int kStoreDirectoryMode = 0755;
const int kExitSuccess = 0;
const int kExitFailure = 1;

// The -i directory or ~/.vantorix, then "updater". Empty on failure.
std::string sStorePath(UpdaterDisplayInterface& display, const Parameters& params) {
    // A -i value is used as given, without checking that it exists; aDirectory_Ensure below
    // creates the store under it.
    std::string base = params.storeBaseDirectory;
    if (base.empty()) {
        char home[2048] = "";
        aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        // An empty home would put the store at /.vantorix.
        if (err != aErrNone || home[0] == '\0') {
            // When the call succeeded but gave an empty home, aErrNotFound is logged in place of
            // the error code.
            Log::log(DEBUG_APP, "Updater: FailedaDirectory_GetHomeDirectory()==> %d\n",
                     static_cast<int>(err != aErrNone ? err : aErrNotFound));
            display.message(kError, "Could not find updater directory at %s", "~/.vantorix/updater");
            return "";
        }
        base = BuildPath(home, ".vantorix", nullptr);
    }
    std::string path = BuildPath(base.c_str(), "updater", nullptr);
    // A failure leaves the empty string, which sRun takes as the signal to stop with a failure
    // status.
    if (aDirectory_Ensure(path.c_str(), kStoreDirectoryMode) != aErrNone) {
        display.message(kError, "Could not find updater directory at %s", path.c_str());
        return "";
    }
    return path;
}

// Only a missing -s sets stop, so sRun returns at once; a chip that does not answer fails this
// command but still lets the later commands run.
int sFingerprint(UpdaterDisplayInterface& display, UpdaterOperations& updater, const Parameters& params,
                 bool* stop, nlohmann::json* doc) {
    // The key is set to null first, so the document has it even when the read fails.
    if (doc != nullptr) (*doc)["fingerprint"] = nullptr;
    if (params.serialPort.empty()) {
        display.message(kError, "Must specify the serial port used for connecting");
        *stop = true;
        return kExitFailure;
    }
    Fingerprint fingerprint;
    if (updater.Get_Fingerprint(fingerprint, params.serialPort, kRecoveryPlaceholderSerial, params.birdFile,
                                params.baudRate, true)) {
        _display_fingerprint(display, fingerprint);
        if (doc != nullptr) {
            (*doc)["fingerprint"] = nlohmann::json::array();
            for (uint32_t word : fingerprint.words) (*doc)["fingerprint"].push_back(_json_serial(word));
        }
        return kExitSuccess;
    }
    display.message(kError, "Got no response from chip");
    return kExitFailure;
}

// Needs -d; on success the downloaded build number is written back into params.build for a
// following update.
int sDownload(UpdaterDisplayInterface& display, UpdaterOperations& updater, Parameters& params, bool* stop,
              nlohmann::json* doc) {
    if (doc != nullptr) (*doc)["download"] = nullptr;
    if (params.serialNumber == 0) {
        display.message(kError, "-G must specify a specific device via -d");
        display.message(kError, "--help for usage information");
        *stop = true;
        return kExitFailure;
    }
    display.message(kInfo, "Retrieving firmware for device with serial number %08X", params.serialNumber);
    if (params.build.empty()) {
        display.message(kInfo, "No build specified");
        display.message(kInfo, "Using Latest build");
    } else {
        display.message(kInfo, "Retrieving firmware build %s", params.build.c_str());
    }
    // A return of 0 means nothing was downloaded; the document then records the build as null.
    uint32_t build = updater.Download_Firmware(params.serialNumber, params.build, params.override, false);
    if (doc != nullptr) {
        (*doc)["download"] = {{"serial", _json_serial(params.serialNumber)},
                              {"build", build == 0 ? nlohmann::json(nullptr) : nlohmann::json(build)}};
    }
    if (build == 0) return kExitFailure;
    // "-G -U" writes exactly the build that was just downloaded.
    params.build = std::to_string(build);
    return kExitSuccess;
}

// Always returns success, even when no device is found; the document lists whatever was found.
int sDiscover(UpdaterDisplayInterface& display, UpdaterOperations& updater, const Parameters& params,
              nlohmann::json* doc) {
    // Without -t, or with -t RECOVER, the type is 0; plain USB discovery then turns 0 into USB,
    // while network discovery passes it on unchanged.
    linkType type = params.transportGiven && params.transport != TRANSPORT_RECOVER ? params.transport : 0;
    std::vector<DeviceInfo> devices;
    if (params.routerSerialNumber != 0) {
        display.message(kInfo, "Searching for Quadrelle Network devices connected to %08X",
                        params.routerSerialNumber);
        devices = updater.Discover_QLNetwork_Devices(params.routerSerialNumber, type);
        _display_device_list(display, devices, type);
    } else {
        display.message(kInfo, "Searching for Quadrelle devices");
        if (type == 0) type = linkTypeUSB;
        devices = updater.Discover_Devices(type);
        _display_device_list(display, devices, type);
    }
    if (doc != nullptr) {
        (*doc)["router"] = params.routerSerialNumber != 0 ? nlohmann::json(_json_serial(params.routerSerialNumber))
                                                          : nlohmann::json(nullptr);
        (*doc)["devices"] = nlohmann::json::array();
        for (const DeviceInfo& device : devices) (*doc)["devices"].push_back(_json_device(device));
    }
    return kExitSuccess;
}

int sUpdate(UpdaterDisplayInterface& display, UpdaterOperations& updater, const Parameters& params,
            nlohmann::json* doc, JsonDisplay* json) {
    // Empty or not a number: 0, which the update flow takes as "choose the build yourself".
    unsigned long given = 0;
    // For example "-b 99528558" gives 99528558; an empty or non-numeric build gives 0.
    uint32_t build = StoreNames::ParseBuildNumber(params.build, &given) ? static_cast<uint32_t>(given) : 0;
    // Both settings are applied before the branch, so they are in place for whichever path runs.
    updater.Set_UEIBytes_Load(params.ueiBytesLoad);
    updater.Set_Verify(params.verify);
    if (doc != nullptr) (*doc)["modules"] = nlohmann::json::array();
    // The recovery path needs no -d and adds no entry to the modules array.
    if (params.transport == TRANSPORT_RECOVER) {
        bool ok = updater.Recover_Firmware(params.serialPort, build, params.baudRate, params.serialNumber,
                                           params.birdFile, params.override);
        return ok ? kExitSuccess : kExitFailure;
    }
    if (params.serialNumber == 0) {
        display.message(kError, "Must specify the specific device to be updated");
        return kExitFailure;
    }
    // The error count is taken before the update, so only an error raised during this update can
    // fill in the report below.
    const size_t errorsBefore = json != nullptr ? json->errors().size() : 0;
    const uint64_t start = aTime_GetMonotonicMSTicks();
    bool ok = updater.Update_Firmware(params.serialNumber, build, params.birdFile, params.moduleAddress,
                                      params.routerSerialNumber, params.override);
    if (doc != nullptr) {
        // json is non-null here because doc and json are both passed only with --json.
        UpdateReport report = updater.Last_Update();
        report.serial = params.serialNumber;
        report.seconds = double(aTime_GetMonotonicMSTicks() - start) / 1000.0;
        if (!ok && report.error.empty()) {
            const std::vector<std::string> errors = json->errors();
            if (errors.size() > errorsBefore) report.error = errors.back();
        }
        // A failed call whose report still reads as a success is recorded as failed, so the entry
        // agrees with the exit status.
        if (!ok && (report.result == "verified" || report.result == "updated")) report.result = "failed";
        (*doc)["modules"].push_back(_json_update(report));
    }
    return ok ? kExitSuccess : kExitFailure;
}

// On a missing serial it prints the given line and the short usage, then returns false.
bool sNeedSerial(UpdaterDisplayInterface& display, const Parameters& params, const char* missingLine) {
    if (params.serialNumber != 0) return true;
    display.message(kError, "%s", missingLine);
    _display_usage(display, false, false);
    return false;
}

// The name of the command a document reports on: the one that runs last.
const char* sCommandName(const Parameters& params) {
    // The checks follow sRun's precedence, so "-N -D" reports "discover" and "-G -U" reports
    // "update"; any other set command gives "none".
    if (params.helpRequested || !params.commands.IsSet(CMD_ANY)) return "usage";
    if (params.commands.IsSet(CMD_DISCOVER)) return "discover";
    if (params.commands.IsSet(CMD_UPDATE)) return "update";
    if (params.commands.IsSet(CMD_BUILDS)) return "builds";
    if (params.commands.IsSet(CMD_LOCAL_BUILDS)) return "local_builds";
    if (params.commands.IsSet(CMD_JWT)) return "jwt";
    if (params.commands.IsSet(CMD_GET)) return "download";
    if (params.commands.IsSet(CMD_FINGERPRINT)) return "fingerprint";
    return "none";
}

// Serial 0 stands for "not given" and becomes null in the document.
nlohmann::json sSerialOrNull(uint32_t serial) {
    return serial != 0 ? nlohmann::json(_json_serial(serial)) : nlohmann::json(nullptr);
}

// Everything after a clean parse: banner, store directory, then the commands in their fixed
// order. doc and json are set with --json only.
int sRun(UpdaterDisplayInterface& display, Parameters& params, const UpdaterFactory& makeUpdater,
         nlohmann::json* doc, JsonDisplay* json) {
    _display_app_version(display);
    // Help, or no command at all, prints the notice and usage and succeeds; -X adds the extended
    // section.
    if (params.helpRequested || !params.commands.IsSet(CMD_ANY)) {
        _display_notice(display);
        _display_usage(display, params.logMaskGiven, params.helpRequested);
        return kExitSuccess;
    }

    // The store path comes before the factory because the operations object is built with it.
    std::string storePath = sStorePath(display, params);
    if (storePath.empty()) return kExitFailure;

    std::unique_ptr<UpdaterOperations> updater =
        makeUpdater(params.serverURL.c_str(), storePath.c_str(), display);
    int status = kExitSuccess;
    bool stop = false;

    if (params.commands.IsSet(CMD_FINGERPRINT)) {
        status = sFingerprint(display, *updater, params, &stop, doc);
        if (stop) return status;
    }
    // -G -U --all downloads each module's build in the fleet update.
    const bool fleet = params.all && params.commands.IsSet(CMD_UPDATE) && !params.commands.IsSet(CMD_DISCOVER);
    if (fleet) {
        int updated = _update_fleet(display, *updater, params, makeUpdater, storePath, doc);
        // A failed fingerprint read wins over the fleet result.
        return status != kExitSuccess ? status : updated;
    }
    if (params.commands.IsSet(CMD_GET)) {
        // A download that works does not hide a fingerprint read that failed.
        int downloaded = sDownload(display, *updater, params, &stop, doc);
        // stop here means -G was given without -d.
        if (stop) return downloaded;
        if (downloaded != kExitSuccess) status = downloaded;
    }

    // From here the first command set decides the run and returns its own status; the commands
    // after it are not run.
    if (params.commands.IsSet(CMD_DISCOVER)) return sDiscover(display, *updater, params, doc);
    if (params.commands.IsSet(CMD_UPDATE)) return sUpdate(display, *updater, params, doc, json);
    if (params.commands.IsSet(CMD_BUILDS) || params.commands.IsSet(CMD_LOCAL_BUILDS)) {
        // With both -B and -L set, the server list is the one shown.
        const bool server = params.commands.IsSet(CMD_BUILDS);
        if (doc != nullptr) {
            (*doc)["serial"] = sSerialOrNull(params.serialNumber);
            (*doc)["builds"] = nlohmann::json::array();
        }
        if (!sNeedSerial(display, params,
                         server ? "Error must supply a serial number for the List Builds command"
                                : "Error must supply a serial number for the List Local Builds command")) {
            return kExitFailure;
        }
        BuildList builds = server ? updater->Get_BuildList(params.serialNumber)
                                  : updater->Get_BuildListLocal(params.serialNumber);
        _display_builds(display, builds, params.serialNumber);
        if (doc != nullptr) (*doc)["builds"] = _json_builds(builds);
        // An empty server list is what a failed request leaves too; a script must not take it as a result.
        return server && builds.empty() ? kExitFailure : kExitSuccess;
    }
    if (params.commands.IsSet(CMD_JWT)) {
        if (doc != nullptr) {
            (*doc)["serial"] = sSerialOrNull(params.serialNumber);
            (*doc)["jwt"] = nullptr;
        }
        if (!sNeedSerial(display, params, "Error must supply a serial number for the Get JWT command")) {
            return kExitFailure;
        }
        std::string jwt = updater->Get_JWT(params.serialNumber);
        if (jwt.empty()) return kExitFailure; // the operation has said why
        _display_jwt(display, jwt);
        if (doc != nullptr) (*doc)["jwt"] = jwt;
        return kExitSuccess;
    }
    // Reached when only fingerprint and/or download were requested, or none of the commands above;
    // it carries the worst of their statuses.
    return status;
}

} // namespace

int UpdaterApp_Run(int argc, char** argv, UpdaterDisplayInterface& display,
                   const UpdaterFactory& makeUpdater) {
    DiagnosticRoute route;
    Parameters params;
    // The parse says nothing but errors, which go to the error stream either way; read through
    // the JSON display, they are kept for the document before --json is known to apply.
    JsonDisplay json(display);
    const bool parsed = _get_params(json, argc, argv, &params) == 0;
    // With --json the messages go through the JSON display, which records the errors for the
    // document; otherwise straight to the given display.
    UpdaterDisplayInterface& shown = params.json ? static_cast<UpdaterDisplayInterface&>(json) : display;
    // The command is null when the parse failed, since the parameters then cannot be trusted to
    // name one.
    nlohmann::json doc = {{"command", parsed ? nlohmann::json(sCommandName(params)) : nlohmann::json(nullptr)}};

    int status = kExitFailure;
    if (parsed) {
        // The document and the JSON display are passed on only with --json, which tells every
        // helper whether to fill in its keys.
        status = sRun(shown, params, makeUpdater, params.json ? &doc : nullptr, params.json ? &json : nullptr);
    } else {
        // A failed parse shows the banner, notice and short usage and keeps the failure status.
        _display_app_version(shown);
        _display_notice(shown);
        _display_usage(shown, false, false);
    }
    // After the command's own messages, whatever their outcome: "No devices found." or
    // "Failed to connect to module" is then followed by the reason and the remedy.
    AccessHint_Say(shown);
    if (params.json) {
        doc["exit_status"] = status;
        doc["ok"] = status == kExitSuccess;
        // These include the parse errors kept before --json was known to apply.
        doc["errors"] = json.errors();
        json.emit(doc);
    }
    return status;
}
