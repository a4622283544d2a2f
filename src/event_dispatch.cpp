// The event store: numbering, blocks in memory, the spill file, and the lookups of the
// event sinks.
#include "event_dispatch.h"

#include <algorithm>
#include <functional>
#include <new>

#include <kocore/kob_assert.h>
#include <kocore/kob_message.h>
#include <kofiles.h>
#include <kowf/log.h>

#include "catalog.h"
#include "impl_we_event.h"
#include "impl_we_exec.h"

namespace {

constexpr int kLineSpillLost = 470;

// The spill file is private scratch. Rows are keyed by the event id itself (the rowid),
// so reading a block back is a range scan of the table's own b-tree and a block store
// maintains no second index: a read by an EVID range through an index led by JLID would
// scan the whole file for every block.
constexpr const char* kCreateTable =
    "CREATE TABLE \"wfs_event\" (ID INTEGER PRIMARY KEY, TIME INTEGER, JLID VARCHAR, NID VARCHAR, NINST INTEGER, "
    "NAME VARCHAR, DATA VARCHAR, EVID INTEGER, NTYPE VARCHAR)";
// The nine values follow the column order of kCreateTable. storeBlock binds them by zero-based
// index, and loadBlock reads the result columns by the same indexes, so a changed column order
// must be carried through all three.
constexpr const char* kInsert = "INSERT INTO \"wfs_event\" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Both bounds are inclusive. The order matters: loadBlock skips a row whose id is not above the
// one before it.
constexpr const char* kSelect = "SELECT * FROM \"wfs_event\" WHERE ID >= ? AND ID <= ? ORDER BY ID";

// The fallback serves for missing options, a missing key, a text that is no number, and zero or
// less: "0" or "abc" gives fallback, "250" gives 250. Callers rely on a result above zero, since
// one of these values becomes the divisor in the block range calculation.
int readPositive(KobConfigOptions* options, const char* key, int fallback) {
  KobString text;
  if (!options || !options->get(key, text)) return fallback;
  bool ok = false;
  const int value = text.toInt(&ok);
  return ok && value > 0 ? value : fallback;
}

// Order for the binary search in nextEvent, which compares an event with a bare id; it needs the
// events of a block sorted by evid.
bool idBefore(const WEEventImpl* event, int64_t id) { return event->evid < id; }

}  // namespace

// ---- Blocks

EventBlock::~EventBlock() { dropEvents(); }

// Takes ownership of the event. Ids must arrive in rising order, as nextEvent searches the vector
// by bisection.
void EventBlock::append(WEEventImpl* event, int64_t size) {
  const int64_t id = event->evid;
  events.push_back(event);
  // The first event fixes an aligned range: with size 100, id 250 gives 200 to 299, even when 200
  // to 249 were never posted here. loadBlock sets the range beforehand, so it is kept then.
  if (rangeFirst < 0) {
    rangeFirst = id - id % size;
    rangeLast = rangeFirst + size - 1;
  }
  if (firstId < 0) firstId = id;
  lastId = id;
  ++count;
}

// The range stays as it was: after a reset the current block goes on under its old range, which
// fits because numbering goes on too.
void EventBlock::dropEvents() {
  for (WEEventImpl* event : events) delete event;
  events.clear();
  firstId = -1;
  lastId = -1;
}

// ---- Life cycle

EventDispatch::EventDispatch() : logger(kologGetLogger(kLoggerName)) {}

// Runs without taking the lock, so no other thread may still be using the store. Deleting the
// blocks deletes their events.
EventDispatch::~EventDispatch() {
  delete currentBlock;
  for (EventBlock* block : fullBlocks) delete block;
  closeSpillStore();
  if (lock) koLockDestroy(lock);
}

