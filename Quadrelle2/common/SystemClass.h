/*
 * Declares the option codes of the system entity, together with SystemClass, which reaches those
 * options under command 3. Each accessor is tied to one option. Getters write through their
 * pointer and return an aErr, setters take the value, and the calls with no value act on an option
 * directly. The codes are sparse, with 5, 17 to 19 and 44 unused, so they are written out rather
 * than counted.
 */
#pragma once

#include <cstddef>
#include <cstdint>

#include "Entity.h"

namespace Vantorix {
namespace Quadrelle {

// System entity options.
enum : uint8_t {
    // Each accessor in SystemClass names one of these, so changing a value changes which option
    // the module is asked about.
    systemModule = 1,
    systemRouter = 2,
    systemHBInterval = 3,
    systemLED = 4,
    systemBootSlot = 6,
    systemVersion = 7,
    systemModel = 8,
    systemSerialNumber = 9,
    systemSave = 10,
    systemReset = 11,
    systemInputVoltage = 12,
    systemModuleHardwareOffset = 13,
    systemModuleBaseAddress = 14,
    systemModuleSoftwareOffset = 15,
    systemRouterAddressSetting = 16,
    systemRouteToMe = 20,
    systemInputCurrent = 21,
    systemUptime = 22,
    systemMaximumTemperature = 23,
    systemLogEvents = 24,
    systemUnregulatedVoltage = 25,
    systemUnregulatedCurrent = 26,
    systemTemperature = 27,
    systemMinimumTemperature = 28,
    systemInputPowerSource = 29,
    systemInputPowerBehavior = 30,
    systemInputPowerBehaviorConfig = 31,
    systemName = 32,
    systemPowerLimit = 33,
    systemPowerLimitMax = 34,
    systemPowerLimitState = 35,
    systemResetEntityToFactoryDefaults = 36,
    systemResetDeviceToFactoryDefaults = 37,
    systemLinkInterface = 38,
    systemUniqueIdentifier = 39, // get int with subindex 0-3
    systemHardwareVersion = 40,
    systemErrors = 41,
    systemLEDMaxBrightness = 42,
    systemBuild = 43,
    systemProtocolFeatures = 45,
};

// The module's system entity (command 3).
class SystemClass : public EntityClass {
  public:
    // Passed by init to EntityClass::init.
    static constexpr uint8_t cmdSYSTEM = 3;

    // Binds this entity to module at index; the accessors below work through that binding.
    void init(Module* module, uint8_t index);

    aErr getModule(uint8_t* address);
    aErr getRouter(uint8_t* address);
    aErr setRouter(uint8_t address);
    aErr getHBInterval(uint8_t* interval);
    aErr setHBInterval(uint8_t interval);
    aErr getLED(uint8_t* on);
    // Any nonzero value turns the LED on and is sent as 1.
    aErr setLED(uint8_t on);
    aErr getBootSlot(uint8_t* slot);
    aErr setBootSlot(uint8_t slot);
    aErr getVersion(uint32_t* version);
    aErr getModel(uint8_t* model);
    aErr getSerialNumber(uint32_t* serial);
    aErr save();
    aErr reset();
    aErr getInputVoltage(uint32_t* microVolts);
    aErr getModuleHardwareOffset(uint8_t* offset);
    aErr getModuleBaseAddress(uint8_t* address);
    aErr getModuleSoftwareOffset(uint8_t* offset);
    aErr setModuleSoftwareOffset(uint8_t offset);
    aErr getRouterAddressSetting(uint8_t* address);
    aErr routeToMe(bool on);
    aErr getInputCurrent(uint32_t* microAmps);
    aErr getUptime(uint32_t* minutes);
    // This and the other signed readings fill their output on aErrStreamStale as well as on
    // success, so that error marks a value that may be old.
    aErr getMaximumTemperature(int32_t* microCelsius);
    aErr logEvents();
    aErr getUnregulatedVoltage(int32_t* microVolts);
    aErr getUnregulatedCurrent(int32_t* microAmps);
    aErr getTemperature(int32_t* microCelsius);
    aErr getMinimumTemperature(int32_t* microCelsius);
    aErr getInputPowerSource(uint8_t* source);
    aErr getInputPowerBehavior(uint8_t* behavior);
    aErr setInputPowerBehavior(uint8_t behavior);
    // count: in, capacity in 32-bit values; out, values received.
    aErr getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count);
    // count is in 32-bit values, so zero sends an empty configuration.
    aErr setInputPowerBehaviorConfig(const uint32_t* values, size_t count);
    // The name bytes as the module holds them, not terminated.
    aErr getName(uint8_t* buffer, size_t capacity, size_t* length);
    aErr setName(const uint8_t* name, size_t length);
    aErr getPowerLimit(uint32_t* milliWatts);
    aErr getPowerLimitMax(uint32_t* milliWatts);
    aErr setPowerLimitMax(uint32_t milliWatts);
    aErr getPowerLimitState(uint32_t* state);
    aErr resetEntityToFactoryDefaults();
    aErr resetDeviceToFactoryDefaults();
    aErr getLinkInterface(uint8_t* linkInterface);
    aErr setLinkInterface(uint8_t linkInterface);
    aErr getHardwareVersion(uint32_t* version);
    aErr getErrors(uint32_t* errors);
    aErr getLEDMaxBrightness(uint8_t* brightness);
    aErr setLEDMaxBrightness(uint8_t brightness);
    aErr getBuild(uint32_t* build);
    aErr getProtocolFeatures(uint32_t* features);
};

} // namespace Quadrelle
} // namespace Vantorix
