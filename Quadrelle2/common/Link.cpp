/*
 * Wraps one engine link id. It creates the link from a linkSpec over USB, TCP/IP, serial or as a
 * client through a server, and polls it until it runs. It then frames raw packets and UEI messages
 * into engine packets and waits for replies through filter callbacks with timeouts. The owned spec
 * copy, the link id, the network config and the name live in m_impl; the spec and config can
 * change only while disconnected. Sends and receives check the live status on every call, so
 * connect must succeed first. On the wire, a UEI is command, option and specifier bytes, then an
 * optional subindex, then a big-endian value or a sequenced byte chunk.
 */
#include "Link.h"
#include "LinkImpl.h"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "aByteOrder.h"
#include "aDiag.h"
#include "aDiscovery.h"
#include "aTime.h"

namespace Vantorix {
namespace Quadrelle {

namespace {

// Engine links to one module are made one at a time in the process: two Link objects for the
// same module must not race on the link table's reuse rules. Links to different modules are
// independent and are made side by side (a search reads many modules at once).
class CreationGate {
  public:
    // Blocks while another gate holds the same serial number; gates for different serials pass at
    // once.
    explicit CreationGate(uint32_t serialNumber) : mSerial(serialNumber) {
        std::unique_lock<std::mutex> hold(sLock);
        sFree.wait(hold, [this] { return sBusy.count(mSerial) == 0; });
        sBusy.insert(mSerial);
    }
    ~CreationGate() {
        {
            std::lock_guard<std::mutex> hold(sLock);
            sBusy.erase(mSerial);
        }
        // Wakes every waiter, since waiters for different serials share one condition variable and
        // each rechecks its own serial.
        sFree.notify_all();
    }
    CreationGate(const CreationGate&) = delete;
    CreationGate& operator=(const CreationGate&) = delete;