// May be called again: the lock is made once and kept, and the current block is replaced only
// after the new one exists, so a failed allocation leaves the old block in place.
bool EventDispatch::init(WEExecImpl* owner) {
  exec = owner;
  if (!lock) lock = koLockCreate(0, 0);
  if (!lock) {
    errorText = catalogMessage(kSource, kMsgNoMemory, kLineMutex, {"mutex"});
    return false;
  }
  KobConfigOptions* options = kobGetConfigOptions("");
  KoLockGuard guard(lock);
  bufferSize = readPositive(options, kKeyBufferSize, kDefaultBufferSize);
  bufferCount = readPositive(options, kKeyBufferCount, kDefaultBufferCount);
  auto* block = new (std::nothrow) EventBlock();
  if (!block) {
    errorText = catalogMessage(kSource, kMsgNoMemory, kLineMutex, {"event block"});
    return false;
  }
  delete currentBlock;
  currentBlock = block;
  return true;
}

// Drops the events, the spill file and the sink cursors, but not lastId, firstId or postedCount:
// ids given afterwards continue the sequence, and cursors held by callers keep their meaning.
void EventDispatch::reset() {
  if (!lock) return;
  KoLockGuard guard(lock);
  if (currentBlock) currentBlock->dropEvents();
  for (EventBlock* block : fullBlocks) delete block;
  fullBlocks.clear();
  blockIndex.clear();
  closeSpillStore();
  sinkCursors.clear();
}

// ---- Posting

int64_t EventDispatch::post(WEEventImpl* event) {
  // The store owns the event from this call on, also when the call fails: each path giving -1 for
  // a non-null event has deleted it.
  if (!event) return -1;
  if (!lock) {
    delete event;
    return -1;
  }
  KoLockGuard guard(lock);
  bool appended = false;
  try {
    if (!currentBlock) currentBlock = new EventBlock();
    // Ids must rise without gaps after the first event. With lastId 7, a given 8 is kept, while
    // -1, 12 and 5 all become 8; the latter two are also logged.
    const int64_t given = event->evid;
    int64_t id = given;
    if (given == -1) {
      id = ++lastId;
    } else if (given > lastId) {
      // The very first event may start the sequence at a higher id of its own, up to kMaxGivenId.
      if ((given == lastId + 1 || firstId == -1) && given <= kMaxGivenId) {
        lastId = given;
      } else {
        id = ++lastId;
        KOWF_LOG(logger, 2, kSource, kLineOrderedId,
                 "%sOrdered sequence required, Event Id(%lld) > next valid id, Id renumberd(%lld)",
                 exec ? exec->logPrefix().c_str() : "", static_cast<long long>(given), static_cast<long long>(id));
      }
    } else {
      id = ++lastId;
      KOWF_LOG(logger, 2, kSource, kLineSmallerId,
               "%sEvent Id(%lld) smaller then next valid id(%lld), Id renumberd(%lld)",
               exec ? exec->logPrefix().c_str() : "", static_cast<long long>(given), static_cast<long long>(id),
               static_cast<long long>(id));
    }
    // The final id is written back, since the block range, the spill row and the lookups all go by
    // evid.
    event->evid = id;
    if (firstId == -1) firstId = id;
    ++postedCount;

    // Ranges are aligned, so the current block closes when an id beyond its range arrives.
    if (currentBlock->rangeFirst >= 0 && id > currentBlock->rangeLast) {
      // The new block is made before the full one is moved, so that a failed allocation leaves the
      // current block where it is. Evicting before inserting keeps the number of full blocks
      // within bufferCount.
      auto* next = new EventBlock();
      if (fullBlocks.size() >= static_cast<size_t>(bufferCount)) evict(selectVictim());
      insertFullBlock(currentBlock);
      currentBlock = next;
    }
    currentBlock->append(event, bufferSize);
    appended = true;
    return id;
  } catch (...) {
    // Until append succeeds no block owns the event, so it is deleted here; the flag prevents a
    // second owner from deleting it again.
    errorText = catalogMessage(kSource, kMsgNoMemory, kLineOrderedId, {"event"});
    if (!appended) delete event;
    return -1;
  }
}

