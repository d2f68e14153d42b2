#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "RecordingDisplay.h"
#include "app/App.h"
#include "display/Log.h"

namespace {

// What the fleet did, shared by the updaters it makes: how many updates ran at once at most,
// and which module got which call. Locked: the fleet's updaters run on threads of their own.
struct FleetRecord {
    std::mutex lock;
    std::condition_variable changed;
    int allowed = 1; // updates that may run at once: each waits (bounded) until that many run
    int running = 0;
    int mostAtOnce = 0;
    std::vector<std::string> calls;
    std::vector<DeviceInfo> devices;
    uint32_t failing = 0; // this module's update fails
    void add(const std::string& call) {
        std::lock_guard<std::mutex> hold(lock);
        calls.push_back(call);
    }
};

class FleetFake : public UpdaterOperations {
  public:
    FleetFake(FleetRecord& record, UpdaterDisplayInterface& display) : record_(record), display_(display) {}

    void Set_UEIBytes_Load(bool) override {}
    std::vector<DeviceInfo> Discover_Devices(linkType type) override {
        record_.add("discover " + std::to_string(type));
        return record_.devices;
    }
    std::vector<DeviceInfo> Discover_QLNetwork_Devices(uint32_t, linkType) override {
        record_.add("routed");
        return record_.devices;
    }
    uint32_t Download_Firmware(uint32_t serial, const std::string&, bool, bool) override {
        record_.add("download " + std::to_string(serial));
        return 1500;
    }
    bool Update_Firmware(uint32_t serial, uint32_t build, std::string, uint8_t address, uint32_t router,
                         bool) override {
        {
            std::lock_guard<std::mutex> hold(record_.lock);
            record_.calls.push_back("update " + std::to_string(serial) + " " + std::to_string(build) + " @" +
                                    std::to_string(address) + " r" + std::to_string(router));
            if (++record_.running > record_.mostAtOnce) record_.mostAtOnce = record_.running;
        }
        record_.changed.notify_all();
        {
            // Held until as many updates run as may: one more than allowed shows in mostAtOnce,
            // fewer than allowed leave it short once the generous wait is over.
            std::unique_lock<std::mutex> hold(record_.lock);
            record_.changed.wait_for(hold, std::chrono::seconds(5),
                                     [this] { return record_.running >= record_.allowed; });
        }
        // A while for one that runs beyond the bound to show itself.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard<std::mutex> hold(record_.lock);
            --record_.running;
        }
        report_ = UpdateReport();
        report_.serial = serial;
        report_.toVersion = "2.16.0";
        report_.toBuild = build;
        if (serial == record_.failing) {
            display_.message(UpdaterDisplayInterface::Error, "Birdfile failed validation");
            return false;
        }
        report_.result = "verified";
        return true;
    }
    BuildList Get_BuildList(uint32_t) override { return {}; }
    BuildList Get_BuildListLocal(uint32_t) override { return {}; }
    std::string Get_JWT(uint32_t) override { return ""; }
    bool Get_Fingerprint(Fingerprint&, const std::string&, uint32_t, const std::string&, uint32_t, bool) override {
        return false;
    }
    bool Recover_Firmware(const std::string&, uint32_t, uint32_t, uint32_t, const std::string&, bool) override {
        return false;
    }
    UpdateReport Last_Update() const override { return report_; }

  private:
    FleetRecord& record_;
    UpdaterDisplayInterface& display_;
    UpdateReport report_;
};

DeviceInfo sModule(uint32_t serial, linkType type, uint16_t networkAddress = 0) {
    DeviceInfo device;
    device.spec.serialNumber = serial;
    device.spec.type = type;
    device.networkAddress = networkAddress;
    device.major = 2;
    device.minor = 15;
    device.buildNumber = 1234;
    device.modelName = "QuadPD-Hub";
    return device;
}

