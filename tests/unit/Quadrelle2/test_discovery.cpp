/*
 * Exercises module discovery across transports. Serial and unknown types find nothing, USB finds
 * whatever is present, and local servers are found by multicast on loopback. Network modules
 * answer a multicast request, and servers announced by broadcast beacons are found on an
 * interface. Responders are Python scripts run as netns::Python inside RUN_IN_PRIVATE_NETWORK, fed
 * hex replies built by sServerSpec or sTCPIPReply. Every search reports through sCollect, which
 * copies each linkSpec into a Collected and ends the search once stopAfter specs are held.
 * Duplicate, truncated and off-host replies are mixed in with good ones so the tests can check
 * they are left out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "aDiscovery.h"
#include "test_discovery_netns.h"

// The searches run in private network namespaces (see test_discovery_netns.h), against small
// Python responders that speak the documented datagrams.
namespace {

// Takes a slot number n and a hex reply. It joins the multicast group on loopback at port 9850+n,
// and on the exact request bytes sends its reply to the group at port 9950+n. Distinct slots give
// each responder its own port pair, so several can run side by side.
const char* kServerResponder = R"(
import socket, sys
n = int(sys.argv[1]); reply = bytes.fromhex(sys.argv[2])
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.bind(('0.0.0.0', 9850 + n))
r.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('224.0.0.7') + socket.inet_aton('127.0.0.1'))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton('127.0.0.1'))
print('ready', flush=True)
while True:
    if r.recv(64) == bytes.fromhex('badccdab'):
        s.sendto(reply, ('224.0.0.7', 9950 + n))
)";

// Joins the group through the veth address on port 9888. It answers any 16-byte request whose
// first byte is 1 by sending every reply, in argument order, to the sender's address on port 9889.
const char* kTCPIPResponder = R"(
import socket, sys
replies = [bytes.fromhex(h) for h in sys.argv[1:]]
r = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
r.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
r.bind(('0.0.0.0', 9888))
r.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton('232.2.2.2') + socket.inet_aton('10.231.0.1'))
print('ready', flush=True)
while True:
    data, (ip, port) = r.recvfrom(64)
    if len(data) == 16 and data[0] == 1:
        for x in replies:
            r.sendto(x, (ip, 9889))
)";

// On the text request it broadcasts every beacon to the veth subnet three times, 100 ms apart. It
// then sleeps so the process is still there when the Python destructor kills it.
const char* kBeaconResponder = R"(
import socket, sys, time
beacons = [bytes.fromhex(h) for h in sys.argv[1:]]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind(('', 8585))
print('ready', flush=True)
while True:
    if s.recvfrom(300)[0] == b'Quadrelle2-Discovery':
        for i in range(3):
            for b in beacons:
                s.sendto(b, ('10.231.0.255', 8585))
            time.sleep(0.1)
        break
time.sleep(60)
)";

// Lower-case hex, two digits per byte; for example, bytes 0x0a 0xff give "0aff". The buffer holds
// two digits and the terminator.
std::string sHex(const void* data, size_t n) {
    std::string text;
    char byte[3];
    for (size_t i = 0; i < n; ++i) {
        snprintf(byte, sizeof byte, "%02x", static_cast<const uint8_t*>(data)[i]);
        text += byte;
    }
    return text;
}

// The reply is the raw bytes of a linkSpec in this process's layout, with unset fields left at
// zero. inet_addr yields the address in network byte order.
std::string sServerSpec(uint32_t serial, const char* ip, uint16_t port, uint32_t model = 4) {
    linkSpec spec{};
    spec.type = linkTypeAEther;
    spec.serialNumber = serial;
    spec.model = model;
    spec.ipAddress = inet_addr(ip);
    spec.ipPort = port;
    return sHex(&spec, sizeof spec);
}

// Byte 1 is the address, bytes 2-3 the port low byte first, bytes 4-7 the serial low byte first,
// and byte 12 the model. For example, port 8000 (0x1F40) becomes bytes 0x40 0x1F.
std::string sTCPIPReply(uint8_t address, uint16_t port, uint32_t serial, uint8_t model) {
    uint8_t reply[16] = {};
    reply[1] = address;
    reply[2] = uint8_t(port);
    reply[3] = uint8_t(port >> 8);
    for (int i = 0; i < 4; ++i) reply[4 + i] = uint8_t(serial >> (8 * i));
    reply[12] = model;
    return sHex(reply, sizeof reply);
}

struct Collected {
    std::vector<linkSpec> specs;
    // Above anything these searches find, so a search runs to its end unless a test lowers it.
    size_t stopAfter = 1000;
};

// Setting counted includes the spec in the count the search returns. Returning false once
// stopAfter specs are held ends the search; with stopAfter 1 the count is 1.
bool sCollect(const linkSpec* spec, bool* counted, void* ref) {
    Collected* c = static_cast<Collected*>(ref);
    c->specs.push_back(*spec);
    *counted = true;
    return c->specs.size() < c->stopAfter;
}

// Loopback in network byte order, as the searches and the interface calls take it.
const uint32_t kLocal = inet_addr("127.0.0.1");

} // namespace

TEST(Discovery, SerialAndUnknownTransportsFindNothing) {
    Collected c;
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeSerial, sCollect, &c, kLocal), 0);
    EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeInvalid, sCollect, &c, kLocal), 0);
    // 99 is outside the known link types and, like serial and invalid, yields zero without any
    // callback.
    EXPECT_EQ(aDiscovery_EnumerateModules(99, sCollect, &c, kLocal), 0);
    EXPECT_TRUE(c.specs.empty());
    EXPECT_EQ(aDiscovery_FindModule(linkTypeSerial, 0x1234, kLocal), nullptr);
}

TEST(Discovery, USBSearchWithoutModulesIsQuietAndEmpty) {
    // Whatever the bus holds, a machine without the family's modules (or without USB at all)
    // lists none and does not fail.
    Collected c;
    // Nothing is assumed about the bus; only the count must match the callbacks, and each spec
    // must carry its serial in ipAddress.
    uint8_t n = aDiscovery_EnumerateModules(linkTypeUSB, sCollect, &c, kLocal);
    EXPECT_EQ(n, c.specs.size());
    for (const linkSpec& s : c.specs) EXPECT_EQ(s.ipAddress, s.serialNumber);
}

TEST(Discovery, InterfaceTextConversion) {
    char text[16];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(inet_addr("192.168.10.200"), text, sizeof text), 14);
    EXPECT_STREQ(text, "192.168.10.200");
    char small[15];
    EXPECT_EQ(aDiscovery_ConvertIPv4Interface(kLocal, small, sizeof small), 0);
    // A null output array yields zero interfaces.
    EXPECT_EQ(aDiscovery_GetIPv4Interfaces(nullptr, 4), 0);
}

TEST(Discovery, LocalServerSearchReportsEachServerOnceAndSkipsBadReplies) {
    RUN_IN_PRIVATE_NETWORK(false, [] {
        // Slots 0, 2, 4, 5 and 7 are used. dup repeats a's serial, shortReply is cut to its first
        // 127 bytes, and foreign names an address off this host, so only a and c are counted.
        netns::Python a(kServerResponder, {"0", sServerSpec(0x11111111, "127.0.0.1", 5001)});
        netns::Python dup(kServerResponder, {"2", sServerSpec(0x11111111, "127.0.0.1", 5002)});
        netns::Python shortReply(kServerResponder, {"4", sServerSpec(0x44444444, "127.0.0.1", 5004).substr(0, 254)});
        netns::Python foreign(kServerResponder, {"5", sServerSpec(0x55555555, "10.9.9.9", 5005)});
        netns::Python c(kServerResponder, {"7", sServerSpec(0x77777777, "127.0.0.1", 5007, 0x13)});
        ASSERT_TRUE(a.ready() && dup.ready() && shortReply.ready() && foreign.ready() && c.ready());

        Collected found;
        // a is reported first and c second; the duplicate, short and foreign replies are dropped.
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeAEther, sCollect, &found, kLocal), 2);
        ASSERT_EQ(found.specs.size(), 2u);
        EXPECT_EQ(found.specs[0].serialNumber, 0x11111111u);
        EXPECT_EQ(found.specs[0].ipPort, 5001u);
        EXPECT_EQ(found.specs[1].serialNumber, 0x77777777u);
        EXPECT_EQ(found.specs[1].model, 0x13u);
        EXPECT_EQ(found.specs[1].type, linkTypeAEther);

        Collected first;
        first.stopAfter = 1;
        // Interface 0 still finds the servers here, and stopAfter 1 ends the search after the
        // first spec.
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeAEther, sCollect, &first, 0), 1);
        EXPECT_EQ(first.specs.size(), 1u);

        linkSpec* spec = aDiscovery_FindModule(linkTypeAEther, 0x77777777, kLocal);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->ipPort, 5007u);
        // A found spec belongs to the caller and is released with aLinkSpec_Destroy.
        aLinkSpec_Destroy(&spec);
        // The foreign server is never reported, so searching for its serial finds nothing.
        EXPECT_EQ(aDiscovery_FindModule(linkTypeAEther, 0x55555555, kLocal), nullptr);
        // The first module reported is a, whose serial is 0x11111111.
        spec = aDiscovery_FindFirstModule(linkTypeAEther, kLocal);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->serialNumber, 0x11111111u);
        aLinkSpec_Destroy(&spec);
    });
}

TEST(Discovery, NetworkModulesAnswerTheMulticastRequest) {
    RUN_IN_PRIVATE_NETWORK(true, [] {
        // The third reply is cut to 15 bytes (30 hex digits), so only two of the three are
        // reported.
        netns::Python responder(kTCPIPResponder, {sTCPIPReply(4, 8000, 0x1A2B3C4D, 0x06),
                                                  sTCPIPReply(6, 8001, 0x00C0FFEE, 0x19),
                                                  sTCPIPReply(8, 8002, 0x0BADBAD0, 0x04).substr(0, 30)});
        ASSERT_TRUE(responder.ready());

        Collected found;
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &found, kLocal), 2);
        ASSERT_EQ(found.specs.size(), 2u);
        const linkSpec& s = found.specs[0];
        EXPECT_EQ(s.type, linkTypeTCPIP);
        EXPECT_EQ(s.serialNumber, 0x1A2B3C4Du);
        // A module found this way doubles as its router: serial and address fill the router fields
        // too.
        EXPECT_EQ(s.routerSerialNumber, 0x1A2B3C4Du);
        EXPECT_EQ(s.moduleAddress, 4u);
        EXPECT_EQ(s.routerAddress, 4u);
        EXPECT_EQ(s.model, 0x06u);
        // The address comes from where the reply was sent from, the veth end, since the reply
        // itself carries none.
        EXPECT_EQ(s.ipAddress, inet_addr(netns::kVethAddress));
        EXPECT_EQ(s.ipPort, 8000u);
        EXPECT_EQ(found.specs[1].serialNumber, 0x00C0FFEEu);

        Collected first;
        first.stopAfter = 1;
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &first, kLocal), 1);
        EXPECT_EQ(first.specs.size(), 1u);
        linkSpec* spec = aDiscovery_FindModule(linkTypeTCPIP, 0x00C0FFEE, kLocal);
        ASSERT_NE(spec, nullptr);
        EXPECT_EQ(spec->ipPort, 8001u);
        aLinkSpec_Destroy(&spec);
    });
}

TEST(Discovery, NetworkSearchWithoutInterfacesEndsAtOnce) {
    // Without veth only loopback is up, and the network search returns 0 with nothing found.
    RUN_IN_PRIVATE_NETWORK(false, [] {
        Collected found;
        EXPECT_EQ(aDiscovery_EnumerateModules(linkTypeTCPIP, sCollect, &found, kLocal), 0);
        EXPECT_TRUE(found.specs.empty());
    });
}

TEST(Discovery, BeaconSearchOnAnInterfaceReportsEachServerOnce) {
    RUN_IN_PRIVATE_NETWORK(true, [] {
        // 200 hex zeros make a 100-byte beacon of zero bytes, which the search must skip.
        std::string junk(200, '0');
        netns::Python servers(kBeaconResponder, {sServerSpec(0x0B0B0B0B, netns::kVethAddress, 6001),
                                                 sServerSpec(0x0C0C0C0C, netns::kVethAddress, 6002), junk});
        netns::Python local(kServerResponder, {"1", sServerSpec(0x0D0D0D0D, "127.0.0.1", 6003)});
        ASSERT_TRUE(servers.ready() && local.ready());

        // The loopback address keeps the search on the local host, beacons or not.
        Collected onHost;
        // With the loopback address only the slot-1 local server is found, although beacons are
        // being broadcast.
        EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &onHost, kLocal), 1);
        ASSERT_EQ(onHost.specs.size(), 1u);
        EXPECT_EQ(onHost.specs[0].serialNumber, 0x0D0D0D0Du);

        Collected onLan;
        // On the veth address each beacon server is reported once despite three broadcasts, and
        // the loopback-only server is not.
        EXPECT_EQ(aDiscovery_Enumerate_aEtherModules(sCollect, &onLan, inet_addr(netns::kVethAddress)), 2);
        ASSERT_EQ(onLan.specs.size(), 2u);
        EXPECT_EQ(onLan.specs[0].serialNumber, 0x0B0B0B0Bu);
        EXPECT_EQ(onLan.specs[1].serialNumber, 0x0C0C0C0Cu);
        EXPECT_EQ(onLan.specs[1].ipPort, 6002u);

        uint32_t interfaces[4];
        // The veth end is the namespace's only non-loopback address, so exactly one interface is
        // listed.
        ASSERT_EQ(aDiscovery_GetIPv4Interfaces(interfaces, 4), 1);
        EXPECT_EQ(interfaces[0], inet_addr(netns::kVethAddress));
    });
}
