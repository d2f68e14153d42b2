/*
 * Runs one update across every module found on a link. _update_fleet checks the options, loads the
 * firmware file if one is given, discovers devices through finder, and sorts each into skipped, up
 * to date or pending. It then hands the pending modules, in groups, to ForEachInParallel. Each
 * pending module goes through sUpdateOne with a fresh Updater from makeUpdater and a ModuleDisplay
 * that prefixes its lines; all workers write those lines through one shared mutex. Each module's
 * UpdateReport is filled in place, so results stay in discovery order for both the summary table
 * and the JSON modules array.
 */
#include "app/Fleet.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "aDefs.h"
#include "aTime.h"
#include "app/JsonOutput.h"
#include "birdfile/BirdFile.h"
#include "updater/Parallel.h"

namespace {

// One module's lines on the shared display, each led by its serial number: modules updated side
// by side would otherwise mix lines that nobody could tell apart. No progress bar or spinner.
class ModuleDisplay : public UpdaterDisplayInterface {
  public:
    // The prefix is the eight-digit uppercase hex serial in brackets: serial 0x1A2B gives
    // "[00001A2B] ".
    ModuleDisplay(UpdaterDisplayInterface& shared, std::mutex& lock, uint32_t serial)
        : shared_(shared), lock_(lock), prefix_("[" + _json_serial(serial) + "] ") {}

    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { say(false, text); }
    // Keeps the text so that sUpdateOne can copy this module's own failure reason into its report
    // when the Updater leaves the error empty.
    void error_message(const char* text) override {
        lastError_ = text;
        say(true, text);
    }
    const std::string& lastError() const { return lastError_; }

  private:
    // The line is built before the lock is taken, so only the write to the shared display is
    // serialized.
    void say(bool error, const char* text) {
        const std::string line = prefix_ + text;
        std::lock_guard<std::mutex> hold(lock_);
        if (error) shared_.error_message(line.c_str());
        else shared_.info_message(line.c_str());
    }

