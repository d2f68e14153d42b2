#pragma once

// The network servers of this process, by the address and port they listen on.
//
// A client in the same process as its server reaches it through an in-process ZeroMQ connection
// instead of TCP. Every TCP frame passes ZeroMQ's I/O thread on its way out and again on its way
// in, and each pass wakes that thread; an in-process frame goes from one socket to the other
// directly. The program that shares its module talks to it this way (aLink_CreateServer hands
// it such a client), and so does any other client link it makes to its own server.
//
// ZeroMQ reports no departure of an in-process peer, so such a client says itself that it left,
// and the server forgets its subscription, queued requests and unfinished transfer at once, as
// it does for a TCP client whose connection closed.
#include <czmq.h>

#include <cstdint>
#include <string>

// Called on the departing client's thread when a client of this process leaves the server;
// identity is the client's routing identity. The registry's lock is held: it must be quick and
// must not call the registry.
typedef void (*aServerLocalLeftProc)(void* ref, const std::string& identity);

// Lists a server listening on address:port (IPv4, network order) whose frontend is also bound
// to endpoint. Returns false if another server of this process is listed there.
bool aServerLocal_Add(uint32_t address, uint16_t port, const char* endpoint, aServerLocalLeftProc left,
                      void* ref);
// Takes the server off the list; once this returns its left procedure is not running and is
// never called again.
void aServerLocal_Remove(uint32_t address, uint16_t port);
// If a server of this process listens on address:port, gives socket (not yet connected) a
// routing identity of its own, connects it to the server in-process and returns true with that
// identity and the server's endpoint, which names that server among all that ever listened
// there.
bool aServerLocal_Connect(uint32_t address, uint16_t port, zsock_t* socket, std::string* identity,
                          std::string* endpoint);
// Whether the server of that endpoint still listens on address:port. An in-process connection
// does not outlive its server, and a new server there is not the same one.
bool aServerLocal_IsListed(uint32_t address, uint16_t port, const std::string& endpoint);
// The client with this identity left the server of that endpoint, if it is still there.
void aServerLocal_Left(uint32_t address, uint16_t port, const std::string& endpoint, const std::string& identity);