// Keeps fullBlocks sorted by range start, oldest first, which selectVictim depends on. A block
// read back from the spill file can land in the middle: 100 goes between 0 and 200. The index must
// get the same block under the same start.
void EventDispatch::insertFullBlock(EventBlock* block) {
  auto at = std::upper_bound(fullBlocks.begin(), fullBlocks.end(), block->rangeFirst,
                             [](int64_t first, const EventBlock* b) { return first < b->rangeFirst; });
  fullBlocks.insert(at, block);
  blockIndex[block->rangeFirst] = block;
}

// Picks the oldest full block that holds no sink's next event. With blocks 0, 100 and 200 of size
// 100 and a sink waiting for id 42, block 0 is marked and block 100 is chosen.
EventBlock* EventDispatch::selectVictim() {
  if (fullBlocks.empty()) return nullptr;
  if (fullBlocks.size() == 1) return fullBlocks.front();
  for (const auto& [sink, next] : sinkCursors) {
    (void)sink;
    // A negative cursor names no event and protects no block.
    if (next < 0) continue;
    auto it = blockIndex.find(alignDown(next));
    if (it != blockIndex.end()) it->second->keepMark = true;
  }
  EventBlock* victim = nullptr;
  // The loop runs on after the victim is found because it must also clear each mark; one left over
  // would protect a block at the next choice.
  for (EventBlock* block : fullBlocks) {
    if (!victim && !block->keepMark) victim = block;
    block->keepMark = false;
  }
  // Every block is some sink's next: the oldest goes, so that posting goes on.
  return victim ? victim : fullBlocks.front();
}

// The block is deleted whether or not it could be stored, so memory stays bounded and posting goes
// on at the price of its events.
void EventDispatch::evict(EventBlock* victim) {
  if (!victim) return;
  // Both containers must let go of the block before it is deleted below, or findBlock would return
  // a dangling pointer.
  blockIndex.erase(victim->rangeFirst);
  fullBlocks.erase(std::find(fullBlocks.begin(), fullBlocks.end(), victim));
  if (!storeBlock(victim)) {
    KOWF_LOG(logger, 4, kSource, kLineSpillLost, "%sEvents %lld to %lld could not be spilled and are dropped: %s",
             exec ? exec->logPrefix().c_str() : "", static_cast<long long>(victim->firstId),
             static_cast<long long>(victim->lastId), errorText.c_str());
  }
  delete victim;
}

// ---- The spill file

bool EventDispatch::openSpillStore() {
  // Opened at the first eviction and then kept until reset or destruction.
  if (spillDatabase) return true;
  KobString path;
  NpFile* handle = nullptr;
  const int code = np_fio_tmpfile(KobString(), KobString(), path, &handle);
  if (code != 0) {
    errorText = np_fio_errdesc(code);
    return false;
  }
  // Only the name of the temporary file is needed from here on; the database opens it by path.
  np_fio_close(handle);
  SqliteDatabase* database = createSqliteDatabase(path, 0);
  if (!database) {
    errorText = getSqliteErrorMessage();
    np_fio_unlink(path);
    return false;
  }
  SqliteStatement* insert = nullptr;
  SqliteStatement* select = nullptr;
  // The chain stops at the first failing step, and select comes last, so on failure only insert
  // can be left to release.
  const bool ok = database->setJournalMode(SqliteJournal::Off) && database->execute(KobString(kCreateTable), 0) &&
                  (insert = database->prepare(KobString(kInsert))) != nullptr &&
                  (select = database->prepare(KobString(kSelect))) != nullptr;
  if (!ok) {
    // The error text is fetched before close, while the database object can still be asked.
    database->getLastError(errorText);
    if (insert) insert->release();
    database->close(true);
    return false;
  }
  // The members are set only when everything succeeded: a non-null spillDatabase therefore means
  // that both statements exist, which storeBlock relies on.
  spillPath = path;
  spillDatabase = database;
  insertStatement = insert;
  selectStatement = select;
  return true;
}

// The statements belong to the database, so they are released before it is closed. Does nothing
// harmful when no store is open, as after a reset without evictions.
void EventDispatch::closeSpillStore() {
  if (insertStatement) insertStatement->release();
  if (selectStatement) selectStatement->release();
  insertStatement = selectStatement = nullptr;
  if (spillDatabase) spillDatabase->close(true);
  spillDatabase = nullptr;
  spillPath.setNull();
}

