#pragma once

// How network servers and the programs searching for them find each other: both sides
// speak this, so its numbers live here once.
#include <cstddef>
#include <cstdint>

// Servers elsewhere answer beacons.
constexpr int kBeaconPort = 8585;
constexpr char kBeaconDiscovery[] = "Quadrelle2-Discovery";
constexpr size_t kBeaconDiscoveryLength = sizeof kBeaconDiscovery - 1;
constexpr int kBeaconIntervalMS = 100;

// Servers on the local host answer on a loopback multicast group: requests go to one of
// kServerPortOffsets ports from kServerRequestPortBase, replies come back on the matching
// port from kServerReplyPortBase.
constexpr const char* kServerGroup = "224.0.0.7";
constexpr uint16_t kServerRequestPortBase = 9850;
constexpr uint16_t kServerReplyPortBase = 9950;
constexpr int kServerPortOffsets = 50;
constexpr uint8_t kServerRequest[4] = {0xBA, 0xDC, 0xCD, 0xAB}; // 0xABCDDCBA, little-endian
