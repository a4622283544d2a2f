// The event store on its own, bound to a real execution: numbering and renumbering,
// aligned blocks, eviction and the spill file, lookups with filters, reset, failures of
// the spill file, the encoding of event data, and posting from many threads.
#include "event_dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <kocore/testing.h>
#include <kolite/testing.h>
#include <kotrace/testing.h>

#include "exec_fixture.h"
#include "impl_we_event.h"
#include "scoped_env.h"

namespace {

// Each test makes its own store on the execution the base fixture provides, then goes through the
// helpers: init sets options and starts the store, make builds an event, postNumbered posts one,
// and next reads one back as text so that a whole lookup compares as a single string.
class EventStoreTest : public ExecGraphTest {
 protected:
  void TearDown() override {
    // The options live in a shared config object rather than in the store, so a buffer size or log
    // level set by one test would still hold in the next one without this clear.
    kobGetConfigOptions("")->clear();
    ExecGraphTest::TearDown();
  }

  // A store initialised with the given buffer options (null: not set).
  void init(EventDispatch& store, const char* size, const char* count) {
    // The options must be in place before store.init, after which the sizes are in force. A null
    // leaves an option unset, which is how a test gets the defaults.
    if (size) kobGetConfigOptions("")->set("ORX/EVENT_BUFFER_SIZE", KobString(size));
    if (count) kobGetConfigOptions("")->set("ORX/EVENT_BUFFER_COUNT", KobString(count));
    ASSERT_TRUE(store.init(exec));
  }
  WEEventImpl* make(const char* name, const char* source = "SRC", const char* type = "TYPE", int64_t id = -1) {
    // The 3 is the instance number that the spill test reads back as ninst. An id of -1 marks the
    // event as unnumbered, so post picks the id; any other value is a request that post may keep
    // or replace.
    auto* event =
        static_cast<WEEventImpl*>(exec->createEventImpl(KobString(name), KobString(source), 3, KobString(type)));
    event->evid = id;
    return event;
  }
  // Posts an event named "E<i>" with the data pair ("I", i); its id.
  int64_t postNumbered(EventDispatch& store, int i, const char* name = nullptr) {
    // The string made by to_string lives until this full expression ends, so the pointer from
    // c_str stays valid throughout the call to make.
    WEEventImpl* event = make(name ? name : ("E" + std::to_string(i)).c_str());
    event->setData(KobString("I"), KobString(std::to_string(i)));
    return store.post(event);
  }
  // The next match from cursor, as "name@id" or "<none>".
  static std::string next(EventDispatch& store, int64_t& cursor, const KobString& name = KobString(),
                          const KobString& source = KobString(), const KobString& type = KobString()) {
    // nextEvent hands out a pointer into the store and leaves the locking to its caller. The lock
    // is held until the result string is built, so that no other thread can evict the event while
    // its name and id are read.
    KoLockGuard lock(store.lock);
    WEEventImpl* event = store.nextEvent(cursor, name, source, type);
    return event ? event->name.str() + "@" + std::to_string(event->evid) : "<none>";
  }
};

// ---- Encoding

TEST(EventDataEncoding, RoundTripsAndKnownBytes) {
  EventData two;
  two.set(KobString("a"), KobString("1"));
  two.set(KobString("b"), KobString("2"));
  KobString text("");
  encodeKeyValues(two, text);
  // The literals are split after each separator because a hex escape takes in all the hex digits
  // that follow it: "\x07" directly followed by 1 or b would be read as one longer escape. Two
  // pairs give four fields with three separators between them and none at the end.
  EXPECT_EQ(text.str(), std::string("a\x07"
                                    "1\x07"
                                    "b\x07"
                                    "2"));

  EventData none;
  KobString untouched("");
  encodeKeyValues(none, untouched);
  EXPECT_TRUE(untouched.isEmpty());
  decodeKeyValues(KobString(""), none);
  decodeKeyValues(KobString(), none);
  EXPECT_EQ(none.count(), 0u);

  // Empty keys and values, tabs and newlines survive; a repeated key keeps its first place.
  const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
      {{"a", "1"}, {"b", "2"}},
      {{"k", ""}},
      {{"", "v"}, {"x", ""}},
      {{"tab\there", "line\nbreak"}, {"z", "last"}},
  };
  // With separators only between fields, the pair k with an empty value is written as k and one
  // separator, so decoding must still produce the empty last field. The third case does the same
  // for an empty first key.
  for (const auto& pairs : cases) {
    EventData data;
    for (const auto& [k, v] : pairs) data.set(KobString(k), KobString(v));
    KobString encoded("");
    encodeKeyValues(data, encoded);
    EventData back;
    decodeKeyValues(encoded, back);
    // This has to be an ASSERT, since the loop below dereferences valueAt for each expected index.
    ASSERT_EQ(back.count(), pairs.size()) << encoded.str();
    for (size_t i = 0; i < pairs.size(); ++i) {
      KobString key;
      const KobString* value = back.valueAt(i, &key);
      EXPECT_EQ(key.str(), pairs[i].first);
      EXPECT_EQ(value->str(), pairs[i].second);
    }
  }
  // The second a replaces the value 1 with 3 but adds no pair, so the count stays 2 and a is still
  // at index 0.
  EventData repeated;
  decodeKeyValues(KobString("a\x07"
                            "1\x07"
                            "b\x07"
                            "2\x07"
                            "a\x07"
                            "3"),
                  repeated);
  ASSERT_EQ(repeated.count(), 2u);
  KobString first;
  EXPECT_EQ(repeated.valueAt(0, &first)->str(), "3");
  EXPECT_EQ(first.str(), "a");
}

