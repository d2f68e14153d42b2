#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Vantorix {
namespace Quadrelle {

// Ring for exactly one producer thread and one consumer thread. Holds at most
// capacity - 1 elements; capacity must fit in 16 bits.
template <typename T> class LocklessQueue_SPSC {
  public:
    explicit LocklessQueue_SPSC(uint16_t capacity) : m_slots(capacity < 2 ? 2 : capacity) {}
    LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
    LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

    // Producer side; false when full (the item is left with the caller).
    bool push(T& item) {
        const uint16_t w = m_write.load(std::memory_order_relaxed);
        const uint16_t next = advance(w);
        if (next == m_read.load(std::memory_order_acquire)) return false;
        m_slots[w] = std::move(item);
        m_write.store(next, std::memory_order_release);
        return true;
    }

    // Consumer side; false when empty.
    bool pop(T& item) {
        const uint16_t r = m_read.load(std::memory_order_relaxed);
        if (r == m_write.load(std::memory_order_acquire)) return false;
        item = std::move(m_slots[r]);
        m_read.store(advance(r), std::memory_order_release);
        return true;
    }

    bool empty() const {
        return m_read.load(std::memory_order_acquire) == m_write.load(std::memory_order_acquire);
    }
    size_t capacity() const { return m_slots.size(); }

  private:
    uint16_t advance(uint16_t i) const { return uint16_t((i + 1u) % m_slots.size()); }

    std::vector<T> m_slots;
    std::atomic<uint16_t> m_write{0};
    std::atomic<uint16_t> m_read{0};
};

} // namespace Quadrelle
} // namespace Vantorix