    UpdaterDisplayInterface& shared_;
    std::mutex& lock_;
    std::string prefix_;
    std::string lastError_;
};

// One record per discovered device. Its report is filled first by _update_fleet at discovery and
// then replaced or completed by sUpdateOne.
struct FleetModule {
    DeviceInfo device;
    UpdateReport report;
    bool pending = false; // still to be updated
};

// What the fleet writes: the file's version and build with -f; with -G each module's own.
struct Target {
    std::string version;
    uint32_t build = 0;
};

// Lists the outcomes that do not count as failures. other_model is one of them, so modules left
// alone for their model do not fail the run. An empty result, as left by a read error or a failed
// download, counts as a failure.
bool sSucceeded(const std::string& result) {
    return result == "verified" || result == "updated" || result == "up_to_date" || result == "other_model";
}

// Builds a table cell: version 2.1 with build 345 gives "2.1 (345)"; no version and build 0 give
// "-".
std::string sColumn(const std::string& version, uint32_t build) {
    if (version.empty() && build == 0) return "-";
    return version + " (" + std::to_string(build) + ")";
}

// One module, start to end, with an Updater of its own. No exception leaves it.
void sUpdateOne(UpdaterDisplayInterface& shared, std::mutex& lock, const Parameters& params,
                const UpdaterFactory& makeUpdater, const std::string& storePath, FleetModule& module) {
    UpdateReport& report = module.report;
    const DeviceInfo& device = module.device;
    ModuleDisplay display(shared, lock, device.spec.serialNumber);
    const uint64_t start = aTime_GetMonotonicMSTicks();
    try {
        std::unique_ptr<UpdaterOperations> updater =
            makeUpdater(params.serverURL.c_str(), storePath.c_str(), display);
        updater->Set_UEIBytes_Load(params.ueiBytesLoad);
        updater->Set_Verify(params.verify);
        updater->Set_Link(device.spec);
        uint32_t build = 0;
        bool go = true;
        // With no file, -G is in force: the server's build for this serial is downloaded first,
        // and a build of 0 means nothing came.
        if (params.birdFile.empty()) {
            build = updater->Download_Firmware(device.spec.serialNumber, params.build, params.override, false);
            // The result stays empty here, which the summary and the exit code count as a failure.
            if (build == 0) {
                report.error = display.lastError().empty() ? "No firmware could be downloaded" : display.lastError();
                go = false;
            } else if (build == device.buildNumber) {
                report.result = "up_to_date";
                report.toVersion = report.fromVersion;
                report.toBuild = build;
                display.message(kInfo, "Already runs build %u", build);
                go = false;
            }
        }
        if (go) {
            // build is still 0 when a file is given; the file path goes along instead.
            const bool ok = updater->Update_Firmware(device.spec.serialNumber, build, params.birdFile,
                                                     uint8_t(device.networkAddress), params.routerSerialNumber,
                                                     params.override);
            // The Updater's own report replaces the one built at discovery. The serial is forced,
            // and the model and starting version are kept from discovery when the Updater left
            // them blank.
            UpdateReport done = updater->Last_Update();
            done.serial = device.spec.serialNumber;
            if (done.model.empty()) done.model = report.model;
            if (done.fromVersion.empty() && done.fromBuild == 0) {
                done.fromVersion = report.fromVersion;
                done.fromBuild = report.fromBuild;
            }
            if (!ok && done.error.empty()) done.error = display.lastError();
            // If the failure was never shown for this module, it is shown now, so every failed
            // module has at least one prefixed error line.
            if (!ok && display.lastError().empty()) {
                if (done.error.empty()) done.error = "Update failed";
                display.message(kError, "%s", done.error.c_str());
            }
            // A false return overrides any result the Updater marked as a success.
            if (!ok && sSucceeded(done.result)) done.result = "failed";
            report = done;
        }
    } catch (const std::exception& e) {
        // Exceptions from the factory or the Updater end only this module, so the other modules
        // keep going.
        report.result = "failed";
        report.error = std::string("Failed: ") + e.what();
        display.message(kError, "%s", report.error.c_str());
    } catch (...) {
        report.result = "failed";
        report.error = "Failed";
        display.message(kError, "%s", report.error.c_str());
    }
    // Recorded on every path through this function, including download failures and exceptions.
    report.seconds = double(aTime_GetMonotonicMSTicks() - start) / 1000.0;
}

void sSummary(UpdaterDisplayInterface& display, const std::vector<FleetModule>& modules) {
    // An empty message gives a blank line before the header.
    display.message(kInfo, "%s", "");
    display.message(kInfo, "%-8s  %-22s  %-22s  %-14s  %8s", "Serial", "From", "To", "Result", "Time");
    size_t failed = 0;
    for (const FleetModule& module : modules) {
        const UpdateReport& r = module.report;
        // Counted with the same rule as the exit code, so the closing line agrees with it.
        if (!sSucceeded(r.result)) ++failed;
        display.message(kInfo, "%08X  %-22s  %-22s  %-14s  %6.1f s", r.serial,
                        sColumn(r.fromVersion, r.fromBuild).c_str(), sColumn(r.toVersion, r.toBuild).c_str(),
                        r.result.c_str(), r.seconds);
    }
    if (failed != 0) display.message(kError, "%zu of %zu modules failed", failed, modules.size());
    else display.message(kInfo, "All %zu modules done", modules.size());
}

} // namespace