int sRunFleet(FleetRecord& record, RecordingDisplay& display, std::vector<const char*> words) {
    char pattern[] = "/tmp/fleetXXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    std::vector<std::string> store{"Updater"};
    for (const char* w : words) store.emplace_back(w);
    store.emplace_back("-i");
    store.emplace_back(pattern);
    std::vector<char*> argv;
    for (std::string& s : store) argv.push_back(&s[0]);
    Log::DeactivatePackage(0xFFFFFFFFu);
    const int status = UpdaterApp_Run(static_cast<int>(argv.size()), argv.data(), display,
                                      [&](const char*, const char*, UpdaterDisplayInterface& shown) {
                                          return std::unique_ptr<UpdaterOperations>(new FleetFake(record, shown));
                                      });
    std::system((std::string("rm -rf '") + pattern + "'").c_str());
    return status;
}

// Independent TCP/IP links run side by side up to --jobs; modules behind one router, and USB
// modules, one at a time; a module that fails is reported and leaves the others alone.
TEST(Fleet, JobsBoundTheModulesUpdatedAtOnce) {
    struct Case {
        std::vector<const char*> words;
        linkType type;
        uint16_t networkAddress;
        int mostAtOnce;
    } cases[] = {
        {{"-G", "-U", "--all", "-t", "TCP", "--jobs", "3"}, linkTypeTCPIP, 0, 3},
        {{"-G", "-U", "--all", "-t", "TCP", "--jobs", "16"}, linkTypeTCPIP, 0, 6}, // six modules found
        {{"-G", "-U", "--all", "-t", "TCP", "--jobs", "1"}, linkTypeTCPIP, 0, 1},
        {{"-G", "-U", "--all", "-r", "D272031D", "--jobs", "8"}, linkTypeTCPIP, 6, 1},
        {{"-G", "-U", "--all", "--jobs", "8"}, linkTypeUSB, 0, 1},
    };
    for (const Case& c : cases) {
        FleetRecord record;
        for (uint32_t serial = 1; serial <= 6; ++serial) record.devices.push_back(sModule(serial, c.type, c.networkAddress));
        record.failing = 4;
        record.allowed = c.mostAtOnce;
        RecordingDisplay display;
        EXPECT_EQ(sRunFleet(record, display, c.words), 1) << display.all();
        EXPECT_EQ(record.mostAtOnce, c.mostAtOnce) << c.words[5];
        int updates = 0;
        for (const std::string& call : record.calls) {
            if (call.rfind("update ", 0) == 0) {
                ++updates;
                // The downloaded build is written; a routed module is reached at the address found.
                EXPECT_NE(call.find(" 1500 @" + std::to_string(c.networkAddress)), std::string::npos) << call;
                EXPECT_NE(call.find(c.networkAddress != 0 ? " r3530687261" : " r0"), std::string::npos) << call;
            }
        }
        EXPECT_EQ(updates, 6);
        EXPECT_TRUE(display.isError("[00000004] Birdfile failed validation")) << display.all();
        EXPECT_TRUE(display.isError("1 of 6 modules failed")) << display.all();
        EXPECT_TRUE(display.has("00000005  2.15.0 (1234)")) << display.all();
    }
}

// A search that finds nothing (no module there, a router that did not answer) is no success.
TEST(Fleet, ASearchThatFindsNoModuleFails) {
    for (std::vector<const char*> words : {std::vector<const char*>{"-G", "-U", "--all", "-t", "TCP"},
                                           std::vector<const char*>{"-G", "-U", "--all", "-r", "D272031D"}}) {
        FleetRecord record;
        RecordingDisplay display;
        EXPECT_EQ(sRunFleet(record, display, words), 1);
        EXPECT_TRUE(display.isError("No modules found")) << display.all();
    }
}

TEST(Fleet, NeedsAFileOrTheServerAndIsNoRecovery) {
    for (std::vector<const char*> words : {std::vector<const char*>{"-U", "--all"},
                                           std::vector<const char*>{"-G", "-U", "--all", "-t", "RECOVER"}}) {
        FleetRecord record;
        record.devices.push_back(sModule(1, linkTypeUSB));
        RecordingDisplay display;
        EXPECT_EQ(sRunFleet(record, display, words), 1);
        EXPECT_TRUE(record.calls.empty()) << record.calls.front();
    }
}

} // namespace