// The separator is refused in a key as well as in a value, because either would shift all later
// fields when the encoded text is split. A refused pair is logged and not stored, so of five calls
// two pairs remain: good, overwritten once, and other.
TEST_F(EventStoreTest, SetDataRefusesTheSeparatorAndTheCursorListsPairsInOrder) {
  WEEventImpl* event = make("E");
  kotrace::CaptureSink sink;
  event->setData(KobString("good"), KobString("1"));
  event->setData(KobString("bad\x07key"), KobString("x"));
  event->setData(KobString("key"), KobString("bad\x07value"));
  event->setData(KobString("good"), KobString("2"));  // keeps its place
  event->setData(KobString("other"), KobString("3"));
  EXPECT_EQ(sink.count("cannot hold the byte 0x07"), 2u);
  ASSERT_EQ(event->data.count(), 2u);

  WECursor* rows = event->createDataCursor();
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->getColumnCount(), 2);
  EXPECT_EQ(rows->getColumnName(0).str(), "KEY");
  EXPECT_EQ(rows->getColumnName(1).str(), "VALUE");
  std::vector<std::string> seen;
  while (rows->next() == 1) seen.push_back(rows->getValue(0).str() + "=" + rows->getValue(1).str());
  rows->release();
  EXPECT_EQ(seen, (std::vector<std::string>{"good=2", "other=3"}));
  EXPECT_EQ(event->getName().str(), "E");
  EXPECT_EQ(event->getSource().str(), "SRC");
  EXPECT_EQ(event->getSourceType().str(), "TYPE");
  EXPECT_EQ(event->getJobRunId().str(), exec->logPrefix().str());
  // This event was never posted, so it is still the test's own to delete; the posted events of the
  // other tests are left to the store.
  delete event;
}

// ---- Numbering

TEST_F(EventStoreTest, NumbersFromZeroOrFromAFirstGivenIdAndRenumbersOthers) {
  {
    EventDispatch store;
    init(store, nullptr, nullptr);
    EXPECT_EQ(store.getBufferSize(), 10000);
    EXPECT_EQ(store.getBufferCount(), 10);
    EXPECT_EQ(store.getLastId(), -1);
    for (int64_t expected : {0, 1, 2}) EXPECT_EQ(store.post(make("E")), expected);
  }
  {
    EventDispatch store;
    init(store, nullptr, nullptr);
    // An empty store accepts the first id it is given, here 7, and counts on from there. After
    // that a given id is kept only if it equals the next one due.
    EXPECT_EQ(store.post(make("E", "S", "T", 7)), 7);
    EXPECT_EQ(store.post(make("E")), 8);
    EXPECT_EQ(store.post(make("E", "S", "T", 9)), 9);  // the next valid id is kept

    kobGetConfigOptions("")->set("KOLOG/LEVEL", KobString("1"));
    kotrace::CaptureSink sink;
    // The next id due is 10, so a second 9 would be a duplicate and becomes 10. The later
    // 5000000000 would leave a gap and becomes 11; being wider than 32 bits, it also shows that
    // the message prints the id in full.
    EXPECT_EQ(store.post(make("E", "S", "T", 9)), 10);
    EXPECT_TRUE(sink.contains("Event Id(9) smaller then next valid id(10), Id renumberd(10)"));
    EXPECT_EQ(store.post(make("E", "S", "T", 5000000000LL)), 11);
    EXPECT_TRUE(sink.contains("Ordered sequence required, Event Id(5000000000) > next valid id, Id renumberd(11)"));
    // The sink may hold records from other loggers too, so the level is checked only for those of
    // the store's own category.
    for (const auto& record : sink.records()) {
      if (record.category == EventDispatch::kLoggerName) {
        EXPECT_EQ(record.level, 2);
      }
    }
    // Five events were posted, with ids 7 to 11: the count follows the posts and not the highest
    // id.
    EXPECT_EQ(store.getPostedCount(), 5);
  }
  {
    // A first id so large that numbering would overflow is renumbered.
    EventDispatch store;
    init(store, nullptr, nullptr);
    EXPECT_EQ(store.post(make("E", "S", "T", INT64_MAX)), 0);
  }
}