int _update_fleet(UpdaterDisplayInterface& display, UpdaterOperations& finder, const Parameters& params,
                  const UpdaterFactory& makeUpdater, const std::string& storePath, nlohmann::json* doc) {
    // The array is created before any early return, so a JSON document always has a modules key.
    if (doc != nullptr) (*doc)["modules"] = nlohmann::json::array();
    if (params.transport == TRANSPORT_RECOVER) {
        display.message(kError, "--all updates running modules; a recovery names one port with -s");
        return 1;
    }
    if (params.birdFile.empty() && !params.commands.IsSet(CMD_GET)) {
        display.message(kError, "-U --all needs the firmware: -f FILE, or -G for each module's current build");
        return 1;
    }
    Target target;
    std::unique_ptr<BirdFile> file;
    if (!params.birdFile.empty()) {
        // A file that cannot be parsed or that has no blocks stops the run before any discovery.
        try {
            file.reset(new BirdFile(params.birdFile.c_str()));
        } catch (const std::runtime_error&) {
        }
        if (!file || file->BlockCount() == 0) {
            display.message(kError, "Failed to load bird file");
            return 1;
        }
        target.version = file->GetVersion();
        target.build = file->GetBuild();
    }

    // A value of 0 means no transport was given; plain discovery then falls back to USB.
    const linkType given = params.transportGiven ? linkType(params.transport) : linkType(0);
    std::vector<DeviceInfo> devices;
    const bool routed = params.routerSerialNumber != 0;
    if (routed) {
        display.message(kInfo, "Searching for Quadrelle Network devices connected to %08X", params.routerSerialNumber);
        devices = finder.Discover_QLNetwork_Devices(params.routerSerialNumber, given);
    } else {
        display.message(kInfo, "Searching for Quadrelle devices");
        devices = finder.Discover_Devices(given != 0 ? given : linkType(linkTypeUSB));
    }

    if (devices.empty()) {
        display.message(kError, "No modules found");
        return 1;
    }

    std::vector<FleetModule> modules(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        FleetModule& module = modules[i];
        module.device = devices[i];
        UpdateReport& r = module.report;
        const DeviceInfo& device = module.device;
        r.serial = device.spec.serialNumber;
        r.model = device.modelName;
        // A module that could not be read keeps an empty result and is never marked pending, so it
        // counts as failed.
        if (device.errorCode != 0) {
            char line[128];
            snprintf(line, sizeof line, "Module %08X could not be read (error %u)", r.serial,
                     unsigned(device.errorCode));
            r.error = line;
            display.message(kError, "%s", line);
            continue;
        }
        r.fromVersion = VersionText(device);
        r.fromBuild = device.buildNumber;
        // The model and up-to-date checks apply only with a file. With -G every readable module is
        // pending, and sUpdateOne compares builds after the download.
        if (file && !file->ValidateModel(device.modelName.c_str())) {
            r.result = "other_model";
            display.message(kInfo, "Module %08X (%s) is left alone: the file is for another model", r.serial,
                            device.modelName.c_str());
            continue;
        }
        // Both the build and the version must match for the module to be skipped.
        if (file && r.fromBuild == target.build && r.fromVersion == target.version) {
            r.result = "up_to_date";
            r.toVersion = target.version;
            r.toBuild = target.build;
            continue;
        }
        module.pending = true;
    }

    // A group goes one module after another; groups go side by side.
    std::vector<std::vector<size_t>> groups;
    // Behind a router every pending module joins the first group, so they run one after another;
    // otherwise each module is its own group. Pending modules 0, 2 and 5 give {0,2,5} when routed
    // and {0},{2},{5} otherwise.
    size_t pending = 0;
    for (size_t i = 0; i < modules.size(); ++i) {
        if (!modules[i].pending) continue;
        ++pending;
        if (routed && !groups.empty()) groups.back().push_back(i);
        else groups.push_back({i});
    }
    // USB modules each get their own group but are limited to one worker, so they still run one at
    // a time.
    const bool usb = !routed && (given == 0 || given == linkTypeUSB);
    size_t workers = usb ? 1 : params.jobs;
    // There are never more workers than groups: routed runs use one worker, and with nothing
    // pending the count is 0.
    if (workers > groups.size()) workers = groups.size();
    display.message(kInfo, "Updating %zu of %zu modules, %zu at a time", pending, modules.size(), workers);

    std::mutex lock;
    // Groups share no module index, so each report is written by one call only; lock guards only
    // the shared display.
    ForEachInParallel(groups.size(), workers, [&](size_t g) {
        for (size_t i : groups[g]) sUpdateOne(display, lock, params, makeUpdater, storePath, modules[i]);
    });

    sSummary(display, modules);
    bool allGood = true;
    // Every module, pending or not, goes into the JSON in discovery order.
    for (const FleetModule& module : modules) {
        if (!sSucceeded(module.report.result)) allGood = false;
        if (doc != nullptr) (*doc)["modules"].push_back(_json_update(module.report));
    }
    return allGood ? 0 : 1;
}
