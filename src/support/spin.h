// A spin lock over a plain int32_t (0 free, 1 held), for the short sections
// that threads sharing a document's caches hold: a record stays valid when
// zeroed, and the lock costs no allocation.
#ifndef VELLIX_SUPPORT_SPIN_H
#define VELLIX_SUPPORT_SPIN_H

#include <atomic>
#include <cstdint>
#include <thread>

namespace vellix {

// Takes the spin lock at l, yielding while another thread holds it.
inline void spin_take(int32_t* l)
{
    std::atomic_ref<int32_t> lock(*l);
    int32_t want = 0;
    while (!lock.compare_exchange_weak(want, 1, std::memory_order_acquire)) {
        want = 0;
        std::this_thread::yield();
    }
}

// Gives back the spin lock at l.
inline void spin_give(int32_t* l)
{
    std::atomic_ref<int32_t>(*l).store(0, std::memory_order_release);
}

}  // namespace vellix

#endif