// Each bad text is used for both options at once, and init must still succeed, with every option
// falling back on its own.
TEST_F(EventStoreTest, BadBufferOptionsFallBackToTheDefaults) {
  for (const char* bad : {"x", "0", "-3", ""}) {
    EventDispatch store;
    init(store, bad, bad);
    EXPECT_EQ(store.getBufferSize(), 10000) << bad;
    EXPECT_EQ(store.getBufferCount(), 10) << bad;
  }
}

// ---- Blocks and the spill file

TEST_F(EventStoreTest, AnEvictedBlockIsSpilledAndReadBack) {
  EventDispatch store;
  init(store, "2", "1");
  // With two ids to a block and one full block held, 0 and 1 fill the first block and 2 and 3 the
  // current one. Post 4 needs a new current block, so [2,3] joins the full blocks and pushes [0,1]
  // out to the spill file.
  for (int i = 0; i < 4; ++i) postNumbered(store, i);
  EXPECT_FALSE(store.spillOpen());  // the block of 0 and 1 is still the one held
  postNumbered(store, 4);
  EXPECT_TRUE(store.spillOpen());
  EXPECT_EQ(store.fullBlockCount(), 1u);

  int64_t cursor = 0;
  {
    KoLockGuard lock(store.lock);
    WEEventImpl* event = store.nextEvent(cursor, KobString(), KobString(), KobString());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->evid, 0);
    EXPECT_EQ(event->name.str(), "E0");
    EXPECT_EQ(event->nid.str(), "SRC");
    EXPECT_EQ(event->ninst, 3);
    EXPECT_EQ(event->ntype.str(), "TYPE");
    EXPECT_EQ(event->jlid.str(), exec->logPrefix().str());
    EXPECT_EQ(event->exec, nullptr);  // a new object made from the spill file
    ASSERT_EQ(event->data.count(), 1u);
    EXPECT_EQ(event->data.find(KobString("I"))->str(), "0");
  }
  // The cursor is left one past the match, so passing it in again continues with the next event.
  EXPECT_EQ(cursor, 1);
  // Every event comes back in order, whichever blocks are in memory.
  std::vector<std::string> all;
  for (std::string got; (got = next(store, cursor)) != "<none>";) all.push_back(got);
  EXPECT_EQ(all, (std::vector<std::string>{"E1@1", "E2@2", "E3@3", "E4@4"}));
  EXPECT_EQ(cursor, 5);
  EXPECT_EQ(store.fullBlockCount(), 1u);  // never more than the count allowed
  EXPECT_TRUE(store.getErrorText().isEmpty()) << store.getErrorText().str();
}

// Blocks start at multiples of the size, not at the first id. With size 4, id 7 falls in the last
// slot of [4..7], so that block is full after one event and 8 opens the next.
TEST_F(EventStoreTest, BlocksAreAlignedWhateverTheFirstId) {
  EventDispatch store;
  init(store, "4", "1");
  WEEventImpl* first = make("E", "S", "T", 7);
  store.post(first);  // the block of [4..7]
  for (int i = 8; i < 17; ++i) postNumbered(store, i);
  // A cursor before the first id is no error: ids 0 to 6 were never posted and are passed over
  // until 7.
  int64_t cursor = 0;
  EXPECT_EQ(next(store, cursor), "E@7");  // from the spill file
  EXPECT_EQ(next(store, cursor), "E8@8");
  // Position 13 lies inside the block [12..15], so a lookup can start in mid-block and need not
  // begin at a block's first id.
  cursor = 13;
  EXPECT_EQ(next(store, cursor), "E13@13");
  cursor = 16;
  EXPECT_EQ(next(store, cursor), "E16@16");
  EXPECT_EQ(next(store, cursor), "<none>");
  EXPECT_EQ(cursor, 17);
}

