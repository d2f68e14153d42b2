/*
 * Finds modules on three transports and passes each one to the caller's callback as a linkSpec.
 * The USB search lists libusb devices of the family and reads each one's serial string. The TCP/IP
 * search multicasts a request from every IPv4 interface and listens for two seconds for fixed-size
 * replies. The aEther search finds network servers either by probing loopback multicast ports or
 * by a zbeacon exchange on one chosen interface. Every path stops as soon as the callback returns
 * false and returns how many callbacks set their counted flag; FindModule and FindFirstModule wrap
 * an enumeration whose callback copies the first match into a new specifier.
 */
#include "aDiscovery.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <czmq.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "aByteOrder.h"
#include "aMulticast.h"
#include "aTime.h"
#include "qlusb.h"
#include "zBeaconInterface.h"
#include "aServerDiscovery.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network order

// Modules with their own network port answer a multicast request.
constexpr const char* kTCPIPGroup = "232.2.2.2";
constexpr uint16_t kTCPIPRequestPort = 9888;
constexpr uint16_t kTCPIPReplyPort = 9889;
constexpr size_t kTCPIPDatagram = 16;
constexpr uint8_t kTCPIPRequestByte = 1;
constexpr int kTCPIPListenS = 2;

constexpr int kBeaconReceiveMS = 100;
constexpr int kBeaconAttempts = 22;

constexpr int kMaxInterfaces = 50;
constexpr size_t kUSBSerialBuffer = 32;
constexpr int kUSBSerialLength = 8;

// Turns address text into a network-order value; text that does not parse leaves the zeroed
// address in place, so the result is 0.
uint32_t sGroup(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// Accepts exactly eight hex digits in either case, most significant first: "0000001a" gives 26,
// while seven digits or a 'g' return false and leave *serial untouched.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
    if (length != kUSBSerialLength) return false;
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) {
        unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return false;
        value = value << 4 | digit;
    }
    *serial = value;
    return true;
}

// Records the serial numbers one search has reported, so a server heard twice counts once.
struct Reported {
    // Copies of the specifiers already passed to the callback; sReport hands the callback a
    // pointer into this vector.
    std::vector<linkSpec> specs;
    // Matches on serial number alone, so two records with the same serial and different addresses
    // count as one.
    bool seen(uint32_t serial) const {
        for (const linkSpec& s : specs)
            if (s.serialNumber == serial) return true;
        return false;
    }
};

uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref) {
    libusb_context* context = Quadrelle_libusb_context();
    if (!context) return 0;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    if (count < 0) return 0;
    uint8_t found = 0;
    bool go = true;
    for (ssize_t i = 0; go && i < count; ++i) {
        libusb_device* device = list[i];
        if (!is_quadrelle_device(device)) continue;
        libusb_device_handle* handle = nullptr;
        // A device that does not open is passed over, and the callback never hears of it.
        if (Quadrelle_libusb_open(device, &handle) != 0) continue;
        libusb_device_descriptor descriptor;
        // Zeroed so the text stays terminated whenever fewer than 32 bytes arrive; length stays -1
        // when there is no serial string, and sParseSerial rejects that.
        unsigned char text[kUSBSerialBuffer] = {};
        int length = -1;
        if (libusb_get_device_descriptor(device, &descriptor) == 0 && descriptor.iSerialNumber != 0)
            length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
        // Only a string shorter than the buffer is noted, so a terminating zero is sure to follow
        // it.
        if (length > 0 && length < int(sizeof text))
            qlusb_note_serial(device, reinterpret_cast<const char*>(text));
        uint32_t serial = 0;
        if (sParseSerial(text, length, &serial)) {
            linkSpec spec{};
            spec.type = linkTypeUSB;
            spec.serialNumber = serial;
            // The model is the low byte of the USB product id, the same code the model table uses.
            spec.model = descriptor.idProduct & 0xFF;
            spec.ipAddress = serial;
            bool counted = false;
            go = callback(&spec, &counted, ref);
            if (counted) ++found;
        }
        // The handle is closed after the callback returns, whether or not the device was reported.
        libusb_close(handle);
    }
    // The second argument also drops the list's references to the devices.
    libusb_free_device_list(list, 1);
    return found;
}

