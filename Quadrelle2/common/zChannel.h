#pragma once

// In-process ZeroMQ channels between the tasks of the network server and of its client
// stream. They never leave the process, so no other program can reach them.
#include <czmq.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

// Channel socket buffers: a burst of answers or batches must not be dropped by ZeroMQ.
constexpr int kZChannelHWM = 10000;

// A socket of the given type that never lingers on close and buffers kZChannelHWM messages.
inline zsock_t* zChannel_NewSocket(int type) {
    zsock_t* s = zsock_new(type);
    if (s) {
        zsock_set_linger(s, 0);
        zsock_set_sndhwm(s, kZChannelHWM);
        zsock_set_rcvhwm(s, kZChannelHWM);
    }
    return s;
}

// An endpoint name no other channel of this process uses: inproc://PREFIX-NAME-PID-N.
inline void zChannel_Endpoint(char* out, size_t size, const char* prefix, const char* name) {
    static std::atomic<uint32_t> counter{0};
    snprintf(out, size, "inproc://%s-%s-%u-%u", prefix, name, unsigned(getpid()), unsigned(counter.fetch_add(1)));
}

// Binds one end of a fresh channel and connects the other to it.
inline bool zChannel_Open(const char* prefix, const char* name, zsock_t* bound, zsock_t* connected) {
    char endpoint[96];
    zChannel_Endpoint(endpoint, sizeof endpoint, prefix, name);
    return bound && connected && zsock_bind(bound, "%s", endpoint) == 0 &&
           zsock_connect(connected, "%s", endpoint) == 0;
}
