/*
 * Wraps one IPv4 UDP socket as either a multicast sender or a receiver; the role is chosen at
 * creation and checked on every send and receive. Create builds the socket step by step and skips
 * all remaining steps after the first failure, freeing what it built while keeping errno for the
 * caller. A sender keeps the group as its destination. A receiver binds the group's port on every
 * local address and joins the group on the given interface. Both sides enable loopback delivery
 * and set a time-to-live of one hop and a one-second receive time-out.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr uint32_t kLoopback = 0x0100007F; // 127.0.0.1, network order
constexpr int kReceiveTimeoutS = 1;
constexpr int kMulticastTTL = 1;
constexpr int kNullSocket = -2;
constexpr int kWrongRole = -3;

sockaddr_in sAddress(uint32_t address, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = address;
    a.sin_port = htons(port);
    return a;
}

} // namespace

struct aMulticastSocket {
    sockaddr_in group;
    sockaddr_in local;
    sockaddr_in interface;
    int fd = -1;
    bool sender = false;
};

aMulticastSocket* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port, bool sender) {
    if (interfaceAddress == 0) interfaceAddress = kLoopback;
    aMulticastSocket* s = new (std::nothrow) aMulticastSocket;
    if (!s) return nullptr;
    s->sender = sender;
    s->group = sAddress(groupAddress, port);
    // A sender is never bound, so its local address is only recorded. A receiver binds INADDR_ANY
    // at the group's port.
    s->local = sender ? sAddress(interfaceAddress, 0) : sAddress(htonl(INADDR_ANY), port);
    s->interface = sAddress(interfaceAddress, 0);

    // Each later step runs only while ok still holds, so the first failure skips everything after
    // it.
    bool ok = (s->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP)) >= 0;
    // Address reuse stays off: a receiver must fail to bind a port that a server holds.
    int off = 0;
    ok = ok && setsockopt(s->fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) == 0;
    if (ok && !sender)
        ok = bind(s->fd, reinterpret_cast<const sockaddr*>(&s->local), sizeof s->local) == 0;
    ip_mreq membership{};
    membership.imr_multiaddr.s_addr = groupAddress;
    membership.imr_interface.s_addr = interfaceAddress;
    ok = ok && setsockopt(s->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) == 0;
    in_addr outgoing{};
    outgoing.s_addr = interfaceAddress;
    ok = ok && setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) == 0;
    int ttl = kMulticastTTL;
    ok = ok && setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
    timeval timeout{kReceiveTimeoutS, 0};
    ok = ok && setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
    int loop = 1;
    ok = ok && setsockopt(s->fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
    if (!ok) {
        // Callers tell a port held by someone else (EADDRINUSE) from other failures.
        int error = errno;
        aMulticast_Destroy(&s);
        errno = error;
    }
    // After a failure Destroy has already nulled s, so the caller gets null.
    return s;
}

int64_t aMulticast_Send(aMulticastSocket* s, const void* data, uint32_t length) {
    if (!s) return kNullSocket;
    if (!s->sender) return kWrongRole;
    return sendto(s->fd, data, length, 0, reinterpret_cast<const sockaddr*>(&s->group), sizeof s->group);
}

int64_t aMulticast_Receive(aMulticastSocket* s, void* buffer, int32_t size) {
    if (!s) return kNullSocket;
    if (s->sender) return kWrongRole;
    if (!buffer || size < 0) return -1;
    // The real length of an oversized datagram, not the truncated one: callers accept records by their exact size.
    ssize_t n = recv(s->fd, buffer, size_t(size), MSG_TRUNC);
    // Every negative system result, including the time-out set at creation, becomes -1.
    return n < 0 ? -1 : n;
}

int aMulticast_GetDescriptor(const aMulticastSocket* s) {
    return s ? s->fd : -1;
}

int aMulticast_Destroy(aMulticastSocket** s) {
    if (!s || !*s) return kNullSocket;
    if ((*s)->fd >= 0) close((*s)->fd);
    delete *s;
    *s = nullptr;
    return 0;
}
