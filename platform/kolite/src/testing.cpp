#include <atomic>

#include <kolite/testing.h>

#include "kolite_internal.h"

namespace kolite {
namespace {
std::atomic<int> g_fault{-1};
std::atomic<bool> g_countStatements{false};
std::atomic<int64_t> g_statements{0};

int countStatement(unsigned, void*, void*, void*) {
  g_statements.fetch_add(1, std::memory_order_relaxed);
  return 0;
}
}  // namespace

void testing::failNextAfter(int rows) { g_fault.store(rows < 0 ? -1 : rows); }

void testing::countStatements(bool on) { g_countStatements.store(on); }

int64_t testing::statementsCounted() { return g_statements.load(); }

void detail::watchConnection(sqlite3* db) {
  if (g_countStatements.load(std::memory_order_relaxed))
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &countStatement, nullptr);
}

int detail::takeInjectedFault() {
  // Cheap load first: result sets are made far more often than the hook is armed.
  if (g_fault.load(std::memory_order_relaxed) < 0) return -1;
  return g_fault.exchange(-1);
}

}  // namespace kolite