bool sSendTCPIPRequest(uint32_t interfaceAddress, bool useInterface) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return false;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (useInterface) {
        in_addr outgoing{};
        outgoing.s_addr = interfaceAddress;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing);
    }
    // Only the first byte is set; the other fifteen are zero.
    uint8_t request[kTCPIPDatagram] = {kTCPIPRequestByte};
    sockaddr_in group{};
    group.sin_family = AF_INET;
    group.sin_addr.s_addr = sGroup(kTCPIPGroup);
    group.sin_port = htons(kTCPIPRequestPort);
    // Counts as sent only when the whole 16-byte datagram went out; a short send counts as a
    // failure.
    bool sent = sendto(fd, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group), sizeof group) ==
                ssize_t(sizeof request);
    close(fd);
    return sent;
}

int sOpenTCPIPListener() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return -1;
    int on = 1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(kTCPIPReplyPort);
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref) {
    // Listen before asking, so that no quick reply is missed.
    int listener = sOpenTCPIPListener();
    // Becomes true once at least one request goes out; if none does, the listen below is skipped.
    bool asked = false;
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (ifaddrs* i = interfaces; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            uint32_t address = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
            // Loopback and unassigned addresses get no request, so a host that has only those
            // sends nothing and finds nothing.
            if (address == kLoopback || address == 0) continue;
            asked = sSendTCPIPRequest(address, true) || asked;
        }
        freeifaddrs(interfaces);
    } else {
        // Without the interface list, one request goes out through whichever interface the system
        // picks for the group.
        asked = sSendTCPIPRequest(0, false);
    }

    uint8_t found = 0;
    bool go = asked && listener >= 0;
    // The window runs from the request, once: datagrams arriving during it (a module's reply
    // or anyone's junk) must not prolong it.
    const uint64_t deadline = aTime_GetMonotonicMSTicks() + uint64_t(kTCPIPListenS) * 1000;
    while (go) {
        const uint64_t now = aTime_GetMonotonicMSTicks();
        if (now >= deadline) break;
        pollfd ready{listener, POLLIN, 0};
        // Waits only for what is left of the window: with the deadline 2000 ms after the start and
        // 1500 ms already gone, poll waits at most 500 ms.
        const int polled = poll(&ready, 1, int(deadline - now));
        // A signal retries the wait; a timeout or a poll error ends the listen.
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        uint8_t reply[kTCPIPDatagram];
        sockaddr_in sender{};
        socklen_t senderLength = sizeof sender;
        // MSG_TRUNC makes n the datagram's full length even when it is longer than the buffer, so
        // an oversized datagram fails the size check below instead of passing as its first 16
        // bytes; MSG_DONTWAIT stops a readiness that has vanished from blocking past the deadline.
        ssize_t n = recvfrom(listener, reply, sizeof reply, MSG_TRUNC | MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&sender), &senderLength);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            break;
        }
        if (n != ssize_t(kTCPIPDatagram)) continue;
        // Reply layout as read here: byte 1 is the module address, bytes 2 and 3 the port with the
        // low byte first, bytes 4 to 7 the little-endian serial, and byte 12 the model. Bytes 2
        // and 3 of 0x10 and 0x27 give port 10000. The router fields take the module's own serial
        // and address.
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        spec.serialNumber = spec.routerSerialNumber = aByteOrder_GetLE32(reply + 4);
        spec.moduleAddress = spec.routerAddress = reply[1];
        spec.model = reply[12];
        // The address comes from the reply's sender, not from a field inside the reply.
        spec.ipAddress = sender.sin_addr.s_addr;
        spec.ipPort = uint32_t(reply[2]) | uint32_t(reply[3]) << 8;
        bool counted = false;
        go = callback(&spec, &counted, ref);
        if (counted) ++found;
    }
    if (listener >= 0) close(listener);
    return found;
}

// Hands a server's record to the callback unless this search reported it already; returns
// false when the callback stops the search.
bool sReport(const uint8_t* record, Reported& reported, aDiscoveryModuleFoundProc callback, void* ref,
             uint8_t& found) {
    linkSpec spec;
    // The record is a raw linkSpec image copied whole; its serial number decides whether this
    // search has already reported it.
    memcpy(&spec, record, sizeof spec);
    // A duplicate is dropped but the search goes on, hence the true.
    if (reported.seen(spec.serialNumber)) return true;
    reported.specs.push_back(spec);
    bool counted = false;
    // The callback gets the copy stored in reported, which stays where it is until the next
    // push_back.
    bool go = callback(&reported.specs.back(), &counted, ref);
    if (counted) ++found;
    return go;
}

