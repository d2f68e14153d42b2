/*
 * Keeps a process-wide map from a listening address and port to a server's in-process endpoint and
 * its departure callback, all behind one mutex. Connect looks a server up, gives the caller's
 * socket a fresh routing identity and connects it. IsListed and Left also compare the stored
 * endpoint, so a server that replaced an earlier one at the same address and port is not confused
 * with it.
 */
#include "aServerLocal.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <utility>

namespace {

struct Listed {
    std::string endpoint;
    aServerLocalLeftProc left;
    void* ref;
};

using Key = std::pair<uint32_t, uint16_t>;

std::mutex& sLock() {
    static std::mutex lock;
    return lock;
}

std::map<Key, Listed>& sServers() {
    static std::map<Key, Listed> servers;
    return servers;
}

// A routing identity nobody else picks: a TCP client may choose its own identity, and one
// that took a local client's would be refused in its place.
std::string sNewIdentity() {
    static std::atomic<uint64_t> counter{0};
    static const uint64_t salt = [] {
        std::random_device random;
        // The salt is drawn once per process, and the counter makes each identity within the
        // process distinct.
        return (uint64_t(random()) << 32) ^ random();
    }();
    char text[48];
    snprintf(text, sizeof text, "local-%016llx-%llu", static_cast<unsigned long long>(salt),
             static_cast<unsigned long long>(counter.fetch_add(1)));
    return text;
}

} // namespace

bool aServerLocal_Add(uint32_t address, uint16_t port, const char* endpoint, aServerLocalLeftProc left,
                      void* ref) {
    std::lock_guard<std::mutex> guard(sLock());
    // emplace leaves an existing entry untouched and reports false, so a second server at the same
    // address and port is refused.
    return sServers().emplace(Key{address, port}, Listed{endpoint, left, ref}).second;
}

void aServerLocal_Remove(uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> guard(sLock());
    sServers().erase(Key{address, port});
}

bool aServerLocal_Connect(uint32_t address, uint16_t port, zsock_t* socket, std::string* identity,
                          std::string* endpoint) {
    std::lock_guard<std::mutex> guard(sLock());
    auto found = sServers().find(Key{address, port});
    if (found == sServers().end()) return false;
    std::string chosen = sNewIdentity();
    zsock_set_identity(socket, chosen.c_str());
    if (zsock_connect(socket, "%s", found->second.endpoint.c_str()) != 0) return false;
    *identity = chosen;
    *endpoint = found->second.endpoint;
    return true;
}

bool aServerLocal_IsListed(uint32_t address, uint16_t port, const std::string& endpoint) {
    std::lock_guard<std::mutex> guard(sLock());
    auto found = sServers().find(Key{address, port});
    return found != sServers().end() && found->second.endpoint == endpoint;
}

void aServerLocal_Left(uint32_t address, uint16_t port, const std::string& endpoint, const std::string& identity) {
    std::lock_guard<std::mutex> guard(sLock());
    auto found = sServers().find(Key{address, port});
    // The callback runs under the registry lock, so Remove, which takes the same lock, cannot
    // return while a call is in progress.
    if (found != sServers().end() && found->second.endpoint == endpoint)
        found->second.left(found->second.ref, identity);
}