  private:
    uint32_t mSerial;
    static std::mutex sLock;
    static std::condition_variable sFree;
    static std::set<uint32_t> sBusy;
};
std::mutex CreationGate::sLock;
std::condition_variable CreationGate::sFree;
std::set<uint32_t> CreationGate::sBusy;

constexpr size_t kMaxName = 1024;
// 200 polls of 10 ms allow about two seconds for a new link to start running.
constexpr int kWaitForLinkPolls = 200;
constexpr uint32_t kWaitForLinkPollMS = 10;
constexpr uint64_t kReplyTimeoutMS = 1000;
constexpr uint64_t kLargeBytesTimeoutMS = 4000;
constexpr size_t kLargeBytes = 1000;
constexpr uint8_t kMaxPacketData = aPACKET_MAX_DATA - 1; // after the command byte
constexpr size_t kUEIHeader = 3;
// Packets of a byte value handed to the engine at once: as many as one pooled write takes.
constexpr size_t kBytesGroup = 4096 / aPACKET_MAX_WIRE;

// For example, 2 is valid, while 0 and 3 are not.
bool sValidModuleAddress(uint8_t address) { return address != 0 && (address & 1) == 0; }

// Says through aDiag that the link to spec's module was not made, and why.
void sReportLinkFailure(const linkSpec& spec, aErr error, const char* what) {
    char where[200];
    char ip[INET_ADDRSTRLEN] = "?";
    switch (spec.type) {
    case linkTypeUSB: snprintf(where, sizeof where, "to module %08X over USB", spec.serialNumber); break;
    case linkTypeSerial:
        // The precision bounds the print to the field's size, so a port name without a terminator
        // is not overrun.
        snprintf(where, sizeof where, "to module %08X over serial port %.*s", spec.serialNumber,
                 int(sizeof spec.portName), spec.portName);
        break;
    default:
        inet_ntop(AF_INET, &spec.ipAddress, ip, sizeof ip);
        snprintf(where, sizeof where, "to module %08X over %s %s:%u", spec.serialNumber,
                 spec.type == linkTypeTCPIP ? "TCP/IP" : "the network server", ip, unsigned(spec.ipPort & 0xFFFF));
        break;
    }
    aDiag_Say(aDiagCauseLinkStart, aDiagError, aDiagSubjectLink, error == aErrPermission, error, 0, aError_GetErrorDescription(error),
              where, nullptr, what);
}

// Matches the empty-payload answer to the link sync query sent by getModuleAddress.
uint8_t sEmptyPayload(const aPacket* packet, const void*) { return packet->dataSize == 0; }

struct PacketMatch {
    const uint8_t* bytes;
    uint8_t length;
};

// Prefix match on the payload; a zero-length match accepts the first packet of any kind.
uint8_t sPacketMatch(const aPacket* packet, const void* ref) {
    const PacketMatch* m = static_cast<const PacketMatch*>(ref);
    return packet->dataSize >= m->length && memcmp(packet->data, m->bytes, m->length) == 0;
}

// Compares only the masked option, so replies with any operation bits for this entity are dropped.
uint8_t sDropFilter(const aPacket* packet, const void* ref) {
    const ueiMatch* m = static_cast<const ueiMatch*>(ref);
    return packet->address == m->module && packet->dataSize >= kUEIHeader && packet->data[0] == m->command &&
           (packet->data[1] & ueiOPTION_MASK) == (m->option & ueiOPTION_MASK) &&
           (packet->data[2] & ueiSPECIFIER_INDEX_MASK) == (m->index & ueiSPECIFIER_INDEX_MASK);
}

} // namespace

// Decodes a matched reply into m->out while matching. The payload size picks the type: 3 is VOID,
// 4 BYTE, 5 SHORT, 6 a subindexed SHORT, 7 INT and 8 a subindexed INT. For example, 7 bytes ending
// in 00 00 01 2C give INT 300.
uint8_t sUEIFilter(const aPacket* packet, const void* ref) {
    const ueiMatch* m = static_cast<const ueiMatch*>(ref);
    if (packet->address != m->module || packet->dataSize < kUEIHeader || packet->data[0] != m->command) return 0;
    if ((packet->data[2] & ueiSPECIFIER_INDEX_MASK) != (m->index & ueiSPECIFIER_INDEX_MASK)) return 0;
    const bool error = (packet->data[2] & ueiREPLY_ERROR) != 0;
    // An error reply answers the request whatever operation bits the module echoes.
    if (error ? (packet->data[1] & ueiOPTION_MASK) != (m->option & ueiOPTION_MASK) : packet->data[1] != m->option)
        return 0;
    uei* out = m->out;
    out->module = packet->address;
    out->command = packet->data[0];
    out->option = packet->data[1];
    out->specifier = packet->data[2];
    if (error) {
        out->type = type_BYTE;
        // An error reply without a code byte reports aErrUnknown.
        out->value.byteVal = packet->dataSize > kUEIHeader ? packet->data[3] : uint8_t(aErrUnknown);
        return 1;
    }
    const uint8_t* v = packet->data + kUEIHeader;
    switch (packet->dataSize) {
    case 3: out->type = type_VOID; break;
    case 4: out->type = type_BYTE; out->value.byteVal = v[0]; break;
    case 5: out->type = type_SHORT; out->value.shortVal = aByteOrder_GetBE16(v); break;
    // A subindexed reply repeats the subindex before its value.
    case 6: out->type = type_SHORT; out->value.shortVal = aByteOrder_GetBE16(v + 1); break;
    case 7: out->type = type_INT; out->value.intVal = aByteOrder_GetBE32(v); break;
    case 8: out->type = type_INT; out->value.intVal = aByteOrder_GetBE32(v + 1); break;
    default: out->type = type_VOID; break;
    }
    return 1;
}

// A null name leaves the name empty; a longer one is cut at 1024 characters.
Link::Link(const char* name) : m_impl(new impl) {
    m_impl->owner = this;
    if (name) m_impl->name.assign(name, strnlen(name, kMaxName));
}

Link::Link(const linkSpec& spec, const char* name) : Link(name) { m_impl->spec = aLinkSpec_Copy(spec); }

// Services are stopped before the link id they use is destroyed.
Link::~Link() {
    stopServices();
    if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
    aLinkSpec_Destroy(&m_impl->spec);
    delete m_impl;
}

aErr Link::connect() {
    // A non-zero id means a link already exists, so connecting again is refused.
    if (m_impl->linkId) return aErrConnection;
    return connectHelper();
}

aErr Link::connectHelper() {
    if (!m_impl->spec) return aErrConfiguration;
    const linkSpec& s = *m_impl->spec;
    aEtherConfig& c = m_impl->config;
    uint32_t id = 0;
    {
        // The gate is held only while the engine link is being created; its destructor also
        // releases it on the early returns below.
        CreationGate gate(s.serialNumber);
        switch (s.type) {
        case linkTypeUSB:
            // With the network config enabled, the USB module is opened as a server, and the
            // chosen port is written back into the config.
            id = c.enabled ? aLink_CreateServer(s.serialNumber, &c.assignedPort, &c.networkInterface, c.localOnly)
                           : aLink_CreateUSB(s.serialNumber);
            break;
        case linkTypeTCPIP: id = aLink_CreateTCPIP(s.ipAddress, uint16_t(s.ipPort)); break;
        case linkTypeSerial: id = aLink_CreateSerial(s.serialNumber, s.portName, s.baudRate); break;
        case linkTypeAEther:
            if (!c.enabled) return aErrConfiguration;
            // The current id is passed, which connectThroughLinkModule sets to the router's id
            // beforehand.
            id = aLink_CreateClient(s.ipAddress, uint16_t(s.ipPort), m_impl->linkId);
            break;
        default: return aErrMode;
        }
    }
    // The id is stored even when zero, so a failed creation leaves the link disconnected.
    m_impl->linkId = id;
    if (id == 0) {
        sReportLinkFailure(s, aErrConnection, "not made, its transport did not open");
        return aErrConnection;
    }

    // waitForLink
    aLinkStatus status = aLink_GetStatus(id);
    // Polls only while the status is one of the transitional states; any other status ends the
    // wait at once.
    for (int poll = 0; poll < kWaitForLinkPolls && status != aLinkStatusRunning &&
                       (status == aLinkStatusStopped || status == aLinkStatusInitializing ||
                        status == aLinkStatusSyncing);
         ++poll) {
        aTime_MSSleep(kWaitForLinkPollMS);
        status = aLink_GetStatus(id);
    }
    aErr result;
    switch (status) {
    case aLinkStatusRunning: return aErrNone;
    case aLinkStatusStopped:
    case aLinkStatusInitializing:
    case aLinkStatusSyncing:
    case aLinkStatusNoStream:
    case aLinkStatusIOError:
    case aLinkStatusPacketError: result = aErrConnection; break;
    case aLinkStatusStopping: result = aErrBusy; break;
    // Any status not listed, such as a running link that was refused, is reported as
    // aErrDuplicate.
    default: result = aErrDuplicate; break;
    }
    char what[80];
    snprintf(what, sizeof what, "did not start (link status %u)", unsigned(status));
    sReportLinkFailure(s, result, what);
    // A link that never ran is given back, so the next connect starts afresh.
    aLink_Destroy(&m_impl->linkId);
    return result;
}

aErr Link::discoverAndConnect(linkType type, uint32_t serial, uint8_t model) {
    // With a serial number, discovery looks for that module. Otherwise the first module of the
    // wanted model is taken, where model 0 accepts any. The callback returns true to skip a module
    // and false once one is taken.
    auto attempt = [&](linkType t) -> aErr {
        linkSpec* found = nullptr;
        if (serial != 0) {
            found = aDiscovery_FindModule(t, serial, m_impl->config.networkInterface);
        } else {
            struct Pick {
                uint8_t model;
                linkSpec spec;
                bool found;
            } pick{model, {}, false};
            aDiscovery_EnumerateModules(
                t,
                [](const linkSpec* spec, bool* counted, void* ref) {
                    Pick* p = static_cast<Pick*>(ref);
                    if (p->model != 0 && spec->model != p->model) return true;
                    p->spec = *spec;
                    p->found = true;
                    *counted = true;
                    return false;
                },
                &pick, m_impl->config.networkInterface);
            // The spec is copied out of the stack-local pick before the lambda returns.
            if (pick.found) found = aLinkSpec_Copy(pick.spec);
        }
        if (!found) return aErrNotFound;
        // The old spec is replaced only when a module was found.
        aLinkSpec_Destroy(&m_impl->spec);
        m_impl->spec = found;
        return connect();
    };
    aErr result = attempt(type);
    // Only not-found, initialization and connection failures retry. Even then, the retry happens
    // only with fallback set and only between USB and the networked transport, in either
    // direction.
    bool retry = result == aErrNotFound || result == aErrInitialization || result == aErrConnection;
    if (retry && m_impl->config.fallback && (type == linkTypeUSB || type == linkTypeAEther))
        result = attempt(type == linkTypeUSB ? linkTypeAEther : linkTypeUSB);
    return result;
}

aErr Link::connectThroughLinkModule(Link& router) {
    // The router must already hold a link. Its id is lent to connectHelper, which for other spec
    // types overwrites it.
    if (router.m_impl->linkId == 0) return aErrInitialization;
    m_impl->linkId = router.m_impl->linkId;
    aErr result = connectHelper();
    return result;
}

bool Link::isConnected() { return m_impl->linkId != 0 && aLink_GetStatus(m_impl->linkId) == aLinkStatusRunning; }

aLinkStatus Link::getStatus() { return aLink_GetStatus(m_impl->linkId); }

bool Link::peerHungUp() { return m_impl->linkId != 0 && aLink_PeerHungUp(m_impl->linkId); }

aErr Link::disconnect() {
    // Returns aErrNone even when no link existed.
    stopServices();
    if (m_impl->linkId) aLink_Destroy(&m_impl->linkId);
    return aErrNone;
}

aErr Link::reset() {
    if (!m_impl->linkId) return aErrConnection;
    return aLink_Reset(m_impl->linkId);
}

aErr Link::getModuleAddress(uint8_t* address) {
    if (!address) return aErrParam;
    if (!isConnected()) return aErrConnection;
    const uint8_t none = 0;
    // A packet addressed to cmdLINKSYNC with no payload; the first empty reply's address is the
    // module's.
    aPacket* query = aPacket_CreateWithData(cmdLINKSYNC, 0, &none);
    if (!query) return aErrMemory;
    aErr err = aLink_PutPacket(m_impl->linkId, query);
    aPacket_Destroy(&query);
    if (err) return err;
    aPacket* answer = aLink_AwaitFirst(m_impl->linkId, sEmptyPayload, nullptr, kReplyTimeoutMS);
    // No answer within 1000 ms gives aErrNotReady.
    if (!answer) return aErrNotReady;
    *address = answer->address;
    aPacket_Destroy(&answer);
    return aErrNone;
}

aErr Link::sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data) {
    if (!isConnected()) return aErrConnection;
    // The command byte takes one slot, so the data may use at most aPACKET_MAX_DATA - 1 bytes.
    if (length > kMaxPacketData || (length && !data)) return aErrParam;
    if (!sValidModuleAddress(address)) return aErrPacket;
    uint8_t payload[aPACKET_MAX_DATA];
    payload[0] = command;
    if (length) memcpy(payload + 1, data, length);
    aPacket* packet = aPacket_CreateWithData(address, uint8_t(length + 1), payload);
    if (!packet) return aErrMemory;
    aErr err = aLink_PutPacket(m_impl->linkId, packet);
    aPacket_Destroy(&packet);
    return err;
}

aErr Link::receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* buffer) {
    if (!isConnected()) return aErrConnection;
    if (!sValidModuleAddress(address)) return aErrPacket;
    // *length holds the match prefix length on entry and the received size on return, so buffer
    // must hold aPACKET_MAX_DATA bytes.
    if (!length || !buffer || (*length && !match) || *length > aPACKET_MAX_DATA) return aErrParam;
    PacketMatch m{match, *length};
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, sPacketMatch, &m, kReplyTimeoutMS);
    if (!packet) return aErrTimeout;
    *length = packet->dataSize;
    memcpy(buffer, packet->data, packet->dataSize);
    aPacket_Destroy(&packet);
    return aErrNone;
}