bool EventDispatch::storeBlock(EventBlock* block) {
  if (!openSpillStore()) return false;
  // A block read back from the file still has its rows there; inserting them again would break the
  // primary key. Such a block can simply be discarded.
  if (block->stored || block->events.empty()) return true;
  // One transaction covers the whole block, which spares SQLite a commit for every row.
  SqliteTransaction transaction(*spillDatabase);
  if (!transaction.ok()) {
    spillDatabase->getLastError(errorText);
    return false;
  }
  for (const WEEventImpl* event : block->events) {
    KobString data("");
    encodeKeyValues(event->data, data);
    // The id goes into column 0 as the key and again into column 7, from which loadBlock reads it.
    // TIME is written as 0 and not read back.
    const bool ok = insertStatement->bindInt64(0, event->evid) && insertStatement->bindInt(1, 0) &&
                    insertStatement->bindString(2, event->jlid) && insertStatement->bindString(3, event->nid) &&
                    insertStatement->bindInt(4, event->ninst) && insertStatement->bindString(5, event->name) &&
                    insertStatement->bindString(6, data) && insertStatement->bindInt64(7, event->evid) &&
                    insertStatement->bindString(8, event->ntype) && insertStatement->execute();
    if (!ok) {
      insertStatement->getLastError(errorText);
      return false;
    }
  }
  if (!transaction.commit()) {
    spillDatabase->getLastError(errorText);
    return false;
  }
  return true;
}

// Rebuilds the block of one aligned range; the caller owns the result. A range without rows gives
// an empty block, while null means that no store is open or the read failed.
EventBlock* EventDispatch::loadBlock(int64_t first, int64_t last) {
  if (!selectStatement) return nullptr;
  if (!selectStatement->bindInt64(0, first) || !selectStatement->bindInt64(1, last)) {
    selectStatement->getLastError(errorText);
    return nullptr;
  }
  SqliteResultSet* rows = selectStatement->executeQueryBuffered(-1);
  if (!rows) {
    selectStatement->getLastError(errorText);
    return nullptr;
  }
  auto* block = new (std::nothrow) EventBlock();
  if (!block) {
    rows->close();
    return nullptr;
  }
  block->rangeFirst = first;
  block->rangeLast = last;
  // Marks the rows as present in the file, so that a later eviction does not write them again.
  block->stored = true;
  rows->rewind();
  for (;;) {
    // 1 is a row and 0 the end; anything else is a read error, and the partly filled block is
    // thrown away.
    const int step = rows->next();
    if (step == 0) break;
    if (step != 1) {
      rows->getLastError(errorText);
      if (errorText.isEmpty()) errorText = KobString("reading the event spill file failed");
      delete block;
      rows->close();
      return nullptr;
    }
    const int64_t id = rows->getInt64(7);
    // Ids outside the range or out of order cannot be placed; the block stays sorted.
    if (id < first || id > last || id <= block->lastId) continue;
    KobString runId, source, name, data, sourceType;
    rows->getString(runId, 2);
    rows->getString(source, 3);
    rows->getString(name, 5);
    rows->getString(data, 6);
    rows->getString(sourceType, 8);
    auto* event = new (std::nothrow) WEEventImpl(nullptr, runId, id, name, source, rows->getInt(4), sourceType);
    if (!event) break;
    decodeKeyValues(data, event->data);
    block->append(event, bufferSize);
  }
  rows->close();
  return block;
}

