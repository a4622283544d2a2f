/*
 * Tests an ordered container with key lookup, the error record of a call, and the helpers that
 * pass log records on. The container tests check contents by position and by key together, and the
 * last of them replays one random sequence of operations on the container and on a plain vector.
 * The log tests first use a logger that stores what it receives or throws on request, then send a
 * record through the logging library into a capture sink.
 */
#include <kowf/log.h>
#include <kowf/multi_container.h>
#include <kowf/we_callctx.h>

#include <kocore/kob_assert.h>
#include <kotrace/testing.h>

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using StringMap = multi_container<KobString, KobString>;

// Positions and index agree: every entry is found at its position by its key.
template <typename C>
void expectConsistent(const C& c, const std::vector<std::pair<std::string, std::string>>& expected) {
  // A wrong count ends the check here, because reading past the end below would raise assertions
  // of its own. ASSERT leaves this function only, so a test that must stop as well wraps the call
  // in ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(c.count(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    KobString key;
    EXPECT_EQ(c.getAt(i, &key), expected[i].second.c_str()) << i;
    EXPECT_EQ(key, expected[i].first.c_str()) << i;
    const KobString* found = c.find(KobString(expected[i].first));
    ASSERT_NE(found, nullptr) << expected[i].first;
    // Addresses are compared, not texts: a stale index that led to another entry with an equal
    // value would pass a comparison of texts.
    EXPECT_EQ(found, c.valueAt(i)) << expected[i].first;
  }
}

TEST(MultiContainer, SetOnPresentKeyKeepsPositionAndCount) {
  StringMap m;
  m.set("a", "1");
  m.set("b", "2");
  m.set("c", "3");
  KobString* stored = m.set("b", "20");
  EXPECT_EQ(*stored, "20");
  expectConsistent(m, {{"a", "1"}, {"b", "20"}, {"c", "3"}});
}

TEST(MultiContainer, KeysEqualWithOptionOffAreOneKey) {
  StringMap m;
  m.set("Key", "first");
  m.set("KEY", "second");
  // The first spelling of the key stays while the value is replaced, so setting "KEY" over "Key"
  // leaves one entry named "Key".
  expectConsistent(m, {{"Key", "second"}});
  EXPECT_EQ(*m.find("key"), "second");
  m.erase("kEY");
  EXPECT_EQ(m.count(), 0u);
}

TEST(MultiContainer, EraseRenumbersLaterPositions) {
  StringMap m;
  for (const char* k : {"k0", "k1", "k2", "k3"}) m.set(k, KobString(k) + "v");
  // The result is the count before the erasure: 4 entries were there and 3 remain.
  EXPECT_EQ(m.eraseAt(1), 4u);
  expectConsistent(m, {{"k0", "k0v"}, {"k2", "k2v"}, {"k3", "k3v"}});
  m.erase("k0");
  expectConsistent(m, {{"k2", "k2v"}, {"k3", "k3v"}});
  // A key appended after erasures takes the new last position.
  m.set("k1", "again");
  expectConsistent(m, {{"k2", "k2v"}, {"k3", "k3v"}, {"k1", "again"}});
}

TEST(MultiContainer, EraseOfAbsentKeyOrPastTheEndChangesNothing) {
  StringMap m;
  m.set("a", "1");
  m.set("b", "2");
  m.erase("zz");
  EXPECT_EQ(m.eraseAt(2), 2u);
  // The largest size_t: a bounds check that adds 1 to the position would wrap to 0 and let it
  // through.
  EXPECT_EQ(m.eraseAt(static_cast<size_t>(-1)), 2u);
  expectConsistent(m, {{"a", "1"}, {"b", "2"}});
  m.clear();
  EXPECT_EQ(m.count(), 0u);
  EXPECT_EQ(m.find("a"), nullptr);
}

TEST(MultiContainer, GetAtPastTheEndAssertsAndGivesNull) {
  StringMap strings;
  multi_container<KobString, int*> pointers;
  // The counter may already stand above zero, so only differences from this reading are checked.
  const auto before = kobAssertCount();

  KobString key("untouched");
  EXPECT_TRUE(strings.getAt(0, &key).isEmpty());
  EXPECT_EQ(key, "untouched");
  EXPECT_EQ(pointers.getAt(0), nullptr);
  // One assertion for each of the two getAt calls above. The key passed to the first keeps its
  // text.
  EXPECT_EQ(kobAssertCount() - before, 2);

  // valueAt is the quiet form.
  EXPECT_EQ(strings.valueAt(0), nullptr);
  strings.set("a", "1");
  EXPECT_EQ(strings.valueAt(1), nullptr);
  EXPECT_EQ(strings.valueAt(static_cast<size_t>(-1)), nullptr);
  EXPECT_EQ(kobAssertCount() - before, 2);

  EXPECT_TRUE(strings.getAt(1).isEmpty());
  EXPECT_EQ(kobAssertCount() - before, 3);
}

