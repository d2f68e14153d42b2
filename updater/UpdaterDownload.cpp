// Talking to the update server for one device: downloading a build into the store, the
// builds the server offers and those already kept, and the device's feature token.
#include "updater/Updater.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "display/Log.h"
#include "birdfile/BirdFile.h"
#include "server/UpdateServerRequest.h"
#include "server/base64.h"
#include "store/StoreNames.h"
#include "store/UpdaterStore.h"

namespace {

// How often the spinner turns while the download runs.
const std::chrono::milliseconds kSpinnerStep(100);
const char kSpinnerLabel[] = "Downloading";
using StoreNames::kBirdExtension;
using StoreNames::kKeyLastDownloadDate;
using StoreNames::kKeyLatestDownload;

// What the worker thread needs: its own copies, the caller's result string (not read by the
// caller until the promise is fulfilled) and the promise.
struct DownloadJob {
    Updater* updater;
    std::promise<bool> done;
    uint32_t serial;
    std::string firmware;
    std::string build;
    std::string* data;
    bool noCal;
    const char* url;
};

void _download_job(DownloadJob* job) {
    bool ok = false;
    try {
        ok = UpdateServerRequest::GetBuild(job->serial, job->firmware.c_str(), job->build.c_str(), *job->data,
                                           job->url, job->noCal);
    } catch (...) {
        // Nothing may leave the thread but the result.
        ok = false;
    }
    job->done.set_value(ok);
}

struct FreeBuffer {
    void operator()(unsigned char* p) const { std::free(p); }
};

} // namespace

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool override, bool noCal) {
    const char* url = _url();

    uint32_t buildNumber = 0;
    if (!build.empty()) {
        unsigned long value = 0;
        if (!StoreNames::ParseBuildNumber(build, &value)) {
            display_.message(kError, "Build number '%s' must be an number", build.c_str());
            return 0;
        }
        buildNumber = static_cast<uint32_t>(value);
    }
    if (serial == 0) {
        display_.message(kError, "Serial Number must be non-zero");
        return 0;
    }
    if (!_pingServer()) return 0;

    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storePath_, "Download_Firmware");
    if (!store) return 0;
    UpdaterStoreItem device;
    try {
        if (!store->FindDevice(serial, &device)) {
            Log::log(DEBUG_APP, "Could not find device in our update history.\n");
            device = store->AddDevice(serial);
        }
    } catch (const std::runtime_error&) {
        display_.message(kError, "Could not create directory for storing BIRD file");
        return 0;
    }

    std::string buildText, firmware;
    if (!UpdateServerRequest::QueryBuild(serial, buildText, firmware, url)) {
        display_.message(kError, "No build information for device");
        return 0;
    }
    if (buildNumber == 0) {
        unsigned long value = 0;
        // A number beyond 32 bits names no build: cut down, it would fetch another one.
        if (StoreNames::ParseBuildNumber(buildText, &value) && value <= UINT32_MAX)
            buildNumber = static_cast<uint32_t>(value);
        else
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", buildText.c_str());
    }
    // Build 0 means "none": there is nothing to fetch, and 0 is also this call's failure result.
    if (buildNumber == 0) {
        display_.message(kError, "No build information for device");
        return 0;
    }

    display_.message(kInfo, "Retrieving build %u", buildNumber);
    if (override) {
        display_.message(kInfo, "Override specified, skipping validation of build %u", buildNumber);
    } else {
        display_.message(kInfo, "Validating build %u with server", buildNumber);
        if (!_valid_build(serial, buildNumber, url)) {
            display_.message(kError, "No valid build %u", buildNumber);
            return 0;
        }
        display_.message(kInfo, "Build %u is valid", buildNumber);
    }

    // The request blocks for as long as the transfer takes; it runs on a worker while this
    // thread keeps the spinner turning.
    std::string data;
    DownloadJob job{this, std::promise<bool>(), serial, firmware, std::to_string(buildNumber), &data, noCal,
                    url};
    std::future<bool> result = job.done.get_future();
    std::thread worker;
    try {
        worker = std::thread(_download_job, &job);
    } catch (const std::system_error& e) {
        display_.message(kError, "Download failed");
        Log::log(DEBUG_APP, "Download_Firmware: no worker thread: %s\n", e.what());
        return 0;
    }
    display_.update_spinner(true, kSpinnerLabel);
    while (result.wait_for(kSpinnerStep) == std::future_status::timeout)
        display_.update_spinner(true, kSpinnerLabel);
    display_.update_spinner(false, kSpinnerLabel);
    const bool fetched = result.get();
    worker.join();
    if (!fetched) display_.message(kError, "Download failed");

    if (data.empty()) {
        display_.message(kError, "Failed to retrieve a valid BIRD file");
        return 0;
    }

    size_t length = 0;
    std::unique_ptr<unsigned char, FreeBuffer> bytes(base64_decode(data.data(), data.size(), &length));
    if (!bytes) {
        // A damaged reply never becomes a firmware file, and the settings keep naming the last good one.
        display_.message(kError, "Failed to decode the BIRD file sent by the server");
        return 0;
    }
    // Only a file that loads and could be sent as it is may replace what the store holds
    // and become the latest download.
    BirdFile probe;
    const bool loads = probe.LoadBytes(bytes.get(), length);
    const char* why = loads ? probe.Unsendable() : "it does not load";
    if (why) {
        Log::log(DEBUG_APP, "Download_Firmware: build %u refused: %s\n", buildNumber, why);
        display_.message(kError, "Failed to retrieve a valid BIRD file");
        return 0;
    }
    const std::string fileName = StoreNames::BirdFileName(buildNumber);
    const std::string when = KeyValueStore::TimeStamp();
    const aErr err = device.WriteFile(fileName.c_str(), bytes.get(), length);
    if (err != aErrNone) {
        // The settings must not name a file that is not there.
        display_.message(kError, "Failed to write file with %d", static_cast<int>(err));
        return 0;
    }
    device.Settings().Add(kKeyLatestDownload, fileName.c_str());
    device.Settings().Add(kKeyLastDownloadDate, when.c_str());
    device.Settings().Save(nullptr);
    return buildNumber;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& build, bool override) {
    unsigned int words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                             fingerprint.words[3]};
    unsigned int serial = 0, serverBuild = 0;
    if (!UpdateServerRequest::GetRecoveryInfo(words, &serial, &serverBuild, _url())) {
        display_.message(kError, "Failed to retrieve recovery information from Vantorix update server");
        return 0;
    }
    unsigned long given = 0;
    const bool haveBuild =
        !build.empty() && StoreNames::ParseBuildNumber(build, &given) && static_cast<uint32_t>(given) != 0;
    const std::string chosen =
        haveBuild ? std::to_string(static_cast<uint32_t>(given)) : std::to_string(serverBuild);
    return Download_Firmware(serial, chosen, override, false);
}