// Tries each server port offset in turn, takes at most one reply per offset and reports only
// records from servers that name the loopback address.
uint8_t _findLinkSpecs_multicast(aDiscoveryModuleFoundProc callback, void* ref) {
    const uint32_t group = sGroup(kServerGroup);
    Reported reported;
    uint8_t found = 0;
    bool go = true;
    for (int n = 0; go && n < kServerPortOffsets; ++n) {
        aMulticastSocket* probe = aMulticast_Create(kLoopback, group, uint16_t(kServerRequestPortBase + n), false);
        // errno is saved at once, before any later call can change it.
        int probeError = errno;
        if (probe) {
            // Nobody holds this offset's port, so no server uses it.
            aMulticast_Destroy(&probe);
            continue;
        }
        // Only a port held by someone else means a server; any other failure would otherwise
        // cost a one-second wait per offset.
        if (probeError != EADDRINUSE) continue;
        aMulticastSocket* receiver = aMulticast_Create(kLoopback, group, uint16_t(kServerReplyPortBase + n), false);
        aMulticastSocket* sender = aMulticast_Create(kLoopback, group, uint16_t(kServerRequestPortBase + n), true);
        // The reply is read only when the whole request went out, and a single receive per offset
        // must return exactly one linkSpec's size.
        if (receiver && sender &&
            aMulticast_Send(sender, kServerRequest, sizeof kServerRequest) == int64_t(sizeof kServerRequest)) {
            uint8_t reply[sizeof(linkSpec)];
            int64_t length = aMulticast_Receive(receiver, reply, sizeof reply);
            if (length == int64_t(sizeof reply)) {
                linkSpec spec;
                memcpy(&spec, reply, sizeof spec);
                // Replies that name any address other than loopback are ignored.
                if (spec.ipAddress == kLoopback) go = sReport(reply, reported, callback, ref, found);
            }
        }
        aMulticast_Destroy(&receiver);
        aMulticast_Destroy(&sender);
    }
    return found;
}

