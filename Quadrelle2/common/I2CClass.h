#pragma once

#include <cstdint>

#include "Entity.h"

namespace Vantorix {
namespace Quadrelle {

// An I2C bus of the module (command 8). Transfers carry the bus speed setting.
class I2CClass : public EntityClass {
  public:
    static constexpr uint8_t cmdI2C = 8;
    static constexpr uint8_t maxTransfer = 23;
    static constexpr uint8_t maxSpeed = 3;

    // Also sets the speed back to 0.
    void init(Module* module, uint8_t bus);
    aErr setSpeed(uint8_t speed);
    uint8_t getSpeed() const { return speed; }

    // 0 when a device acknowledged at that (even) address; the module's code otherwise.
    aErr write(uint8_t address, uint8_t length, const uint8_t* data);
    aErr read(uint8_t address, uint8_t length, uint8_t* buffer);
    aErr setPullup(bool on);

  private:
    aErr awaitReply(const uint8_t* match, uint8_t matchLength, uint8_t* reply, uint8_t* length);
    uint8_t speed = 0;
};

} // namespace Quadrelle
} // namespace Vantorix
