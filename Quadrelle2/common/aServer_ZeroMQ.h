#pragma once

#include <cstdint>

#include "aError.h"

// Shares one module's link over the network. Remote clients connect a DEALER socket to the
// server's ROUTER frontend (TCP) and send one packet wire image (address, length, payload) per
// frame (a frame of several packets counts as its first); the server runs their requests on the
// module one at a time, in arrival order, and sends each answer back to the client that asked.
// Clients that sent the stream-enable packet also get the module's streamed values, several
// packets back to back per frame. The server announces itself with UDP beacons on its interface,
// or, serving the local host only, answers the loopback multicast search.
//
// What a client should expect: its request waits behind every request queued before it, and each
// of those may take up to 2 s when the module does not answer it, so a client with unanswered
// requests delays the others. A request the module does not answer within 2 s gets no answer at
// all (the client times out on its own). A client that does not read loses what is sent to it
// beyond 64 frames (answers or stream batches), and only it does. A client that disconnects is
// forgotten at once: its subscription, its queued requests and its unfinished byte transfer go.
struct aServer;

// A server for the link (not started); null when the link id is unknown. The link's identifier
// (the module serial number) goes into discovery answers. interfaceAddress is IPv4 in network
// order; 0 means 127.0.0.1. localOnly serves on 127.0.0.1 and answers the loopback multicast
// search instead of beacons.
aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly);
// Binds the frontend, starts the tasks and takes over the link's input (its user packet filter:
// answers and streamed values). aErrParam for null, aErrBusy when started already, aErrResource when anything
// could not be made (what was made is released again).
aErr aServer_Start(aServer* server);
// Stops the server (clients still connected simply get no more answers) and frees it; nulls the
// pointer. aErrParam for null.
aErr aServer_Destroy(aServer** server);
// The frontend's TCP port (0 before a start) and the interface served (network order).
aErr aServer_GetPort(const aServer* server, uint16_t* port);
aErr aServer_GetInterface(const aServer* server, uint32_t* interfaceAddress);
// The module's address and model; discovery is answered once the model is non-zero.
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
aErr aServer_SetModel(aServer* server, uint8_t model);
// Answers to requests received so far are no longer sent to their clients (queued requests are
// dropped; the one running still holds the module until it is answered or times out).
aErr aServer_FlushFIFO(aServer* server);