// Counts its live instances in an int of the test, so a delete made by the container would show as
// a lower count.
struct Tracked {
  explicit Tracked(int* live) : live(live) { ++*live; }
  ~Tracked() { --*live; }
  int* live;
};

TEST(MultiContainer, PointerValuesAreNotOwned) {
  // Declared before the vector, so that it still exists when the destructors of the Tracked
  // objects count it down.
  int live = 0;
  std::vector<std::unique_ptr<Tracked>> owned;
  owned.reserve(4);
  for (int i = 0; i < 4; ++i) owned.push_back(std::make_unique<Tracked>(&live));
  {
    multi_container<KobString, Tracked*> m;
    m.set("a", owned[0].get());
    m.set("b", owned[1].get());
    m.set("c", owned[2].get());
    m.set("d", owned[3].get());
    EXPECT_EQ(m.find("b"), owned[1].get());
    EXPECT_EQ(m.find("x"), nullptr);
    EXPECT_EQ(m.getAt(2), owned[2].get());
    // The same pointer now stands under "a" and "d"; a container that owned its values would
    // delete it twice.
    m.set("a", owned[3].get());  // replaced, not deleted
    EXPECT_EQ(m.eraseAt(0), 4u);
    m.erase("b");
    m.clear();
    m.set("c", owned[2].get());
  }
  // The container was destroyed with "c" still in it, so this covers its destructor as well as
  // replacing, erasing and clearing.
  EXPECT_EQ(live, 4);
}

TEST(MultiContainer, GetOrAddRowAddsOnce) {
  multi_container<KobString, std::vector<KobString>> m;
  m.getOrAddRow("row 1").push_back("first val");
  // The other spelling finds the row made above, so one entry ends up with two values.
  m.getOrAddRow("ROW 1").push_back("second val");
  ASSERT_EQ(m.count(), 1u);
  EXPECT_EQ(m.valueAt(0)->size(), 2u);
  EXPECT_EQ((*m.find("row 1"))[0], "first val");
}

