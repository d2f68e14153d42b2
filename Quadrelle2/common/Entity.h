#pragma once

#include <cstddef>
#include <cstdint>

#include "Link.h"
#include "aError.h"

namespace Vantorix {
namespace Quadrelle {

class Module;

// One entity of a module: a command byte plus an entity index. Turns gets and sets into UEI
// exchanges on the module's link.
class EntityClass {
  public:
    EntityClass();
    virtual ~EntityClass();
    EntityClass(const EntityClass&) = delete;
    EntityClass& operator=(const EntityClass&) = delete;

    void init(Module* module, uint8_t command, uint8_t index);
    uint8_t getIndex() const;

    // Raw packets to and from the entity's module (aErrResource without module or link).
    aErr sendPacket(uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer);

    // A type_BYTE uei passed to getUEI carries a subindex in its value.
    aErr getUEI(uint8_t option, uei& message);
    aErr setUEI(uint8_t option, uei& message);
    aErr setUEI(uint8_t option, uint8_t subindex, uei& message);
    aErr callUEI(uint8_t option);

    aErr getUEI8(uint8_t option, uint8_t* value);
    aErr getUEI8(uint8_t option, uint8_t subindex, uint8_t* value);
    aErr getUEI16(uint8_t option, uint16_t* value);
    aErr getUEI16(uint8_t option, uint8_t subindex, uint16_t* value);
    aErr getUEI32(uint8_t option, uint32_t* value);
    aErr getUEI32(uint8_t option, uint8_t subindex, uint32_t* value);
    aErr setUEI8(uint8_t option, uint8_t value);
    aErr setUEI8(uint8_t option, uint8_t subindex, uint8_t value);
    aErr setUEI16(uint8_t option, uint16_t value);
    aErr setUEI16(uint8_t option, uint8_t subindex, uint16_t value);
    aErr setUEI32(uint8_t option, uint32_t value);
    aErr setUEI32(uint8_t option, uint8_t subindex, uint32_t value);
    aErr setUEIBytes(uint8_t option, const uint8_t* bytes, size_t count);
    aErr getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received);

    // Waits 1000 ms for an unsolicited 32-bit value of the option, sending nothing.
    aErr awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t unused = 0);
    // Drops every queued inbound packet of this entity's option.
    aErr drainUEI(uint8_t option);

    // Streams of this entity (every option), or of one option with a callback (0xFF: all).
    aErr setStreamEnabled(bool on);
    aErr registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* ref);
    // Cached values of this entity's streams.
    aErr getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count);

  protected:
    Module* module() const;
    Link* link() const;

  private:
    aErr exchangeSet(uint8_t option, uei& message, bool subindexed, uint8_t subindex);
    struct impl;
    impl* m_impl;
};

} // namespace Quadrelle
} // namespace Vantorix