// Call with the lock held. A range not in memory is read back and may push out another block, so
// block pointers obtained earlier may be gone after this call.
EventBlock* EventDispatch::findBlock(int64_t id) {
  const int64_t first = alignDown(id);
  auto it = blockIndex.find(first);
  if (it != blockIndex.end()) return it->second;
  // Nothing was spilled since the last reset: the events of that range are gone.
  if (!spillDatabase) return nullptr;
  EventBlock* block = loadBlock(first, first + bufferSize - 1);
  if (!block) return nullptr;
  // An empty range is skipped, not held: holding it would evict a block worth keeping.
  if (block->events.empty()) {
    delete block;
    return nullptr;
  }
  // The victim is chosen before the loaded block joins the list, so the block about to be returned
  // cannot be the one evicted.
  if (fullBlocks.size() >= static_cast<size_t>(bufferCount)) evict(selectVictim());
  insertFullBlock(block);
  return block;
}

// ---- Lookups

WEEventImpl* EventDispatch::nextEvent(int64_t& cursor, const KobString& name, const KobString& source,
                                      const KobString& sourceType) {
  // The cursor is the first id to look at and is moved on by the call. The returned event stays
  // owned by its block, so it lasts until that block is evicted or the store is reset.
  if (cursor < 0) {
    kobAssertFailure("index is out of range", kSource, kLineOutOfRange);
    return nullptr;
  }
  if (!lock) return nullptr;
  KoLockGuard guard(lock);
  if (lastId < 0 || cursor > lastId) return nullptr;
  // No ids exist below the first one posted, so the search need not walk through those ranges.
  if (cursor < firstId) cursor = firstId;
  while (cursor <= lastId) {
    EventBlock* block = currentBlock && currentBlock->covers(cursor) ? currentBlock : findBlock(cursor);
    int64_t end = alignDown(cursor) + bufferSize - 1;
    if (block) {
      auto it = std::lower_bound(block->events.begin(), block->events.end(), cursor, idBefore);
      for (; it != block->events.end(); ++it) {
        WEEventImpl* event = *it;
        // Moved before the match is tested, so that the next call resumes after this event whether
        // it matched or not.
        cursor = event->evid + 1;
        if (event->matches(name, source, sourceType)) return event;
      }
      end = block->rangeLast;
    }
    // Goes to the next range, but not past the first id still to be posted. With size 100 and
    // lastId 342, a missing block 100 to 199 moves the cursor to 200, and the end of block 300 to
    // 399 moves it to 343, where later events will be found.
    cursor = std::min(end, lastId) + 1;
  }
  return nullptr;
}

// ---- Sink cursors

void EventDispatch::setSinkCursor(const void* sink, int64_t nextId) {
  if (!lock) return;
  KoLockGuard guard(lock);
  // Serves only the choice of a victim; the lookups use the cursor their caller passes in.
  sinkCursors[sink] = nextId;
}

void EventDispatch::dropSinkCursor(const void* sink) {
  if (!lock) return;
  KoLockGuard guard(lock);
  sinkCursors.erase(sink);
}

void EventDispatch::retainSinkCursors(const std::vector<const void*>& waiting) {
  if (!lock) return;
  std::vector<const void*> kept(waiting);
  // Sorted before the lock is taken, to hold it briefly. std::less gives a total order for
  // unrelated pointers, which the plain operator does not promise. An empty list drops every
  // cursor.
  std::sort(kept.begin(), kept.end(), std::less<const void*>());
  KoLockGuard guard(lock);
  for (auto it = sinkCursors.begin(); it != sinkCursors.end();) {
    if (!std::binary_search(kept.begin(), kept.end(), it->first, std::less<const void*>())) {
      it = sinkCursors.erase(it);
    } else {
      ++it;
    }
  }
}

// ---- Reads

int64_t EventDispatch::getLastId() {
  KoLockGuard guard(lock);
  return lastId;
}

int64_t EventDispatch::getPostedCount() {
  KoLockGuard guard(lock);
  return postedCount;
}

size_t EventDispatch::fullBlockCount() {
  KoLockGuard guard(lock);
  // The current block is not counted.
  return fullBlocks.size();
}

bool EventDispatch::spillOpen() {
  KoLockGuard guard(lock);
  return spillDatabase != nullptr;
}

KobString EventDispatch::getErrorText() {
  KoLockGuard guard(lock);
  // Tells the latest failure; a later success does not clear it.
  return errorText;
}
