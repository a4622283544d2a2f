// The process pool and its replacement by tests.
#include <gtest/gtest.h>

#include <kocore.h>
#include <kocore/testing.h>
#include <koworkers.h>
#include <koworkers/testing.h>

namespace {

// Each get takes a reference that needs its own release, so the third get is paired with the last
// release.
TEST(KoworkersPool, ProcessWideAndCountsChildren) {
  KOPool* first = koppGetProcessPool();
  KOPool* second = koppGetProcessPool();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->query(), 0);
  koppChildStarted();
  koppChildStarted();
  koppChildEnded();
  EXPECT_EQ(first->query(), 1);
  koppChildEnded();
  EXPECT_EQ(first->query(), 0);
  // Releasing every reference leaves the pool usable: others may still hold it.
  first->release();
  second->release();
  EXPECT_EQ(koppGetProcessPool(), first);
  first->release();
}

// Asserts are compared with a starting count, so earlier ones do not matter. An end without a
// start leaves the count at 0, not -1; the second release has no matching get and adds the second
// assert.
TEST(KoworkersPool, UnbalancedCallsAreCaughtNotWrapped) {
  int before = kobAssertCount();
  koppChildEnded();
  EXPECT_EQ(kobAssertCount(), before + 1);
  KOPool* pool = koppGetProcessPool();
  EXPECT_EQ(pool->query(), 0);
  pool->release();
  pool->release();
  EXPECT_EQ(kobAssertCount(), before + 2);
}

class FixedPool final : public KOPool {
 public:
  int query() override { return 7; }
  void release() override { ++released; }
  int released = 0;
};

// The setter returns the replacement it displaces, null if there was none. The pool lives on the
// stack, so it must be taken out before the test returns.
TEST(KoworkersPool, Replaceable) {
  FixedPool fixed;
  EXPECT_EQ(koppSetProcessPool(&fixed), nullptr);
  KOPool* pool = koppGetProcessPool();
  EXPECT_EQ(pool, &fixed);
  EXPECT_EQ(pool->query(), 7);
  pool->release();
  EXPECT_EQ(fixed.released, 1);
  EXPECT_EQ(koppSetProcessPool(nullptr), &fixed);
  pool = koppGetProcessPool();
  EXPECT_NE(pool, &fixed);
  pool->release();
}

}  // namespace