// Runs one zbeacon actor. CONFIGURE with the beacon port makes the actor answer with the host's
// address text; after that it publishes the discovery payload every kBeaconIntervalMS and
// subscribes to all beacons. Replies are read for up to kBeaconAttempts receives, each of which
// waits at most kBeaconReceiveMS, so the search lasts about 22 × 100 = 2200 ms when nothing
// arrives and reads at most 22 beacons.
uint8_t _findLinkSpecs_beacon(bool localOnly, aDiscoveryModuleFoundProc callback,
                              void* ref) {
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (!beacon) return 0;
    uint8_t found = 0;
    zsock_send(beacon, "si", "CONFIGURE", kBeaconPort);
    char* hostText = zstr_recv(beacon);
    // An empty host name means the beacon has no interface to work on.
    if (hostText && *hostText) {
        in_addr host{};
        // Host text that does not parse leaves host at zero, and then only loopback records count
        // as local.
        inet_pton(AF_INET, hostText, &host);
        zsock_send(beacon, "sbi", "PUBLISH", kBeaconDiscovery, kBeaconDiscoveryLength, kBeaconIntervalMS);
        // An empty filter subscribes to every beacon on the port.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", size_t(0));
        zsock_set_rcvtimeo(beacon, kBeaconReceiveMS);
        Reported reported;
        bool go = true;
        for (int attempt = 0; go && attempt < kBeaconAttempts; ++attempt) {
            char* sender = zstr_recv(beacon);
            // A receive that times out still uses up an attempt.
            if (!sender) continue;
            zframe_t* payload = zframe_recv(beacon);
            // Only payloads of exactly one linkSpec's size are read as server records; the frame
            // and the sender text are freed either way.
            if (payload && zframe_size(payload) == sizeof(linkSpec)) {
                linkSpec spec;
                memcpy(&spec, zframe_data(payload), sizeof spec);
                bool local = spec.ipAddress == kLoopback || spec.ipAddress == host.s_addr;
                if (!localOnly || local) go = sReport(zframe_data(payload), reported, callback, ref, found);
            }
            zframe_destroy(&payload);
            zstr_free(&sender);
        }
        // The actor is told to stop publishing and listening before it is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    }
    zstr_free(&hostText);
    zactor_destroy(&beacon);
    return found;
}

uint8_t _findLinkSpecs_beaconHelper(const char* interfaceText, bool localOnly, aDiscoveryModuleFoundProc callback,
                                    void* ref) {
    // Sets the interface that zbeacon will use and holds a lock on it; the enumeration runs
    // between this call and restoreAndUnlock, and the count is returned only after the restore.
    if (!zBeaconInterface_backupSetAndLock(interfaceText)) return 0;
    uint8_t found = _findLinkSpecs_beacon(localOnly, callback, ref);
    zBeaconInterface_restoreAndUnlock();
    return found;
}

struct FindRecord {
    linkSpec* spec;
    bool anySerial;
};

bool sFindCallback(const linkSpec* spec, bool* counted, void* ref) {
    FindRecord* record = static_cast<FindRecord*>(ref);
    // With anySerial set, a module whose serial is 0 is passed over; otherwise the serial must
    // equal the one stored in the placeholder.
    bool match = record->anySerial ? spec->serialNumber != 0 : spec->serialNumber == record->spec->serialNumber;
    if (!match) return true;
    // All of the found specifier, type included, replaces the placeholder. Returning false stops
    // the enumeration at the first match, so the count is 1.
    memcpy(record->spec, spec, sizeof *spec);
    *counted = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool anySerial, uint32_t networkInterface) {
    linkSpec* spec = aLinkSpec_Create(type);
    if (!spec) return nullptr;
    // The serial is stored before enumerating because sFindCallback compares against it.
    spec->serialNumber = serialNumber;
    FindRecord record{spec, anySerial};
    // A count of 0 means no callback matched, and the placeholder is destroyed.
    if (aDiscovery_EnumerateModules(type, sFindCallback, &record, networkInterface) == 0) aLinkSpec_Destroy(&spec);
    return spec;
}

} // namespace

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    // A null callback finds nothing, and no transport is touched.
    if (!callback) return 0;
    switch (type) {
    case linkTypeUSB: return sEnumerateUSB(callback, ref);
    case linkTypeTCPIP: return sEnumerateTCPIP(callback, ref);
    case linkTypeAEther: return aDiscovery_Enumerate_aEtherModules(callback, ref, networkInterface);
    default: return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, false, networkInterface);
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, true, networkInterface);
}

uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface) {
    if (!callback) return 0;
    bool localOnly = networkInterface == 0 || networkInterface == kLoopback;
    uint32_t interfaces[kMaxInterfaces];
    int32_t count = aDiscovery_GetIPv4Interfaces(interfaces, kMaxInterfaces);
    // The loopback multicast search also runs when the host lists no IPv4 interface; the list is
    // used only for that count.
    if (localOnly || count == 0) return _findLinkSpecs_multicast(callback, ref);
    char text[INET_ADDRSTRLEN + 1];
    // A zeroed 17-byte buffer holds any dotted address; if conversion fails, the search ends with
    // 0.
    if (aDiscovery_ConvertIPv4Interface(networkInterface, text, sizeof text) == 0) return 0;
    // localOnly is false here, so every server heard on that interface is reported, not only this
    // host's.
    return _findLinkSpecs_beaconHelper(text, false, callback, ref);
}

int32_t aDiscovery_GetIPv4Interfaces(uint32_t* list, int32_t capacity) {
    if (!list || capacity <= 0) return 0;
    ziflist_t* interfaces = ziflist_new();
    if (!interfaces) return 0;
    int32_t count = 0;
    // Stops at capacity, and also at the first interface without address text, which ends the list
    // early; addresses that do not parse as IPv4 are skipped and not counted.
    for (const char* name = ziflist_first(interfaces); name && count < capacity; name = ziflist_next(interfaces)) {
        const char* text = ziflist_address(interfaces);
        if (!text) break;
        in_addr address{};
        if (inet_pton(AF_INET, text, &address) == 1) list[count++] = address.s_addr;
    }
    ziflist_destroy(&interfaces);
    return count;
}

int32_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, int32_t size) {
    if (!buffer || size < INET_ADDRSTRLEN) return 0;
    memset(buffer, 0, size_t(size));
    in_addr a{};
    a.s_addr = address;
    if (!inet_ntop(AF_INET, &a, buffer, socklen_t(size))) return 0;
    return int32_t(strlen(buffer));
}
