#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aLinkSpecifier.h"
#include "aPacket.h"

struct aStream;

// State of a link, read with aLink_GetStatus.
typedef uint32_t aLinkStatus;
enum : aLinkStatus {
    aLinkStatusStopped = 0,      // initialised with a stream, or stopped
    aLinkStatusInitializing = 1, // aLink_Start before the in-pipe runs
    aLinkStatusRunning = 2,      // pipes running and the stream in step
    aLinkStatusStopping = 3,
    aLinkStatusSyncing = 4,     // synchronisation requested or in progress
    aLinkStatusNoStream = 5,    // no stream; also the status of an unknown id
    aLinkStatusIOError = 6,     // a stream read failed (other than "not ready")
    aLinkStatusPacketError = 8, // a completed packet could not be queued
};

// Link-control bytes sent in place of a module address. Both are odd, so they never
// collide with a module address.
#define cmdLINKSYNC 0xAD   // length 0: the module answers with an empty packet from its address
#define cmdFORCEROUTE 0xAF // length 1: byte 1 routes the module to this link, 0 releases it

// Creation: every function returns the link id (never reused, first is 1), or 0 on
// failure. Several creations for the same module share one link; each must be paired
// with one aLink_Destroy.
uint32_t aLink_CreateUSB(uint32_t serialNumber);
uint32_t aLink_CreateTCPIP(uint32_t ipAddress, uint16_t port); // address in network byte order
uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* portName, uint32_t baudRate);
uint32_t aLink_CreateClient(uint32_t ipAddress, uint16_t port, uint32_t existingId);
uint32_t aLink_CreateServer(uint32_t serialNumber, uint16_t* port, uint32_t* interfaceAddress,
                            bool localOnly);
// Legacy: a link over a stream (aStream*) the caller made; the link takes ownership
// of the stream, also on failure. Started, not synchronised.
uint32_t aLink_Create(void* stream);
// Releases one use; the last use stops the link and frees it. Always zeroes *id.
aErr aLink_Destroy(uint32_t* id);

// Attaches a stream (owned by the link from now on) and fresh FIFOs to a link record.
// Returns the id, 0 for an unknown id.
uint32_t aLink_Init(uint32_t id, aStream* stream);
aErr aLink_Start(uint32_t id);
// Brings the byte stream in step with the module; aErrNotReady when it did not happen
// within 2 seconds.
aErr aLink_Sync(uint32_t id);
// Stops the link, reopens its transport and starts it again (USB, TCP/IP, aEther).
aErr aLink_Reset(uint32_t id);
aErr aLink_ForceRoute(uint32_t id, uint8_t on);
aLinkStatus aLink_GetStatus(uint32_t id);
// True when the link's stream knows that the module closed the connection (a TCP module
// does when it reboots); the link itself stays running and reconnects on the next write.
bool aLink_PeerHungUp(uint32_t id);
// The module a link reaches: serial number (USB, serial) or IPv4 address in network order
// (TCP/IP, aEther client). aErrNotFound for an unknown id.
aErr aLink_GetIdentifier(uint32_t id, uint32_t* identifier);

// Packet traffic. Packets taken out are the caller's to aPacket_Destroy.
// Sends a copy of the packet, in order behind everything put before it. When nothing is
// queued and nobody is writing, the packet is written at once on the caller's thread;
// otherwise (and always in pooled mode) it queues for the writer thread. Never waits
// for another writer.
aErr aLink_PutPacket(uint32_t id, const aPacket* packet);
// Sends several packets in order, as that many aLink_PutPacket calls would. When nothing
// is queued and nobody is writing, they are written at once on the caller's thread; in
// pooled mode then in batches of at most 4096 bytes, as the writer thread makes them.
aErr aLink_PutPackets(uint32_t id, const aPacket* const* packets, size_t count);
aPacket* aLink_GetPacket(uint32_t id);
aPacket* aLink_AwaitPacket(uint32_t id, uint64_t timeoutMS);
aPacket* aLink_GetFirst(uint32_t id, aPacketFilterProc proc, const void* ref);
// Null at once when the link is not running; otherwise waits up to timeoutMS. On a socket
// or serial link the waiting caller reads the stream itself (the reader thread steps aside
// while callers wait, unless a user filter is installed); on a pooled link it first writes
// what is still queued outbound.
aPacket* aLink_AwaitFirst(uint32_t id, aPacketFilterProc proc, const void* ref, uint64_t timeoutMS);
size_t aLink_DrainPackets(uint32_t id, aPacketFilterProc proc, const void* ref);
// The filter runs on the reader thread before anything else sees a packet; a packet
// it accepts is consumed. It must not block nor create or destroy links. Null removes it.
aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilterProc proc, const void* ref);
// Batched writing (up to 4096 bytes per stream write) for bulk transfers.
aErr aLink_EnablePooledPackets(uint32_t id, bool enable);

// Packet log: a ring of records (direction, length, bytes). Directions:
#define aPACKETLOG_TO_MODULE 1
#define aPACKETLOG_FROM_MODULE 2
#define aPACKETLOG_NOTE 3
#define aPACKETLOG_DEFAULT_SIZE 65536
#define aPACKETLOG_MAX_SIZE 67108864
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size);
aErr aLink_PacketDebug_Enable(uint32_t id);
aErr aLink_PacketDebug_Disable(uint32_t id);
// *length is the buffer's capacity on entry and the record's length on return.
aErr aLink_PacketDebug_Read(uint32_t id, int32_t* direction, uint32_t* length, uint8_t* buffer);
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t direction, uint32_t length, const uint8_t* bytes);
// Called (under the log's lock, so briefly and without taking link locks) after every record
// added to the log, so a reader can sleep until there is something to read. Null removes it;
// once this returns the previous procedure is not running.
typedef void (*aPacketLogNotifyProc)(void* ref);
aErr aLink_PacketDebug_SetNotify(uint32_t id, aPacketLogNotifyProc proc, void* ref);