bool Updater::_valid_build(uint32_t serial, uint32_t build, const char* url) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) return false;
    for (const auto& entry : builds) {
        unsigned long value = 0;
        if (!StoreNames::ParseBuildNumber(entry.first, &value)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            continue;
        }
        // Compared whole: a key beyond 32 bits must not match the build it truncates to.
        if (value == build) return true;
    }
    return false;
}

bool Updater::_pingServer() const {
    const char* url = _url();
    if (UpdateServerRequest::ping(url)) return true;
    display_.message(kError, "Server request failed for %s", url ? url : UpdateServerRequest::DefaultURL());
    return false;
}

BuildList Updater::Get_BuildList(uint32_t serial) {
    BuildList builds;
    const char* url = _url();
    if (!_pingServer()) return builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, url)) {
        display_.message(kError, "Failed to retrieve builds for %08X", serial);
        builds.clear();
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
    std::string jwt;
    const char* url = _url();
    if (!_pingServer()) return jwt;
    if (!UpdateServerRequest::GetDeviceJWT(serial, jwt, url)) {
        display_.message(kError, "Failed to retrieve jwt for %08X", serial);
        jwt.clear();
    }
    return jwt;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial) {
    BuildList builds;
    std::unique_ptr<UpdaterStore> store = _createUpdaterStore(display_, storePath_, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    try {
        store->FindLocalBuilds(serial, items);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "Get_BuildListLocal: %s\n", e.what());
        return builds;
    }
    for (const UpdaterStoreItem& item : items) {
        const std::string& name = item.Name();
        const std::string key = name.substr(0, name.find(kBirdExtension));
        std::string version;
        if (item.IsValid()) {
            const std::string path = item.BasePath() + "/" + name;
            bool loaded = false;
            if (BirdFile::VerifyFile(path.c_str())) {
                try {
                    version = BirdFile(path.c_str()).GetVersion();
                    loaded = true;
                } catch (const std::runtime_error& e) {
                    Log::log(DEBUG_Updater, "Get_BuildListLocal: %s: %s\n", path.c_str(), e.what());
                }
            }
            if (loaded && !version.empty())
                Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n", path.c_str());
            else if (!loaded)
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        }
        builds.emplace(key, version);
    }
    return builds;
}
