/*
 * Maps each system-entity accessor onto one option code under command 3. Each call is forwarded to
 * the get, set or call helper inherited from EntityClass, at the width the option uses: 8-bit,
 * 32-bit or a byte buffer. Signed readings are fetched as unsigned 32-bit values and reinterpreted
 * by sSigned. The input-power behavior config travels as a byte buffer of 32-bit values, packed
 * with aUEI_StoreInt on the way out and passed through aUEI_ModifyIntBuffer on the way in.
 */
#include "SystemClass.h"

#include <vector>

#include "aUEI.h"

namespace Vantorix {
namespace Quadrelle {

// Binds the base entity to command 3 under the given index.
void SystemClass::init(Module* module, uint8_t index) { EntityClass::init(module, cmdSYSTEM, index); }

namespace {

// Copies raw into out as a signed value only on success or on aErrStreamStale, so a stale streamed
// reading still reaches the caller together with its error. Any other error leaves out untouched.
// Example: raw 4294967295 becomes -1 on a two's complement target.
template <typename T>
aErr sSigned(aErr err, uint32_t raw, T* out) {
    if (err == aErrNone || err == aErrStreamStale) *out = T(int32_t(raw));
    return err;
}

} // namespace

aErr SystemClass::getModule(uint8_t* v) { return getUEI8(systemModule, v); }
aErr SystemClass::getRouter(uint8_t* v) { return getUEI8(systemRouter, v); }
aErr SystemClass::setRouter(uint8_t v) { return setUEI8(systemRouter, v); }
aErr SystemClass::getHBInterval(uint8_t* v) { return getUEI8(systemHBInterval, v); }
aErr SystemClass::setHBInterval(uint8_t v) { return setUEI8(systemHBInterval, v); }
aErr SystemClass::getLED(uint8_t* v) { return getUEI8(systemLED, v); }
// Any nonzero value is sent as 1, so setLED(7) and setLED(1) make the same request.
aErr SystemClass::setLED(uint8_t v) { return setUEI8(systemLED, v ? 1 : 0); }
aErr SystemClass::getBootSlot(uint8_t* v) { return getUEI8(systemBootSlot, v); }
aErr SystemClass::setBootSlot(uint8_t v) { return setUEI8(systemBootSlot, v); }
aErr SystemClass::getVersion(uint32_t* v) { return getUEI32(systemVersion, v); }
aErr SystemClass::getModel(uint8_t* v) { return getUEI8(systemModel, v); }
aErr SystemClass::getSerialNumber(uint32_t* v) { return getUEI32(systemSerialNumber, v); }
aErr SystemClass::save() { return callUEI(systemSave); }
aErr SystemClass::reset() { return callUEI(systemReset); }
aErr SystemClass::getInputVoltage(uint32_t* v) { return getUEI32(systemInputVoltage, v); }
aErr SystemClass::getModuleHardwareOffset(uint8_t* v) { return getUEI8(systemModuleHardwareOffset, v); }
aErr SystemClass::getModuleBaseAddress(uint8_t* v) { return getUEI8(systemModuleBaseAddress, v); }
aErr SystemClass::getModuleSoftwareOffset(uint8_t* v) { return getUEI8(systemModuleSoftwareOffset, v); }
aErr SystemClass::setModuleSoftwareOffset(uint8_t v) { return setUEI8(systemModuleSoftwareOffset, v); }
aErr SystemClass::getRouterAddressSetting(uint8_t* v) { return getUEI8(systemRouterAddressSetting, v); }
// The bool is sent as 1 or 0.
aErr SystemClass::routeToMe(bool on) { return setUEI8(systemRouteToMe, on ? 1 : 0); }
aErr SystemClass::getInputCurrent(uint32_t* v) { return getUEI32(systemInputCurrent, v); }
aErr SystemClass::getUptime(uint32_t* v) { return getUEI32(systemUptime, v); }
aErr SystemClass::logEvents() { return callUEI(systemLogEvents); }
aErr SystemClass::getInputPowerSource(uint8_t* v) { return getUEI8(systemInputPowerSource, v); }
aErr SystemClass::getInputPowerBehavior(uint8_t* v) { return getUEI8(systemInputPowerBehavior, v); }
aErr SystemClass::setInputPowerBehavior(uint8_t v) { return setUEI8(systemInputPowerBehavior, v); }
aErr SystemClass::getPowerLimit(uint32_t* v) { return getUEI32(systemPowerLimit, v); }
aErr SystemClass::getPowerLimitMax(uint32_t* v) { return getUEI32(systemPowerLimitMax, v); }
aErr SystemClass::setPowerLimitMax(uint32_t v) { return setUEI32(systemPowerLimitMax, v); }
aErr SystemClass::getPowerLimitState(uint32_t* v) { return getUEI32(systemPowerLimitState, v); }
aErr SystemClass::resetEntityToFactoryDefaults() { return callUEI(systemResetEntityToFactoryDefaults); }
aErr SystemClass::resetDeviceToFactoryDefaults() { return callUEI(systemResetDeviceToFactoryDefaults); }
aErr SystemClass::getLinkInterface(uint8_t* v) { return getUEI8(systemLinkInterface, v); }
aErr SystemClass::setLinkInterface(uint8_t v) { return setUEI8(systemLinkInterface, v); }
aErr SystemClass::getHardwareVersion(uint32_t* v) { return getUEI32(systemHardwareVersion, v); }
aErr SystemClass::getErrors(uint32_t* v) { return getUEI32(systemErrors, v); }
aErr SystemClass::getLEDMaxBrightness(uint8_t* v) { return getUEI8(systemLEDMaxBrightness, v); }
aErr SystemClass::setLEDMaxBrightness(uint8_t v) { return setUEI8(systemLEDMaxBrightness, v); }
aErr SystemClass::getBuild(uint32_t* v) { return getUEI32(systemBuild, v); }
aErr SystemClass::getProtocolFeatures(uint32_t* v) { return getUEI32(systemProtocolFeatures, v); }

aErr SystemClass::getMaximumTemperature(int32_t* v) {
    // The null check must come first, because sSigned writes through v without testing it; the
    // same holds for the four signed getters below.
    if (!v) return aErrParam;
    uint32_t raw = 0;
    return sSigned(getUEI32(systemMaximumTemperature, &raw), raw, v);
}
aErr SystemClass::getUnregulatedVoltage(int32_t* v) {
    if (!v) return aErrParam;
    uint32_t raw = 0;
    return sSigned(getUEI32(systemUnregulatedVoltage, &raw), raw, v);
}
aErr SystemClass::getUnregulatedCurrent(int32_t* v) {
    if (!v) return aErrParam;
    uint32_t raw = 0;
    return sSigned(getUEI32(systemUnregulatedCurrent, &raw), raw, v);
}
aErr SystemClass::getTemperature(int32_t* v) {
    if (!v) return aErrParam;
    uint32_t raw = 0;
    return sSigned(getUEI32(systemTemperature, &raw), raw, v);
}
aErr SystemClass::getMinimumTemperature(int32_t* v) {
    if (!v) return aErrParam;
    uint32_t raw = 0;
    return sSigned(getUEI32(systemMinimumTemperature, &raw), raw, v);
}

aErr SystemClass::getInputPowerBehaviorConfig(uint32_t* values, size_t capacity, size_t* count) {
    // capacity counts 32-bit values, and the byte limit handed to getUEIBytes is four times that;
    // for example, capacity 8 allows 32 bytes.
    if (!values || !count || capacity == 0) return aErrParam;
    size_t received = 0;
    aErr err = getUEIBytes(systemInputPowerBehaviorConfig, reinterpret_cast<uint8_t*>(values),
                           capacity * sizeof(uint32_t), &received);
    if (err) return err;
    // A byte count that is not a whole number of values, such as 10, is rejected with aErrSize and
    // leaves count unset. A count of 12 bytes gives 3 values.
    if (received % sizeof(uint32_t)) return aErrSize;
    *count = received / sizeof(uint32_t);
    // The received values are then passed through aUEI_ModifyIntBuffer in place, treated as signed
    // 32-bit ints.
    aUEI_ModifyIntBuffer(reinterpret_cast<int32_t*>(values), *count);
    return aErrNone;
}

aErr SystemClass::setInputPowerBehaviorConfig(const uint32_t* values, size_t count) {
    if (count && !values) return aErrParam;
    // Each value is packed into its own 4-byte slot, so a count of 0 sends an empty buffer.
    std::vector<uint8_t> bytes(count * sizeof(uint32_t));
    for (size_t i = 0; i < count; ++i) aUEI_StoreInt(bytes.data() + 4 * i, int32_t(values[i]));
    return setUEIBytes(systemInputPowerBehaviorConfig, bytes.data(), bytes.size());
}

aErr SystemClass::getName(uint8_t* buffer, size_t capacity, size_t* length) {
    // Forwarded unchanged, with capacity and length counted in bytes, unlike the config getter,
    // which counts 32-bit values.
    return getUEIBytes(systemName, buffer, capacity, length);
}

// Exactly length bytes of name are sent, so whether a terminator goes along is up to the caller.
aErr SystemClass::setName(const uint8_t* name, size_t length) { return setUEIBytes(systemName, name, length); }

} // namespace Quadrelle
} // namespace Vantorix
