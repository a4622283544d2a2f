#pragma once
// The event store of an execution: numbers raised events, keeps them in blocks, holds a
// bounded number of full blocks in memory, spills evicted blocks to a temporary SQLite
// file and reads them back one block at a time when an event sink needs them.
//
// Blocks are aligned: a block covers the ids [k * bufferSize, k * bufferSize + bufferSize - 1]
// whatever the first id of the execution was, so a block read back from the spill file and
// the block it was written from cover the same range. The block that receives new events
// is closed when an id beyond its range arrives. Inside a block events are found by id
// (a bounds-checked search), never by position, so a block that holds fewer events than
// its range (after a reset or a failed spill) is still read correctly.
#include <cstdint>
#include <map>
#include <vector>

#include <kocore.h>
#include <kolite.h>
#include <kosync.h>
#include <kotrace.h>
#include <kowf/multi_container.h>

class WEExecImpl;
class WEEventImpl;

// Key/value data of an event, in the order of first setting.
using EventData = multi_container<KobString, KobString>;

// The separator of the one-text form of event data; refused inside keys and values.
inline constexpr char kEventDataSeparator = '\x07';

// key1 0x07 value1 0x07 key2 0x07 value2: appended to out when data holds a pair; with no
// pair out is left as it was.
void encodeKeyValues(const EventData& data, KobString& out);
// The inverse of encodeKeyValues; a null or empty text gives no pair. A trailing key
// without a value gets an empty value.
void decodeKeyValues(const KobString& text, EventData& data);

// A run of events of one aligned id range, in id order. Owns its events.
struct EventBlock {
  EventBlock() = default;
  ~EventBlock();
  EventBlock(const EventBlock&) = delete;
  EventBlock& operator=(const EventBlock&) = delete;

  // Appends an event whose id is above every id held; sets the range on the first one.
  void append(WEEventImpl* event, int64_t size);
  // Destroys the events; the range and the count stay.
  void dropEvents();
  // Whether id falls in this block's range (false for a block with no range yet).
  bool covers(int64_t id) const { return rangeFirst >= 0 && id >= rangeFirst && id <= rangeLast; }

  bool keepMark = false;    // scratch mark of the victim selection
  bool stored = false;      // read back from the spill file: its events are there already
  int64_t rangeFirst = -1;  // the aligned range; -1 until the first event
  int64_t rangeLast = -1;
  int64_t firstId = -1;  // ids of the events held; -1 while empty
  int64_t lastId = -1;
  int64_t count = 0;  // events added
  std::vector<WEEventImpl*> events;
};

class EventDispatch {
 public:
  // Source file and lines of the store's log records and assertions.
  static constexpr const char* kSource = "event_dispatch";
  static constexpr const char* kLoggerName = "KO.WorkFlow.EventDispatch";
  static constexpr int kLineMutex = 159;
  static constexpr int kLineSmallerId = 521;
  static constexpr int kLineOrderedId = 530;
  static constexpr int kLineOutOfRange = 605;
  static constexpr int kMsgNoMemory = 1585;
  // Configuration keys and their defaults.
  static constexpr const char* kKeyBufferSize = "ORX/EVENT_BUFFER_SIZE";
  static constexpr const char* kKeyBufferCount = "ORX/EVENT_BUFFER_COUNT";
  static constexpr int kDefaultBufferSize = 10000;
  static constexpr int kDefaultBufferCount = 10;
  // Ids a caller gives are kept only up to here, so numbering never overflows.
  static constexpr int64_t kMaxGivenId = INT64_MAX / 4;
  static constexpr const char* kSpillTable = "wfs_event";

  EventDispatch();
  ~EventDispatch();
  EventDispatch(const EventDispatch&) = delete;
  EventDispatch& operator=(const EventDispatch&) = delete;

  // Once, from the execution's initialisation: the lock, the buffer sizes from the
  // configuration, an empty current block. False (errorText says why) when the lock
  // cannot be made.
  bool init(WEExecImpl* owner);

  // Numbers the event and takes ownership of it; gives the id. Takes the lock itself.
  // From any thread, without the job lock. -1 (and the event destroyed) only when the
  // store was never initialised.
  int64_t post(WEEventImpl* event);

  // The first event at or after cursor whose name, source and source type equal the
  // filters (a null filter matches everything; compared ignoring ASCII case). The cursor
  // moves past every event looked at; without a match it ends at the id after the last
  // one numbered, so none means none in the store. Ids whose events are not held (a reset,
  // a failed spill) are skipped. The event is borrowed: valid while the caller holds lock.
  WEEventImpl* nextEvent(int64_t& cursor, const KobString& name, const KobString& source, const KobString& sourceType);

  // Drops every event and the spill file; the numbering goes on where it was, so ids stay
  // unique over the execution's life. Takes the lock itself.
  void reset();

  // The next id each waiting sink will read, which the victim selection keeps in memory
  // when it can. The event-sink service updates them; the keys are never dereferenced.
  // Each takes the lock itself.
  void setSinkCursor(const void* sink, int64_t nextId);
  void dropSinkCursor(const void* sink);
  // Forgets every sink not in waiting (sinks that left by cancel or the end of a run).
  void retainSinkCursors(const std::vector<const void*>& waiting);

  // Reads for tests and diagnostics; each takes the lock.
  int64_t getLastId();
  int64_t getPostedCount();
  size_t fullBlockCount();
  bool spillOpen();
  KobString getErrorText();
  int getBufferSize() const { return bufferSize; }
  int getBufferCount() const { return bufferCount; }

  // Constant after init() -----------------------------------------------------------------
  WEExecImpl* exec = nullptr;
  KoLock* lock = nullptr;  // the event-store lock: after the job lock, before node locks

 private:
  // Everything below is guarded by lock.
  int64_t alignDown(int64_t id) const { return id - id % bufferSize; }
  EventBlock* selectVictim();
  void evict(EventBlock* victim);
  bool storeBlock(EventBlock* block);
  bool openSpillStore();
  void closeSpillStore();
  EventBlock* loadBlock(int64_t first, int64_t last);
  // The block of id from memory or the spill file; null when the spill file cannot give
  // it (the ids of that range are then skipped).
  EventBlock* findBlock(int64_t id);
  void insertFullBlock(EventBlock* block);

  // Constant after init()
  int bufferSize = kDefaultBufferSize;    // events per block
  int bufferCount = kDefaultBufferCount;  // full blocks held in memory
  Logger* logger = nullptr;

  // Guarded by lock
  int64_t postedCount = 0;
  int64_t firstId = -1;  // the first and last id given; -1 before the first event
  int64_t lastId = -1;
  KobString errorText;  // the last failure
  KobString spillPath;
  SqliteDatabase* spillDatabase = nullptr;  // owned; made at the first eviction
  SqliteStatement* insertStatement = nullptr;
  SqliteStatement* selectStatement = nullptr;
  EventBlock* currentBlock = nullptr;          // receives new events
  std::vector<EventBlock*> fullBlocks;         // held in memory, ascending ranges
  std::map<int64_t, EventBlock*> blockIndex;   // rangeFirst -> block of fullBlocks
  std::map<const void*, int64_t> sinkCursors;  // waiting sink -> next id it reads
};