namespace {

// Writes the value big-endian and returns its width; VOID and BYTES write nothing.
size_t sPutValue(const uei& message, uint8_t* p) {
    switch (message.type) {
    case type_BYTE: p[0] = message.value.byteVal; return 1;
    case type_SHORT:
        p[0] = uint8_t(message.value.shortVal >> 8);
        p[1] = uint8_t(message.value.shortVal);
        return 2;
    case type_INT:
        for (int i = 0; i < 4; ++i) p[i] = uint8_t(message.value.intVal >> (24 - 8 * i));
        return 4;
    default: return 0;
    }
}

aErr sPut(uint32_t id, uint8_t address, const uint8_t* payload, size_t length) {
    aPacket* packet = aPacket_CreateWithData(address, uint8_t(length), payload);
    if (!packet) return aErrMemory;
    aErr err = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return err;
}

} // namespace

aErr Link::sendUEI(const uei& message) {
    if (!isConnected()) return aErrConnection;
    if (!sValidModuleAddress(message.module)) return aErrPacket;
    // Header first; the remaining bytes start zeroed.
    uint8_t payload[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier};
    if (message.type != type_BYTES) {
        size_t n = kUEIHeader + sPutValue(message, payload + kUEIHeader);
        return sPut(m_impl->linkId, message.module, payload, n);
    }
    if (message.size && !message.value.bytes) return aErrParam;
    // One packet per chunk, each ending in its sequence byte; a zero-length value is one
    // packet holding only the sequence byte. The packets are handed over in groups, which
    // lets a pooled link write a whole group at once.
    aPacket group[kBytesGroup];
    const aPacket* handles[kBytesGroup];
    size_t grouped = 0;
    size_t sent = 0;
    uint8_t sequence = 0;
    do {
        // Each chunk takes the lesser of the remaining bytes and ueiBYTES_CHUNK.
        size_t chunk = message.size - sent < ueiBYTES_CHUNK ? message.size - sent : ueiBYTES_CHUNK;
        aPacket& p = group[grouped];
        p = aPacket{};
        p.check = aPACKET_CHECK;
        p.address = message.module;
        // The header, the chunk and one trailing sequence byte.
        p.dataSize = uint8_t(kUEIHeader + chunk + 1);
        p.byteCount = uint8_t(p.dataSize + 2);
        memcpy(p.data, payload, kUEIHeader);
        if (chunk) memcpy(p.data + kUEIHeader, message.value.bytes + sent, chunk);
        sent += chunk;
        // Every packet but the last carries the continue flag; the receiver stops at the first
        // packet without it.
        uint8_t more = sent < message.size ? ueiBYTES_CONTINUE : 0;
        p.data[kUEIHeader + chunk] = uint8_t((sequence & ueiBYTES_SEQUENCE_MASK) | more);
        handles[grouped] = &p;
        ++sequence;
        // The group is flushed when it is full or on the final chunk. The stack array is then
        // refilled from its start, since handles point into it.
        if (++grouped == kBytesGroup || sent >= message.size) {
            aErr err = aLink_PutPackets(m_impl->linkId, handles, grouped);
            if (err) return err;
            grouped = 0;
        }
    } while (sent < message.size);
    return aErrNone;
}

