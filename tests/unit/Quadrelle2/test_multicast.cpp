/*
 * Checks the multicast socket wrapper on the loopback interface. A sender and a receiver join the
 * same group and port and exchange one datagram. A second receiver on a port that is already held
 * fails until the first receiver is destroyed. Wrong-role calls return -3, null sockets return -2,
 * a receive time-out returns -1, and a receive reports the full length of an oversized datagram.
 * Each test uses its own port, from kPort to kPort+3.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <vector>

#include "aMulticast.h"

// Every socket here uses the loopback interface, so nothing leaves the host. The ports sit
// outside the ranges the discovery searches use, so a running network server is not disturbed.
namespace {

// Each test adds its own offset (0 to 3), so a socket still bound by one test cannot make another
// test's create fail.
constexpr uint16_t kPort = 39871;
uint32_t sGroup() { return inet_addr("224.0.0.7"); }
uint32_t sLoopback() { return inet_addr("127.0.0.1"); }

} // namespace

TEST(Multicast, DatagramFromSenderReachesReceiverOnLoopback) {
    aMulticastSocket* receiver = aMulticast_Create(0, sGroup(), kPort, false);
    ASSERT_NE(receiver, nullptr);
    aMulticastSocket* sender = aMulticast_Create(sLoopback(), sGroup(), kPort, true);
    ASSERT_NE(sender, nullptr);

    const uint8_t request[4] = {0xBA, 0xDC, 0xCD, 0xAB};
    EXPECT_EQ(aMulticast_Send(sender, request, sizeof request), 4);
    uint8_t buffer[128] = {};
    // Receive returns the number of bytes in the datagram, here 4.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 4);
    EXPECT_EQ(memcmp(buffer, request, 4), 0);

    EXPECT_EQ(aMulticast_Destroy(&sender), 0);
    EXPECT_EQ(sender, nullptr);
    EXPECT_EQ(aMulticast_Destroy(&receiver), 0);
}

TEST(Multicast, SecondReceiverOnSamePortFails) {
    aMulticastSocket* first = aMulticast_Create(sLoopback(), sGroup(), kPort + 1, false);
    ASSERT_NE(first, nullptr);
    // While the first receiver holds kPort+1, a second create returns nullptr. Destroying the
    // first frees the port, so the third create succeeds.
    EXPECT_EQ(aMulticast_Create(sLoopback(), sGroup(), kPort + 1, false), nullptr);
    aMulticast_Destroy(&first);
    aMulticastSocket* again = aMulticast_Create(sLoopback(), sGroup(), kPort + 1, false);
    EXPECT_NE(again, nullptr);
    aMulticast_Destroy(&again);
}

TEST(Multicast, WrongRoleNullSocketAndTimeOutResults) {
    aMulticastSocket* receiver = aMulticast_Create(0, sGroup(), kPort + 2, false);
    aMulticastSocket* sender = aMulticast_Create(0, sGroup(), kPort + 2, true);
    ASSERT_TRUE(receiver && sender);
    uint8_t byte = 0;
    EXPECT_EQ(aMulticast_Send(receiver, &byte, 1), -3);
    EXPECT_EQ(aMulticast_Receive(sender, &byte, 1), -3);
    EXPECT_EQ(aMulticast_Send(nullptr, &byte, 1), -2);
    EXPECT_EQ(aMulticast_Receive(nullptr, &byte, 1), -2);
    EXPECT_EQ(aMulticast_Destroy(nullptr), -2);
    // Nothing was sent: the receive gives up after its one-second time-out.
    EXPECT_EQ(aMulticast_Receive(receiver, &byte, 1), -1);
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
    // The earlier destroy set sender to nullptr, so destroying it again returns -2, the same as a
    // null argument.
    EXPECT_EQ(aMulticast_Destroy(&sender), -2);
}

TEST(Multicast, OversizedDatagramReportsItsRealLength) {
    aMulticastSocket* receiver = aMulticast_Create(0, sGroup(), kPort + 3, false);
    aMulticastSocket* sender = aMulticast_Create(0, sGroup(), kPort + 3, true);
    ASSERT_TRUE(receiver && sender);
    std::vector<uint8_t> big(129, 0x55);
    ASSERT_EQ(aMulticast_Send(sender, big.data(), uint32_t(big.size())), 129);
    uint8_t buffer[128];
    // A 129-byte reply must not pass for a 128-byte record.
    EXPECT_EQ(aMulticast_Receive(receiver, buffer, sizeof buffer), 129);
    aMulticast_Destroy(&receiver);
    aMulticast_Destroy(&sender);
}
