/*
 * Turns device records, server build lists and update reports into JSON objects, and JsonDisplay
 * wraps another display for JSON mode. Messages of both kinds go to the wrapped display's error
 * channel, and errors are also collected, which leaves its info channel for the document that emit
 * writes. A mutex guards the collected errors and each write.
 */
#include "app/JsonOutput.h"

#include <cstdio>
#include <cstring>
#include <cstdlib>

#include "app/AppDisplay.h"
#include "server/UpdateServerRequest.h"

using nlohmann::json;

// Info text goes to the error channel so that it never mixes into the JSON written on the info
// channel.
void JsonDisplay::info_message(const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    inner_.error_message(text);
}

void JsonDisplay::error_message(const char* text) {
    std::lock_guard<std::mutex> hold(lock_);
    errors_.push_back(text);
    inner_.error_message(text);
}

// Returns a copy taken under the lock, so callers can read it while other threads still report.
std::vector<std::string> JsonDisplay::errors() const {
    std::lock_guard<std::mutex> hold(lock_);
    return errors_;
}

void JsonDisplay::emit(const json& document) {
    // Names and versions come from modules and servers: bytes that are not UTF-8 are replaced
    // rather than allowed to stop the document.
    const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
    std::lock_guard<std::mutex> hold(lock_);
    inner_.info_message(text.c_str());
}

std::string _json_serial(uint32_t serial) {
    // Eight hex digits plus the terminator: 0x1A2B gives "00001A2B".
    char text[9];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

namespace {

// Gives null when neither a version nor a build is known, rather than an empty object.
json sVersion(const std::string& version, uint32_t build) {
    if (version.empty() && build == 0) return nullptr;
    return json{{"version", version}, {"build", build}};
}

} // namespace

json _json_device(const DeviceInfo& device) {
    const linkSpec& spec = device.spec;
    json entry{{"serial", _json_serial(spec.serialNumber)},
               {"link", _link_type_name(spec.type)},
               {"module_address", spec.moduleAddress},
               {"router_address", spec.routerAddress},
               {"model", device.modelName},
               {"version", VersionText(device)},
               {"build", device.buildNumber},
               {"name", device.deviceName},
               {"ip", nullptr},
               {"error", device.errorCode}};
    if (spec.type == linkTypeTCPIP) {
        unsigned char ip[4];
        memcpy(ip, &spec.ipAddress, sizeof ip);
        char address[16];
        snprintf(address, sizeof address, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        entry["ip"] = address;
    }
    if (device.errorCode != 0) {
        // Nothing was read from a module that refused the link.
        entry["version"] = nullptr;
        entry["build"] = nullptr;
    }
    return entry;
}

json _json_builds(const BuildList& builds) {
    json list = json::array();
    for (const auto& row : UpdateServerRequest::SortBuildsByVersion(builds)) {
        // A build a server lists that is no number could not be asked for with -b anyway.
        char* end = nullptr;
        // Only whole base-10 strings that fit in 32 bits survive: "1234" stays, while "12a" and ""
        // are dropped.
        const unsigned long long build = std::strtoull(row.first.c_str(), &end, 10);
        if (row.first.empty() || *end != '\0' || build > 0xFFFFFFFFull) continue;
        list.push_back(json{{"build", build}, {"version", row.second}});
    }
    return list;
}

json _json_update(const UpdateReport& report) {
    // An empty model or error becomes null, so consumers can test for absence instead of for an
    // empty string.
    return json{{"serial", _json_serial(report.serial)},
                {"model", report.model.empty() ? json(nullptr) : json(report.model)},
                {"from", sVersion(report.fromVersion, report.fromBuild)},
                {"to", sVersion(report.toVersion, report.toBuild)},
                {"runs", sVersion(report.runsVersion, report.runsBuild)},
                {"result", report.result},
                {"error", report.error.empty() ? json(nullptr) : json(report.error)},
                {"seconds", report.seconds}};
}