aErr Link::sendUEI(const uei& message, uint8_t subindex) {
    if (!isConnected()) return aErrConnection;
    if (!sValidModuleAddress(message.module)) return aErrPacket;
    // A subindex slot cannot precede a chunked byte value.
    if (message.type == type_BYTES) return aErrParam;
    // The subindex sits right after the header, with the value after it.
    uint8_t payload[aPACKET_MAX_DATA] = {message.command, message.option, message.specifier, subindex};
    size_t n = kUEIHeader + 1 + sPutValue(message, payload + kUEIHeader + 1);
    return sPut(m_impl->linkId, message.module, payload, n);
}

aErr Link::receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* out,
                      ueiFilterProc filter, void* context) {
    if (!isConnected()) return aErrConnection;
    if (!sValidModuleAddress(module)) return aErrPacket;
    if (!out) return aErrParam;
    // Replies to byte values over 1000 bytes wait 4000 ms; everything else waits 1000 ms.
    uint64_t timeout = out->type == type_BYTES && out->size > kLargeBytes ? kLargeBytesTimeoutMS : kReplyTimeoutMS;
    ueiMatch m{module, command, option, index, out, context};
    aPacket* packet = aLink_AwaitFirst(m_impl->linkId, filter ? filter : sUEIFilter, &m, timeout);
    if (!packet) return aErrTimeout;
    // The filter has already copied what it needs, so the packet itself is discarded.
    aPacket_Destroy(&packet);
    return aErrNone;
}