// A mix of operations against a plain list searched linearly, checking after each step;
// over a few keys (the container walks its entries) and over many (it keeps an index), and
// across the change between the two.
TEST(MultiContainer, MatchesASimpleModelOverManyOperations) {
  for (const unsigned keys : {20u, 60u}) {
    StringMap m;
    std::vector<std::pair<std::string, std::string>> model;
    // Compares without case, as the container does, and gives -1 for an absent key.
    auto modelFind = [&](const std::string& k) {
      for (size_t i = 0; i < model.size(); ++i) {
        if (KobString(model[i].first).compare(KobString(k), false) == 0) return static_cast<int>(i);
      }
      return -1;
    };
    // A fixed seed and a generator of its own repeat the same sequence on each run, so a reported
    // step can be reproduced. The upper bits are used because the low bits of such a generator
    // repeat after short periods.
    unsigned seed = 12345;
    auto rnd = [&](unsigned n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    for (int step = 0; step < 1500; ++step) {
      // The letter's case is random but does not tell keys apart: "K7" and "k7" are one entry,
      // which leaves at most 20 or 60 entries.
      const std::string key = std::string(rnd(2) ? "K" : "k") + std::to_string(rnd(keys));
      const std::string value = std::to_string(step);
      // Mostly sets, so that the count climbs past the walked size and falls back.
      switch (rnd(8)) {
        case 0:
        case 1:
        case 2:
        case 3: {
          // On a present key the model changes the value alone, so both sides keep the spelling
          // that was set first.
          m.set(KobString(key), KobString(value));
          const int i = modelFind(key);
          if (i < 0)
            model.emplace_back(key, value);
          else
            model[i].second = value;
          break;
        }
        case 4: {
          m.erase(KobString(key));
          const int i = modelFind(key);
          if (i >= 0) model.erase(model.begin() + i);
          break;
        }
        case 5: {
          // Draws from 0 to size + 1, so two positions lie past the end and an empty model never
          // leads to a remainder by zero.
          const size_t pos = rnd(static_cast<unsigned>(model.size()) + 2);
          m.eraseAt(pos);
          if (pos < model.size()) model.erase(model.begin() + static_cast<std::ptrdiff_t>(pos));
          break;
        }
        case 6: {
          // Every key ending in the digit drawn.
          const char digit = static_cast<char>('0' + rnd(10));
          auto ends = [&](const std::string& k) { return k.back() == digit; };
          m.eraseIf([&](const KobString& k, const KobString&) { return ends(k.str()); });
          std::erase_if(model, [&](const auto& entry) { return ends(entry.first); });
          break;
        }
        default:
          // Reached by one draw in eight and then one in forty, about once in 320 steps, so the
          // container has time to grow between clears.
          if (rnd(40) == 0) {
            m.clear();
            model.clear();
          }
          break;
      }
      ASSERT_NO_FATAL_FAILURE(expectConsistent(m, model)) << "keys " << keys << " step " << step;
    }
  }
}

// ---- WECallCtx ----

bool failingOperation(WECallCtx* ctx) { return ctx->fail("it broke"); }

TEST(WECallCtx, StartsCleanAndKeepsTheLastFailure) {
  WECallCtx ctx;
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_TRUE(ctx.getErrorText().isEmpty());

  // fail() stores the text, raises the flag and gives false, so an operation can return its result
  // directly.
  EXPECT_FALSE(failingOperation(&ctx));
  EXPECT_EQ(ctx.errorFlag, 1);
  EXPECT_EQ(ctx.getErrorText(), "it broke");
  ctx.setError("later");
  EXPECT_EQ(ctx.getErrorText(), "later");

  ctx.clear();
  EXPECT_EQ(ctx.errorFlag, 0);
  EXPECT_TRUE(ctx.getErrorText().isEmpty());
}

// ---- Log calls ----

class FakeLogger final : public Logger {
 public:
  struct Record {
    int level;
    std::string file;
    int line;
    std::string text;
    int messageNumber;
    size_t argCount;
  };

  int getLevel() override { return threshold; }
  void vlog(int level, const char* file, int line, const char* format, va_list args) override {
    if (throws) throw std::runtime_error("logger failed");
    // Longer texts are cut to 255 characters and the terminator.
    char buffer[256];
    vsnprintf(buffer, sizeof buffer, format, args);
    records.push_back({level, file, line, buffer, 0, 0});
  }
  void vlogMessage(int level, const char* file, int line, int messageNumber,
                   std::initializer_list<KobMsgArg> args) override {
    if (throws) throw std::runtime_error("logger failed");
    // Only the number of arguments is kept, because an initializer_list does not own its elements
    // and they end with the call.
    records.push_back({level, file, line, "", messageNumber, args.size()});
  }

  int threshold = 3;
  bool throws = false;
  std::vector<Record> records;
};

TEST(LogCalls, PassRecordsAtOrAboveTheThreshold) {
  FakeLogger logger;
  EXPECT_FALSE(logEnabled(&logger, 2));
  EXPECT_TRUE(logEnabled(&logger, 3));
  EXPECT_FALSE(logEnabled(nullptr, 5));

  logPrintf(&logger, 2, "impl_shared_test", 10, "skipped %d", 1);
  logPrintf(&logger, 3, "impl_shared_test", 11, "%s=%d", "answer", 42);
  logCatalogMessage(&logger, 1, "impl_shared_test", 12, 1585, {KobMsgArg("cursor")});
  logCatalogMessage(&logger, 5, "impl_shared_test", 13, 1585, {KobMsgArg("cursor"), KobMsgArg(7)});
  logPrintf(nullptr, 5, "impl_shared_test", 14, "nowhere");

  // Levels 2 and 1 lie below the threshold of 3 and the null logger takes nothing, which leaves
  // the calls marked 11 and 13.
  ASSERT_EQ(logger.records.size(), 2u);
  EXPECT_EQ(logger.records[0].level, 3);
  EXPECT_EQ(logger.records[0].file, "impl_shared_test");
  EXPECT_EQ(logger.records[0].line, 11);
  EXPECT_EQ(logger.records[0].text, "answer=42");
  EXPECT_EQ(logger.records[1].messageNumber, 1585);
  EXPECT_EQ(logger.records[1].argCount, 2u);

  // A logger that throws does not fail its caller.
  logger.throws = true;
  // An exception that got out of either call would fail the test, so returning is the whole check.
  logPrintf(&logger, 5, "impl_shared_test", 15, "lost");
  logCatalogMessage(&logger, 5, "impl_shared_test", 16, 1585, {});
}

TEST(LogCalls, ReachTheLoggingLibrary) {
  // The sink must exist before the record is logged in order to receive it.
  kotrace::CaptureSink sink;
  Logger* logger = kologGetLogger("KO.WorkFlow.Test");
  ASSERT_NE(logger, nullptr);
  logPrintf(logger, 5, "impl_shared_test", 20, "[ROOT]node %s failed", "N1");
  ASSERT_TRUE(sink.contains("[ROOT]node N1 failed"));
  const std::vector<kotrace::CapturedRecord> records = sink.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].category, "KO.WorkFlow.Test");
  EXPECT_EQ(records[0].level, 5);
  EXPECT_EQ(records[0].file, "impl_shared_test");
  EXPECT_EQ(records[0].line, 20);
}

}  // namespace
