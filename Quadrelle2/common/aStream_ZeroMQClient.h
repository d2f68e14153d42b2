#pragma once

#include <cstdint>

#include "aError.h"

struct aStream;

// A stream to a network server (aServer_ZeroMQ.h): the bytes written go to the server as ZeroMQ
// frames, one packet wire image per frame; the frames the server sends (answers, batches of
// streamed values) are read back byte by byte. ipAddress is IPv4 in network order.
//
// A server that runs in this same process is reached in-process, without TCP (and without
// ZeroMQ's I/O thread): the same frames, in far less time.
//
// Creation fails when the server refuses the connection or does not accept it within 2 seconds;
// afterwards a broken connection is remade in the background (requests get no answers meanwhile).
//
// Get returns aErrNotReady at once when nothing is there; aStream_WaitReadable waits (and
// aStream_Wake ends the wait). Writing a single byte is aErrUnimplemented: a packet is never
// shorter than two.
//
// aErrParam for a null output, aErrMemory when a socket or the record cannot be made,
// aErrConnection when a connect fails, aErrResource when the stream cannot be made; everything
// made is released on failure.
aErr aStream_CreateClient(uint32_t ipAddress, uint16_t port, aStream** out);

// As aStream_CreateClient, but over TCP even to a server of this process: the path every other
// process takes.
aErr aStream_CreateNetworkClient(uint32_t ipAddress, uint16_t port, aStream** out);
