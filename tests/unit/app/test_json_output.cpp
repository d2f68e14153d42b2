/*
 * Checks JsonDisplay, which wraps another display: messages a person reads reach the wrapped
 * display as error lines, progress and spinner calls reach it not at all, and emit writes the JSON
 * document as its single information line. Error messages are also kept, formatted, for
 * json.errors(). The document is parsed back with nlohmann::json to check the fields _json_device
 * and _json_builds produce.
 */
#include <gtest/gtest.h>

#include "RecordingDisplay.h"
#include "app/JsonOutput.h"

namespace {

// Names come from modules: bytes that are not UTF-8 must not stop the document, and the
// lines a person reads must not reach the document's stream.
TEST(JsonOutput, HostileNamesAreReplacedAndOnlyTheDocumentReachesStandardOutput) {
    RecordingDisplay screen;
    JsonDisplay json(screen);
    json.message(UpdaterDisplayInterface::Info, "Searching for Quadrelle devices");
    json.message(UpdaterDisplayInterface::Error, "Failed to connect to module [%08X]", 0x40F5849Au);
    json.update_progress(0.5, "x");
    json.update_spinner(true, nullptr);

    DeviceInfo device;
    device.spec.serialNumber = 0x40F5849A;
    device.spec.type = linkTypeUSB;
    // The two non-UTF-8 bytes each become one three-byte replacement sequence, and the quote and
    // brace are escaped, so the document still parses.
    device.deviceName = std::string("hub\xff\xfe\"}", 7);
    device.modelName = "Quad2Hub";
    device.major = 2;
    device.minor = 16;
    device.buildNumber = 1500;
    json.emit({{"devices", {_json_device(device)}}, {"errors", json.errors()}});

    ASSERT_EQ(screen.lines.size(), 3u);
    EXPECT_TRUE(screen.lines[0].error && screen.lines[1].error) << screen.all();
    EXPECT_TRUE(screen.events.empty());
    ASSERT_FALSE(screen.lines[2].error);
    nlohmann::json doc = nlohmann::json::parse(screen.lines[2].text);
    const nlohmann::json& entry = doc["devices"][0];
    EXPECT_EQ(entry["serial"], "40F5849A");
    EXPECT_EQ(entry["name"], "hub\xEF\xBF\xBD\xEF\xBF\xBD\"}");
    EXPECT_EQ(entry["version"], "2.16.0");
    EXPECT_EQ(entry["build"], 1500);
    // A USB device has no IP address, so the field is null.
    EXPECT_TRUE(entry["ip"].is_null());
    EXPECT_EQ(doc["errors"], nlohmann::json::array({"Failed to connect to module [40F5849A]"}));
}

// "x7" is not a number and 99999999999 does not fit in 32 bits, so both are left out; 2.10.0 sorts
// before 2.9.0 because the version numbers are compared as numbers.
TEST(JsonOutput, BuildListsAreNewestFirstAndSkipBuildsThatAreNoNumber) {
    BuildList builds{{"100", "2.9.0"}, {"200", "2.10.0"}, {"x7", "9.9.9"}, {"99999999999", "3.0.0"}};
    EXPECT_EQ(_json_builds(builds), nlohmann::json::parse(R"([{"build":200,"version":"2.10.0"},
                                                             {"build":100,"version":"2.9.0"}])"));
}

} // namespace