size_t Link::dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    // Without a link, nothing is dropped and 0 is returned.
    if (!m_impl->linkId) return 0;
    ueiMatch m{module, command, option, index, nullptr, nullptr};
    return aLink_DrainPackets(m_impl->linkId, sDropFilter, &m);
}

aErr Link::getConfig(aEtherConfig* config) {
    if (!config) return aErrParam;
    *config = m_impl->config;
    return aErrNone;
}

aErr Link::setConfig(const aEtherConfig& config) {
    // The config is read at connect time, so it may change only while disconnected.
    if (isConnected()) return aErrMode;
    m_impl->config = config;
    return aErrNone;
}

aErr Link::getLinkSpecifier(linkSpec* spec) {
    if (!spec) return aErrParam;
    if (!m_impl->spec) return aErrNotFound;
    *spec = *m_impl->spec;
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& spec) {
    if (isConnected()) return aErrBusy;
    // The copy is made first, so a failed copy keeps the old spec.
    linkSpec* copy = aLinkSpec_Copy(spec);
    if (!copy) return aErrMemory;
    aLinkSpec_Destroy(&m_impl->spec);
    m_impl->spec = copy;
    return aErrNone;
}

const char* Link::getName() { return m_impl->name.c_str(); }

aErr Link::enablePooledPackets(bool enable) {
    if (!m_impl->linkId) return aErrConnection;
    return aLink_EnablePooledPackets(m_impl->linkId, enable);
}

uint32_t Link::getLinkId() { return m_impl->linkId; }

} // namespace Quadrelle
} // namespace Vantorix