TEST_F(EventStoreTest, FiltersMatchIgnoringCaseAndNoneMeansNoneInTheWholeStore) {
  EventDispatch store;
  init(store, "3", "2");
  const char* names[] = {"PING", "PONG", "PING", "X", "X", "X", "X", "X", "PONG", "X"};
  for (int i = 0; i < 10; ++i) {
    WEEventImpl* event = make(names[i], i == 8 ? "NODE8" : "SRC", "TYPE");
    store.post(event);
  }
  int64_t cursor = 0;
  EXPECT_EQ(next(store, cursor, KobString("ping")), "PING@0");
  EXPECT_EQ(next(store, cursor, KobString("PING")), "PING@2");
  EXPECT_EQ(cursor, 3);
  // Nothing more of that name: the whole store is scanned, over block ends and spilled blocks.
  EXPECT_EQ(next(store, cursor, KobString("PING")), "<none>");
  // A failed search still moves the cursor to one past the last id, 9 + 1, so a repeated call
  // looks only at events posted since.
  EXPECT_EQ(cursor, 10);
  cursor = 0;
  // All given filters must match the same event. The PONG with id 1 has the source SRC and is
  // passed over; id 8 has the right name, source and type, whatever the case.
  EXPECT_EQ(next(store, cursor, KobString("PONG"), KobString("node8"), KobString("type")), "PONG@8");
  cursor = 0;
  EXPECT_EQ(next(store, cursor, KobString(), KobString(), KobString("OTHER")), "<none>");
  EXPECT_EQ(cursor, 10);
  // Beyond the last id and negative cursors give none; the second is an assertion.
  cursor = 11;
  EXPECT_EQ(next(store, cursor), "<none>");
  // The watch is made after the lookup at 11, so the single assertion it counts comes from the
  // negative cursor.
  KobAssertWatch watch;
  cursor = -1;
  EXPECT_EQ(next(store, cursor), "<none>");
  EXPECT_EQ(watch.raised(), 1);
  EXPECT_EQ(watch.line(), EventDispatch::kLineOutOfRange);
}

// A sink is known to the store by an address alone, so two local ints serve as sinks. Plain
// oldest-first eviction would drop [0,1] at post 6; since sink A reads that block next, [2,3] goes
// instead.
TEST_F(EventStoreTest, VictimsSpareTheBlocksWaitingSinksReadNext) {
  EventDispatch store;
  init(store, "2", "2");
  int sinkA = 0, sinkB = 0;
  store.setSinkCursor(&sinkA, 0);
  for (int i = 0; i < 8; ++i) postNumbered(store, i);
  // Held: [0,1] (sink A's) and [4,5]; [2,3] went to the spill file.
  EXPECT_TRUE(store.spillOpen());
  {
    // Reading [2,3] back must evict [4,5], not the block sink A still needs.
    store.setSinkCursor(&sinkB, 2);
    int64_t cursor = 2;
    EXPECT_EQ(next(store, cursor), "E2@2");
  }
  // With reads made to fail, E0 can come back only if [0,1] is still in memory, which proves that
  // [4,5] was the block evicted.
  kolite::testing::failNextAfter(0);  // any further read of the spill file would fail
  int64_t cursor = 0;
  EXPECT_EQ(next(store, cursor), "E0@0");
  kolite::testing::failNextAfter(-1);
  EXPECT_TRUE(store.getErrorText().isEmpty()) << store.getErrorText().str();

  // When every held block is some sink's next, the oldest goes and posting goes on.
  store.setSinkCursor(&sinkA, 0);
  store.setSinkCursor(&sinkB, 2);
  for (int i = 8; i < 12; ++i) postNumbered(store, i);
  EXPECT_EQ(store.fullBlockCount(), 2u);
  cursor = 0;
  EXPECT_EQ(next(store, cursor), "E0@0");

  store.retainSinkCursors({&sinkB});
  store.dropSinkCursor(&sinkB);
}

// Before the reset, event 6 sits in the current block [6,7]. The reset empties that block but
// keeps its range, so the next post gets id 7 and takes the second slot; 6 is gone, and a reader
// starting at 0 goes straight to 7.
TEST_F(EventStoreTest, ResetDropsEventsButNumberingGoesOn) {
  EventDispatch store;
  init(store, "2", "1");
  for (int i = 0; i < 7; ++i) postNumbered(store, i);
  ASSERT_TRUE(store.spillOpen());
  store.reset();
  EXPECT_FALSE(store.spillOpen());
  EXPECT_EQ(store.fullBlockCount(), 0u);
  int64_t cursor = 0;
  EXPECT_EQ(next(store, cursor), "<none>");  // gone, skipped without failing
  EXPECT_EQ(cursor, 7);

  EXPECT_EQ(postNumbered(store, 7), 7);  // lands in the block the reset kept
  for (int i = 8; i < 12; ++i) postNumbered(store, i);
  EXPECT_TRUE(store.spillOpen());
  cursor = 0;
  std::vector<std::string> all;
  for (std::string got; (got = next(store, cursor)) != "<none>";) all.push_back(got);
  EXPECT_EQ(all, (std::vector<std::string>{"E7@7", "E8@8", "E9@9", "E10@10", "E11@11"}));
  // The count covers ids 0 to 11, so it runs on across the reset just as the numbering does.
  EXPECT_EQ(store.getPostedCount(), 12);
}

