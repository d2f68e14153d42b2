#pragma once

// The private record behind Link, shared by the units that implement Link's members.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Link.h"
#include "aLogger.h"

namespace Vantorix {
namespace Quadrelle {

struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;
    Link::streamCallback callback;
    void* ref = nullptr;
    uint32_t value = 0;
};

struct StreamWorker; // the thread that runs stream callbacks (LinkStreams.cpp)

struct Link::impl {
    Link* owner = nullptr;
    uint32_t linkId = 0;
    aEtherConfig config;
    std::string name;
    linkSpec* spec = nullptr;

    aLogger* logger = nullptr;

    // Stream cache and registrations; the filter reads them on the engine's reader thread.
    std::mutex streamLock;
    std::map<uint64_t, StreamEntry> streams; // guarded by streamLock
    std::shared_ptr<StreamWorker> worker;    // guarded by streamLock
    // Serialises registrations and the filter's installation; never taken by the filter.
    std::mutex registrationLock;
    uint32_t filterLinkId = 0; // link the filter is installed on, 0 for none; guarded by registrationLock
};

} // namespace Quadrelle
} // namespace Vantorix
