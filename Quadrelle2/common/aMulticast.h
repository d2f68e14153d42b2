#pragma once

#include <cstdint>

// One UDP multicast socket, either a sender to a group or a receiver bound to the group's port.
// Addresses are IPv4 in network byte order; an interface of 0 or 127.0.0.1 keeps the traffic
// on the loopback interface.
struct aMulticastSocket;

// Null on any failure. A receiver binds its port exclusively, so creation fails when someone
// else already holds the port: the aEther search uses that to find running servers.
aMulticastSocket* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool sender);
// Sends one datagram to the group; -2 for a null socket, -3 for a receiver, else the system's result.
int64_t aMulticast_Send(aMulticastSocket* socket, const void* data, uint32_t length);
// Receives one datagram of at most size bytes (1 s time-out); -2 for a null socket, -3 for a
// sender, -1 on error or time-out, else the datagram's length.
int64_t aMulticast_Receive(aMulticastSocket* socket, void* buffer, int32_t size);
// The socket's descriptor, for waiting on it in poll together with other things; -1 for null.
int aMulticast_GetDescriptor(const aMulticastSocket* socket);
// Closes and frees the socket and nulls the pointer; -2 for null.
int aMulticast_Destroy(aMulticastSocket** socket);
