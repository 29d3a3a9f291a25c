/*
 * Keeps one process-wide flag, durable until set otherwise, that threads can read and set without
 * a lock.
 */
#include "platform/durability.h"

#include <atomic>

namespace veltroy {

namespace {
std::atomic<bool> g_bDurable{true};
}

void SetDurableWrites(bool bDurable) { g_bDurable.store(bDurable, std::memory_order_relaxed); }

bool DurableWrites() { return g_bDurable.load(std::memory_order_relaxed); }

}  // namespace veltroy
