#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "aError.h"
#include "aLink.h"
#include "aLinkSpecifier.h"
#include "aPacket.h"

namespace Vantorix {
namespace Quadrelle {

// A link's network configuration.
struct aEtherConfig {
    // A USB module is opened through a local network server instead of directly; also
    // required for aEther links.
    bool enabled = true;
    // A failed discover-and-connect over USB or aEther tries the other of the two.
    bool fallback = true;
    // The server serves the loopback interface only.
    bool localOnly = true;
    // Output: TCP port of the server created for a USB link.
    uint16_t assignedPort = 0;
    // IPv4, network byte order: interface for the server and for discovery (127.0.0.1).
    uint32_t networkInterface = 0x0100007F;
};

// Kinds of UEI values.
enum : int {
    type_VOID = 0,
    type_BYTE = 1,
    type_SHORT = 2,
    type_INT = 4,
    type_BYTES = 5,
};

// UEI option byte: bits 6-7 carry the operation.
enum : uint8_t {
    ueiOPTION_VALUE = 0x00, // reply to a get, stream samples
    ueiOPTION_GET = 0x40,
    ueiOPTION_SET = 0x80,
    ueiOPTION_ACK = 0xC0,
    ueiOPTION_MASK = 0x3F,
};

// UEI specifier byte: bits 0-4 entity index, then flags.
enum : uint8_t {
    ueiSPECIFIER_INDEX_MASK = 0x1F,
    ueiSPECIFIER_FROM_HOST = 0x20,
    ueiSPECIFIER_STREAM = 0x40,
    ueiREPLY_ERROR = 0x80,
};

// A byte value travels in chunks of this size, each followed by a sequence byte.
constexpr size_t ueiBYTES_CHUNK = 24;
constexpr uint8_t ueiBYTES_CONTINUE = 0x80;
constexpr uint8_t ueiBYTES_SEQUENCE_MASK = 0x7F;

// One UEI message: filled by the caller, completed by the receive filter.
struct uei {
    uint8_t module = 0;
    uint8_t command = 0;
    uint8_t option = 0;
    uint8_t specifier = 0;
    union {
        uint8_t byteVal;
        uint16_t shortVal;
        uint32_t intVal;
        uint8_t* bytes;
    } value{};
    size_t size = 0;
    int type = type_VOID;
};

// What receiveUEI waits for; its filter gets this record as ref and completes out.
struct ueiMatch {
    uint8_t module;
    uint8_t command;
    uint8_t option;
    uint8_t index;
    uei* out;
    void* context; // the caller's own state for a filter of its own
};

// Filter for receiveUEI: accepts a packet (non-zero) and fills match->out from it.
typedef aPacketFilterProc ueiFilterProc;
// The default filter: same module, command, option byte and index; error replies carry the
// module's code.
uint8_t sUEIFilter(const aPacket* packet, const void* match);

// Owns one engine link to a module, made from a link specifier.
class Link {
  public:
    // The link's record, opaque outside the library's own units.
    struct impl;

    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    virtual ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr connect();
    // serial 0 picks the first module of that model (any module for model 0).
    aErr discoverAndConnect(linkType type, uint32_t serial, uint8_t model = 0);
    // Shares the router's engine link: this link then reaches the modules behind the router.
    aErr connectThroughLinkModule(Link& router);
    bool isConnected();
    // The module closed the connection (see aLink_PeerHungUp); false when not connected.
    bool peerHungUp();
    aLinkStatus getStatus();
    aErr disconnect();
    aErr reset();
    // Asks the module for its address (link address query); aErrNotReady without an answer.
    aErr getModuleAddress(uint8_t* address);

    // Payload = command + length data bytes (length at most 27).
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    // The first packet whose first *length payload bytes equal match (1000 ms); *length becomes
    // its payload length and buffer (28 bytes) receives the payload.
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer);
    aErr sendUEI(const uei& message);
    aErr sendUEI(const uei& message, uint8_t subindex);
    // Waits 1000 ms (4000 ms when out describes more than 1000 bytes) for the reply to
    // (module, command, option byte, index) and completes out from it.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* out,
                    ueiFilterProc filter = nullptr, void* context = nullptr);
    size_t dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    aErr getConfig(aEtherConfig* config);
    aErr setConfig(const aEtherConfig& config);
    aErr getLinkSpecifier(linkSpec* spec);
    aErr setLinkSpecifier(const linkSpec& spec);
    const char* getName();
    aErr enablePooledPackets(bool enable);
    // Engine link id, 0 while not connected.
    uint32_t getLinkId();

    // --- Stream samples pushed by the module ---
    // Sample types (byte 3 of a stream sample); a byte stream carries no cached value.
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_UNKNOWN = 0,
        STREAM_PACKET_BYTE = 1,
        STREAM_PACKET_SHORT = 2,
        STREAM_PACKET_INT = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_BYTE = 5,
        STREAM_PACKET_SUBINDEX_SHORT = 6,
        STREAM_PACKET_SUBINDEX_INT = 7,
    };
    // Elements of a stream key for getStreamKeyElement.
    enum STREAM_KEY_ELEMENT : int {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // 0xFF in any element of a registered key matches anything.
    static constexpr uint8_t STREAM_ANY = 0xFF;
    // Runs on the link's callback thread with the sample packet and the registration's ref.
    typedef std::function<uint8_t(const aPacket* packet, void* ref)> streamCallback;
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };

    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable,
                                streamCallback callback, void* ref);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    aErr isLinkStreaming(uint8_t module, uint8_t* streaming);
    // aErrNone once per fresh sample, aErrStreamStale afterwards, aErrNotFound when nothing is cached.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                        uint32_t* value);
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uint8_t subindex,
                         StreamStatusEntry* entries, size_t capacity, size_t* count);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                                 uint8_t subindex, bool lock = true);

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, int element);
    static bool isStreamPacket(const aPacket* packet);
    // A stream packet carrying one value of its type's length (not a byte stream).
    static bool isStreamSample(const aPacket* packet);
    static uint8_t getStreamPacketType(const aPacket* packet);
    static bool isSubindexType(uint8_t type);
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value, uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    // --- Store slots (command 4) ---
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data, size_t length);
    // aErrOverrun when the slot holds more than capacity (the first capacity bytes are copied).
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer, size_t capacity,
                         size_t* read);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, size_t* size);
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, size_t* capacity);

    // --- Factory data (command 94) ---
    aErr getFactoryData(uint8_t module, uint8_t option, uint8_t* buffer, size_t capacity, size_t* count);
    aErr setFactoryData(uint8_t module, uint8_t option, const uint8_t* data, size_t length);

    // --- Packet log written to a file by a background logger ---
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

  private:
    aErr connectHelper();
    // Removes the stream filter and its worker and destroys the packet logger.
    void stopServices();
    aErr storeSlotValue(uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot, size_t* value);
    aErr closeStoreSlot(uint8_t module, uint8_t handle);
    aErr openStoreSlot(uint8_t module, uint8_t subcommand, uint8_t store, uint8_t slot, uint8_t* handle);
    aErr factoryClose(uint8_t module, size_t count);
    impl* m_impl;
};

} // namespace Quadrelle
} // namespace Vantorix