TEST_F(EventStoreTest, AFailedSpillDropsTheBlockAndItsIdsAreSkipped) {
  EventDispatch store;
  init(store, "2", "1");
  const std::string missing = "/nonexistent-kowf-spill-" + std::to_string(::getpid());
  kobGetConfigOptions("")->set("KOLOG/LEVEL", KobString("1"));
  kotrace::CaptureSink sink;
  {
    // The spill file cannot be created in a directory that does not exist. The variable is
    // restored at the end of this block, which lets the later eviction succeed.
    const ScopedEnv tmpdir("TMPDIR", missing.c_str());
    // Post 4 evicts [0,1] and the spill fails, yet posting carries on: the two events are lost,
    // the error text is set, and a reader starting at 0 gets 2 first.
    for (int i = 0; i < 5; ++i) postNumbered(store, i);
  }
  EXPECT_FALSE(store.spillOpen());
  EXPECT_FALSE(store.getErrorText().isEmpty());
  EXPECT_TRUE(sink.contains("could not be spilled"));
  int64_t cursor = 0;
  EXPECT_EQ(next(store, cursor), "E2@2");

  // The spill file opens at the next eviction; the lost range stays skipped.
  for (int i = 5; i < 9; ++i) postNumbered(store, i);
  EXPECT_TRUE(store.spillOpen());
  cursor = 0;
  EXPECT_EQ(next(store, cursor), "E2@2");
  EXPECT_EQ(next(store, cursor), "E3@3");
}

// The posts come before the failure is switched on, so [0,1] is spilled properly and only reading
// it back fails. The lookup then moves on to the block [2,3] in memory instead of ending with
// none.
TEST_F(EventStoreTest, AFailedReadBackSkipsTheBlockAndTellsWhy) {
  EventDispatch store;
  init(store, "2", "1");
  for (int i = 0; i < 5; ++i) postNumbered(store, i);
  kolite::testing::failNextAfter(0);
  int64_t cursor = 0;
  EXPECT_EQ(next(store, cursor), "E2@2");
  // The failure switch is not part of the store and would carry over into later tests if it were
  // left on.
  kolite::testing::failNextAfter(-1);
  EXPECT_FALSE(store.getErrorText().isEmpty());
}

// ---- Threads

TEST_F(EventStoreTest, PostsFromManyThreadsGetUniqueIdsAndAReaderSeesEveryOne) {
  EventDispatch store;
  // The 2000 events fill 125 blocks of 16 while only two full ones are held, so blocks are spilled
  // and read back while the posters are still running.
  init(store, "16", "2");
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::atomic<bool> done{false};
  // The outer vector gets its full size before any thread starts and each thread appends to its
  // own list, so the ids need no lock.
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> posters;
  posters.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[static_cast<size_t>(t)].push_back(postNumbered(store, i));
    });
  }
  int64_t seen = 0;
  int64_t cursor = 0;
  std::set<int64_t> read;
  // The lock is held for the whole run up to the last event. The cursor, seen and read have no
  // lock of their own: the reader thread alone uses them until it is joined, and the main thread
  // after that.
  auto drain = [&] {
    KoLockGuard lock(store.lock);
    while (WEEventImpl* event = store.nextEvent(cursor, KobString(), KobString(), KobString())) {
      read.insert(event->evid);
      ++seen;
    }
  };
  std::thread reader([&] {
    while (!done.load()) drain();
  });
  // The order matters: done is set once all posts are finished, and the reader is joined before
  // the main thread drains. That last drain is needed because the reader may see done and stop
  // before it has read the final events.
  for (auto& poster : posters) poster.join();
  done = true;
  reader.join();
  drain();
  std::set<int64_t> unique;
  for (const auto& list : ids) unique.insert(list.begin(), list.end());
  // 2000 different ids with a lowest of 0 and a highest of 1999 leave no room for a gap. As seen
  // counts every delivery and read only distinct ids, their being equal shows that no event was
  // delivered twice.
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*unique.begin(), 0);
  EXPECT_EQ(*unique.rbegin(), kThreads * kEach - 1);
  EXPECT_EQ(seen, kThreads * kEach);
  EXPECT_EQ(read.size(), unique.size());
}

}  // namespace
