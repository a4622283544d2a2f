#include <atomic>

#include <kolite/testing.h>

#include "kolite_internal.h"

namespace kolite {
namespace {
std::atomic<int> g_fault{-1};
}

void testing::failNextAfter(int rows) { g_fault.store(rows < 0 ? -1 : rows); }

int detail::takeInjectedFault() {
  // Cheap load first: result sets are made far more often than the hook is armed.
  if (g_fault.load(std::memory_order_relaxed) < 0) return -1;
  return g_fault.exchange(-1);
}

}  // namespace kolite
