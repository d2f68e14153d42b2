/*
 * Turns typed gets and sets on one module entity, named by a command byte and an index, into UEI
 * request and reply exchanges on the module's link. Each exchange looks up the link through the
 * module, stamps the module address, command, option with its operation bit and specifier with the
 * index, then sends and waits for the matching reply, which sReplyResult converts into an aErr.
 * Gets try the link's stream cache before sending anything. Byte values are split into sequenced
 * chunks by the link, and on receipt they are reassembled into the caller's buffer by a filter.
 * init must run first; until then every exchange returns aErrResource.
 */
#include "Entity.h"

#include <cstring>
#include <utility>

#include "Module.h"

namespace Vantorix {
namespace Quadrelle {

// The entity's state behind the pointer. The module is only pointed to: the destructor deletes
// this struct and never the module.
struct EntityClass::impl {
    EntityClass* owner = nullptr;
    Module* module = nullptr;
    uint8_t command = 0;
    uint8_t index = 0;
};

EntityClass::EntityClass() : m_impl(new impl) { m_impl->owner = this; }
EntityClass::~EntityClass() { delete m_impl; }

// Can be called again to retarget the entity; nothing sent earlier is cancelled.
void EntityClass::init(Module* module, uint8_t command, uint8_t index) {
    m_impl->module = module;
    m_impl->command = command;
    m_impl->index = index;
}

uint8_t EntityClass::getIndex() const { return m_impl->index; }
Module* EntityClass::module() const { return m_impl->module; }
// Null when init has not run or the module has no link. Every exchange below checks it first.
Link* EntityClass::link() const { return m_impl->module ? m_impl->module->getLink() : nullptr; }

aErr EntityClass::sendPacket(uint8_t command, uint8_t length, const uint8_t* data) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->sendPacket(m_impl->module->getModuleAddress(), command, length, data);
}

aErr EntityClass::receivePacket(const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->receivePacket(m_impl->module->getModuleAddress(), match, length, buffer);
}

namespace {

// A reply counts as failed only when its specifier has the error flag. A zero code in an error
// reply becomes aErrUnknown, so an error reply can never read as aErrNone.
aErr sReplyResult(const uei& reply) {
    if (!(reply.specifier & ueiREPLY_ERROR)) return aErrNone;
    return reply.value.byteVal ? aErr(reply.value.byteVal) : aErrUnknown;
}

// The reply's value widened to 32 bits; aErrSize when the reply carried none.
aErr sValueOf(const uei& reply, uint32_t* value) {
    // Only fixed-width types carry a number; VOID or BYTES replies give aErrSize.
    switch (reply.type) {
    case type_BYTE: *value = reply.value.byteVal; return aErrNone;
    case type_SHORT: *value = reply.value.shortVal; return aErrNone;
    case type_INT: *value = reply.value.intVal; return aErrNone;
    default: return aErrSize;
    }
}

} // namespace

aErr EntityClass::getUEI(uint8_t option, uei& message) {
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t address = m_impl->module->getModuleAddress();
    message.module = address;
    message.command = m_impl->command;
    // Masking keeps caller-supplied operation bits from overriding GET.
    message.option = uint8_t((option & ueiOPTION_MASK) | ueiOPTION_GET);
    message.specifier = uint8_t((m_impl->index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_FROM_HOST);
    // A streamed value answers from the cache.
    uint32_t cached = 0;
    // A type_BYTE message lends its value as the subindex, so a subindexed get also looks up the
    // subindexed cache entry. A stale hit still returns the cached value, together with
    // aErrStreamStale.
    aErr err = l->getStreamValue(address, m_impl->command, uint8_t(option & ueiOPTION_MASK), m_impl->index,
                                 message.type == type_BYTE ? message.value.byteVal : 0, &cached);
    // Cached values are always delivered as type_INT, whatever width the entity uses.
    if (err == aErrNone || err == aErrStreamStale) {
        message.type = type_INT;
        message.value.intVal = cached;
        return err;
    }
    // The request is sent as VOID so that a subindex travels only in the subindex slot. Keeping
    // type_BYTE would also append it as a value byte.
    if (message.type == type_BYTE) {
        uei request = message;
        request.type = type_VOID;
        err = l->sendUEI(request, message.value.byteVal);
    } else {
        uei request = message;
        request.type = type_VOID;
        err = l->sendUEI(request);
    }
    if (err) return err;
    // The reply is written over message. The option is matched without the GET bit, so a reply
    // must echo the bare option; sUEIFilter requires that exact byte.
    err = l->receiveUEI(address, m_impl->command, uint8_t(option & ueiOPTION_MASK), m_impl->index, &message);
    if (err) return err;
    return sReplyResult(message);
}

aErr EntityClass::exchangeSet(uint8_t option, uei& message, bool subindexed, uint8_t subindex) {
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t address = m_impl->module->getModuleAddress();
    message.module = address;
    message.command = m_impl->command;
    message.option = uint8_t((option & ueiOPTION_MASK) | ueiOPTION_SET);
    message.specifier = uint8_t((m_impl->index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_FROM_HOST);
    // The subindexed send rejects type_BYTES with aErrParam, so byte values can only go through
    // the plain path.
    aErr err = subindexed ? l->sendUEI(message, subindex) : l->sendUEI(message);
    if (err) return err;
    uei reply;
    // The acknowledgement of a long byte value comes only after the module took every chunk.
    if (message.type == type_BYTES) {
        reply.type = type_BYTES;
        reply.size = message.size;
    }
    // The expected option includes the ACK bit. A successful reply must carry exactly that bit,
    // while an error reply matches on the option alone.
    err = l->receiveUEI(address, m_impl->command, uint8_t((option & ueiOPTION_MASK) | ueiOPTION_ACK),
                        m_impl->index, &reply);
    if (err) return err;
    return sReplyResult(reply);
}

aErr EntityClass::setUEI(uint8_t option, uei& message) { return exchangeSet(option, message, false, 0); }

aErr EntityClass::setUEI(uint8_t option, uint8_t subindex, uei& message) {
    return exchangeSet(option, message, true, subindex);
}

// Sends a set carrying a default-constructed uei and waits for its acknowledgement.
aErr EntityClass::callUEI(uint8_t option) {
    uei message;
    return setUEI(option, message);
}

namespace {

// Shared body of the typed getters. The value is narrowed by plain truncation, so 0x1234 read
// through getUEI8 yields 0x34. aErrStreamStale is passed through after the value has been stored.
template <typename T>
aErr sTypedGet(EntityClass& e, uint8_t option, bool subindexed, uint8_t subindex, T* value) {
    if (!value) return aErrParam;
    uei message;
    if (subindexed) {
        message.type = type_BYTE;
        message.value.byteVal = subindex;
    }
    aErr err = e.getUEI(option, message);
    if (err != aErrNone && err != aErrStreamStale) return err;
    uint32_t wide = 0;
    aErr valueErr = sValueOf(message, &wide);
    if (valueErr) return valueErr;
    *value = T(wide);
    return err;
}

} // namespace

aErr EntityClass::getUEI8(uint8_t option, uint8_t* value) { return sTypedGet(*this, option, false, 0, value); }
aErr EntityClass::getUEI8(uint8_t option, uint8_t subindex, uint8_t* value) {
    return sTypedGet(*this, option, true, subindex, value);
}
aErr EntityClass::getUEI16(uint8_t option, uint16_t* value) { return sTypedGet(*this, option, false, 0, value); }
aErr EntityClass::getUEI16(uint8_t option, uint8_t subindex, uint16_t* value) {
    return sTypedGet(*this, option, true, subindex, value);
}
aErr EntityClass::getUEI32(uint8_t option, uint32_t* value) { return sTypedGet(*this, option, false, 0, value); }
aErr EntityClass::getUEI32(uint8_t option, uint8_t subindex, uint32_t* value) {
    return sTypedGet(*this, option, true, subindex, value);
}

namespace {

// Overload resolution on the argument's width picks the wire type. setUEI8 therefore sends a BYTE
// and setUEI32 an INT.
uei sWord(uint8_t value) {
    uei m;
    m.type = type_BYTE;
    m.value.byteVal = value;
    return m;
}
uei sWord(uint16_t value) {
    uei m;
    m.type = type_SHORT;
    m.value.shortVal = value;
    return m;
}
uei sWord(uint32_t value) {
    uei m;
    m.type = type_INT;
    m.value.intVal = value;
    return m;
}

} // namespace

aErr EntityClass::setUEI8(uint8_t option, uint8_t value) {
    uei m = sWord(value);
    return setUEI(option, m);
}
aErr EntityClass::setUEI8(uint8_t option, uint8_t subindex, uint8_t value) {
    uei m = sWord(value);
    return setUEI(option, subindex, m);
}
aErr EntityClass::setUEI16(uint8_t option, uint16_t value) {
    uei m = sWord(value);
    return setUEI(option, m);
}
aErr EntityClass::setUEI16(uint8_t option, uint8_t subindex, uint16_t value) {
    uei m = sWord(value);
    return setUEI(option, subindex, m);
}
aErr EntityClass::setUEI32(uint8_t option, uint32_t value) {
    uei m = sWord(value);
    return setUEI(option, m);
}
aErr EntityClass::setUEI32(uint8_t option, uint8_t subindex, uint32_t value) {
    uei m = sWord(value);
    return setUEI(option, subindex, m);
}

// A null pointer is accepted only with a zero count, which sends one packet holding just the
// sequence byte. The const_cast exists because uei holds a non-const pointer; the link only copies
// from it.
aErr EntityClass::setUEIBytes(uint8_t option, const uint8_t* bytes, size_t count) {
    if (count && !bytes) return aErrParam;
    uei m;
    m.type = type_BYTES;
    m.value.bytes = const_cast<uint8_t*>(bytes);
    m.size = count;
    return setUEI(option, m);
}

namespace {

// State shared between the getUEIBytes loop and sBytesFilter through the match's context pointer.
// The filter fills it and the loop reads it after each wait.
struct BytesTransfer {
    uint8_t* buffer;
    size_t capacity;
    size_t received;
    uint8_t sequence; // expected next
    bool more;
    bool overflow;
    uint8_t error;
};

// Accepts the next packet of a byte transfer, or an error reply, and takes its value bytes.
uint8_t sBytesFilter(const aPacket* packet, const void* ref) {
    const ueiMatch* m = static_cast<const ueiMatch*>(ref);
    BytesTransfer* t = static_cast<BytesTransfer*>(m->context);
    // A data packet must hold the command, option, specifier and a trailing sequence byte, which
    // makes 4 bytes at least.
    if (packet->address != m->module || packet->dataSize < 4 || packet->data[0] != m->command) return 0;
    if ((packet->data[2] & ueiSPECIFIER_INDEX_MASK) != (m->index & ueiSPECIFIER_INDEX_MASK)) return 0;
    if (packet->data[2] & ueiREPLY_ERROR) {
        if ((packet->data[1] & ueiOPTION_MASK) != (m->option & ueiOPTION_MASK)) return 0;
        // The error code sits where the first value byte would be; zero becomes aErrUnknown.
        t->error = packet->data[3] ? packet->data[3] : uint8_t(aErrUnknown);
        return 1;
    }
    if (packet->data[1] != m->option) return 0;
    const uint8_t sequenceByte = packet->data[packet->dataSize - 1];
    // A packet with the wrong sequence number is not taken, so chunks are accepted only in order.
    if ((sequenceByte & ueiBYTES_SEQUENCE_MASK) != (t->sequence & ueiBYTES_SEQUENCE_MASK)) return 0;
    // The value is whatever lies between the 3-byte header and the sequence byte. For example,
    // dataSize 20 gives 16 value bytes.
    const size_t n = packet->dataSize - 4;
    // The packet is still taken so the wait ends, but nothing is copied. The caller then gets
    // aErrMemory, with received holding the bytes that fitted.
    if (t->received + n > t->capacity) {
        t->overflow = true;
        return 1;
    }
    memcpy(t->buffer + t->received, packet->data + 3, n);
    t->received += n;
    t->more = (sequenceByte & ueiBYTES_CONTINUE) != 0;
    // The counter wraps at 256; only the masked bits are compared.
    ++t->sequence;
    return 1;
}

} // namespace

aErr EntityClass::getUEIBytes(uint8_t option, uint8_t* buffer, size_t capacity, size_t* received) {
    if (!buffer || !received || capacity == 0) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    const uint8_t address = m_impl->module->getModuleAddress();
    uei request;
    request.module = address;
    request.command = m_impl->command;
    request.option = uint8_t((option & ueiOPTION_MASK) | ueiOPTION_GET);
    request.specifier = uint8_t((m_impl->index & ueiSPECIFIER_INDEX_MASK) | ueiSPECIFIER_FROM_HOST);
    *received = 0;
    aErr err = l->sendUEI(request);
    if (err) return err;
    // more starts true so that at least one packet is awaited.
    BytesTransfer t{buffer, capacity, 0, 0, true, false, 0};
    // Describing the whole buffer lets a large transfer wait longer for each packet.
    uei expected;
    expected.type = type_BYTES;
    expected.value.bytes = buffer;
    expected.size = capacity;
    while (t.more) {
        err = l->receiveUEI(address, m_impl->command, uint8_t(option & ueiOPTION_MASK), m_impl->index, &expected,
                            sBytesFilter, &t);
        *received = t.received;
        if (err) return err;
        if (t.error) return t.error;
        if (t.overflow) return aErrMemory;
    }
    return aErrNone;
}

// The third argument is ignored. Only an INT reply is accepted; any other type gives aErrSize.
aErr EntityClass::awaitUEI32Val(uint8_t option, uint32_t* value, uint32_t) {
    if (!value) return aErrParam;
    Link* l = link();
    if (!l) return aErrResource;
    uei reply;
    aErr err = l->receiveUEI(m_impl->module->getModuleAddress(), m_impl->command,
                             uint8_t(option & ueiOPTION_MASK), m_impl->index, &reply);
    if (err) return err;
    if ((err = sReplyResult(reply))) return err;
    if (reply.type != type_INT) return aErrSize;
    *value = reply.value.intVal;
    return aErrNone;
}

aErr EntityClass::drainUEI(uint8_t option) {
    Link* l = link();
    if (!l) return aErrResource;
    // The option is passed as given and masked by the link's drop filter. The dropped count is
    // discarded.
    l->dropMatchingUEIPackets(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index);
    return aErrNone;
}

aErr EntityClass::setStreamEnabled(bool on) {
    Link* l = link();
    if (!l) return aErrResource;
    // STREAM_ANY covers every option of this entity in one call.
    return l->enableStream(m_impl->module->getModuleAddress(), m_impl->command, Link::STREAM_ANY, m_impl->index, on);
}

aErr EntityClass::registerOptionCallback(uint8_t option, bool enable, Link::streamCallback callback, void* ref) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->registerStreamCallback(m_impl->module->getModuleAddress(), m_impl->command, option, m_impl->index,
                                     enable, std::move(callback), ref);
}

aErr EntityClass::getStreamStatus(Link::StreamStatusEntry* entries, size_t capacity, size_t* count) {
    Link* l = link();
    if (!l) return aErrResource;
    return l->getStreamStatus(m_impl->module->getModuleAddress(), m_impl->command, Link::STREAM_ANY, m_impl->index,
                              Link::STREAM_ANY, entries, capacity, count);
}

} // namespace Quadrelle
} // namespace Vantorix
