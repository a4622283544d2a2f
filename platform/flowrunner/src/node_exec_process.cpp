// The parent side of the node runner: spawns the node host, talks to it over an
// anonymous socket pair, delivers its reports on a thread of its own, notices its death
// and reaps it.
//
// Threads. Whoever holds the read token receives: it routes replies to the callers
// waiting for them and queues the callbacks. A caller waiting for a reply receives for
// itself, so the reply wakes the caller and nobody between. The reader thread waits for
// frames without the token, takes it to receive them, and calls the queued callbacks in
// order without it, posting the run-done event after those of the run: a frame and its
// callback cost no hand-over, and a reply never waits behind a callback (which may wait
// for the caller in turn). Nothing here spins: the thread a frame wakes runs at once on
// the sender's CPU when the sender blocks (or yields, as run does) right after; a spin
// would only keep it waiting. The token holder reaps the child, under mutex_, so a
// signal sent under mutex_ never reaches a reused pid.
#include <flowrunner/node_exec_process.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <flowcommon/resident_cursor.h>
#include <flowcommon/we_cursor.h>
#include <flowrunner/node_host.h>
#include <flowrunner/testing.h>
#include <kocore/kob_config.h>
#include <kosync/ko_event.h>
#include <kotrace.h>
#include <koworkers.h>

#include "channel.h"

extern char** environ;

namespace flowrunner {
namespace {

using namespace std::chrono_literals;

constexpr auto kHandshakeTimeout = 10s;
constexpr auto kLoadTimeout = 30s;
constexpr auto kStatusTimeout = 10s;
constexpr auto kQuitGrace = 2s;
constexpr auto kReapTimeout = 5s;
// The longest a caller receives for itself before it looks at its reply again.
constexpr int kHelpSliceMs = 50;
constexpr const char* kHostName = "kowf-nodehost";
constexpr const char* kKeyNodeHost = "ORX/NODEHOST";

std::atomic<testing::ProcessFactory> processFactory{nullptr};

KobString errnoText(const char* what, int code) { return KobString(what) + ": " + kobErrnoText(code); }

// Rows handed to callers and callbacks.
class RowsCursor final : public NodeExecCursor {
 public:
  explicit RowsCursor(std::vector<std::pair<KobString, KobString>> rows) : rows_(std::move(rows)) {}
  int next() override {
    if (position_ <= rows_.size()) ++position_;
    return current() ? 1 : 0;
  }
  void getString(KobString& out, int column) override {
    if (!current() || column < 0 || column > 1) {
      out = KobString("");
      return;
    }
    const auto& row = rows_[position_ - 1];
    out = column == 0 ? row.first : row.second;
  }
  void getErrorText(KobString& out) override { out = KobString(""); }
  void release() override { delete this; }
  WECursor* toCursor(int /*mode*/) override {
    ResidentCursor* copy = createResidentCursor();
    if (!copy) return nullptr;
    copy->addColumn(KobString("key"));
    copy->addColumn(KobString("value"));
    for (const auto& [key, value] : rows_) {
      const int row = copy->addRow();
      copy->setCell(0, row, key);
      copy->setCell(1, row, value);
    }
    return copy;
  }

 private:
  ~RowsCursor() = default;
  bool current() const { return position_ > 0 && position_ <= rows_.size(); }
  std::vector<std::pair<KobString, KobString>> rows_;
  size_t position_ = 0;  // the current row, from 1; 0 before the first, size + 1 past the end
};

std::vector<std::pair<KobString, KobString>> pairsOf(const Table& table) {
  std::vector<std::pair<KobString, KobString>> rows;
  if (table.columns.size() < 2) return rows;
  rows.reserve(table.rows.size());
  for (const auto& row : table.rows) rows.emplace_back(row[0], row[1]);
  return rows;
}

// The cursor read whole into a table with the given columns, found by name.
bool readCursor(WECursor* cursor, std::initializer_list<const char*> wanted, Table& table, KobString& error) {
  if (!cursor) {
    error = KobString("no cursor was given");
    return false;
  }
  std::vector<int> positions;
  const int count = cursor->getColumnCount();
  for (const char* name : wanted) {
    int found = -1;
    for (int column = 0; column < count; ++column) {
      if (cursor->getColumnName(column).compare(name, false) == 0) {
        found = column;
        break;
      }
    }
    if (found < 0) {
      error = KobString(std::string("the cursor has no column ") + name);
      return false;
    }
    positions.push_back(found);
    table.columns.emplace_back(name);
  }
  for (;;) {
    const int rc = cursor->next();
    if (rc == 0) break;
    if (rc != 1) {
      error = cursor->getErrorText();
      if (error.isEmpty()) error = KobString("reading the cursor failed");
      return false;
    }
    std::vector<KobString> row;
    row.reserve(positions.size());
    for (int position : positions) row.push_back(cursor->getValue(position));
    table.rows.push_back(std::move(row));
  }
  return true;
}

// The environment for the child: the parent's without KOWF_CONFIG, whose options the
// child gets over the channel instead.
std::vector<char*> childEnvironment() {
  std::vector<char*> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    if (std::strncmp(*entry, "KOWF_CONFIG=", 12) == 0) continue;
    env.push_back(*entry);
  }
  env.push_back(nullptr);
  return env;
}

class Runner final : public NodeExecProcess {
 public:
  explicit Runner(KobString hostPath) : hostPath_(std::move(hostPath)), logger_(kologGetLogger("KO.Platform")) {}

  bool start(int flags) override;
  void getLastError(KobString& out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    out = lastError_;
  }
  void setCallbackContext(void* context) override { context_ = context; }
  void setDeathCallback(NodeExecDeathFn callback) override { onDeath_ = callback; }
  void setStatusCallback(NodeExecStatusFn callback) override { onStatus_ = callback; }
  void setCompletionCallback(NodeExecCompletionFn callback) override { onCompletion_ = callback; }
  void setVariableCallback(NodeExecVariableFn callback) override { onVariable_ = callback; }
  void setLogCallback(NodeExecLogFn callback) override { onLog_ = callback; }
  void setCheckPointCallback(NodeExecCheckPointFn callback) override { onCheckPoint_ = callback; }
  void setEventCallback(NodeExecEventFn callback) override { onEvent_ = callback; }
  void setJobInput(const KobString& name, const KobString& value) override;
  bool setInputs(WECursor* inputs) override;
  bool setVariables(WECursor* variables) override;
  bool loadNode(const KobString& nodeName, const KobString& nodeType, bool reinit) override;
  bool run(KoEvent* done) override;
  void finish(int keep) override;
  void cancel() override;
  NodeExecCursor* getStatus() override;
  void kill() override;
  void describe(KobString& out) override;
  void release() override;

 private:
  ~Runner() = default;

  struct Reply {
    bool arrived = false;
    bool ok = false;
    KobString error;
    Table table;
  };
  // A queued piece of delivery work, in the order the child's frames came.
  struct Item {
    enum Kind { kCallback, kRunDone, kDeath } kind = kCallback;
    Message message;
    KoEvent* done = nullptr;
  };

  void fail(const KobString& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
  }
  bool spawnChild(KobString& error);
  // Sends the message, after a finish that waits to go with it.
  bool send(const Message& message);
  // Sends the request and waits for its reply (by id) at most timeout; false when the
  // channel closed, the send failed or no answer came in time (lastError_ says which).
  bool request(const Message& message, int64_t id, std::chrono::milliseconds timeout, const char* what, Reply& reply);
  void readerLoop();
  // Waits at most waitMs (-1 without limit) for frames or the child's exit; true when
  // there is something to receive.
  bool waitReadable(int waitMs);
  // One receive with the read token: what comes within waitMs (0 what is there, -1
  // without limit) or the child's exit; routes it and ends the channel when the child went
  // away.
  void receiveOnce(int waitMs);
  // The child went away: reaps it (after its grace when only the channel closed), queues
  // the death and run-done its callers are owed, and closes the channel. Read token held.
  void endChannel(bool malformed, bool exited, const KobString& error);
  // Waits (mutex_ held by lock) until ready() or deadline; meanwhile receives for itself
  // whenever the read token is free, so that it needs no other thread to make progress.
  template <typename Ready>
  bool helpUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline, Ready&& ready);
  // Handles one frame of the child; read token held.
  void route(Message&& message);
  // Calls what is queued, in order, on the reader thread.
  void deliverQueued();
  void deliver(Item& item);
  // SIGKILL when the child is not reaped yet; mutex_ held.
  void killLocked();
  // The reader has reaped the child, or timeout passed.
  bool waitReaped(std::chrono::milliseconds timeout);
  // Joins the reader thread (detaching it when it is the caller) and frees.
  void finishRelease();

  // Constant after construction ------------------------------------------------------------
  const KobString hostPath_;
  Logger* logger_;

  // Set before start, read by the reader thread afterwards --------------------------------
  void* context_ = nullptr;
  NodeExecDeathFn onDeath_ = nullptr;
  NodeExecStatusFn onStatus_ = nullptr;
  NodeExecCompletionFn onCompletion_ = nullptr;
  NodeExecVariableFn onVariable_ = nullptr;
  NodeExecLogFn onLog_ = nullptr;
  NodeExecCheckPointFn onCheckPoint_ = nullptr;
  NodeExecEventFn onEvent_ = nullptr;

  // Constant once start has spawned the child ---------------------------------------------
  int fd_ = -1;      // the parent's end of the channel; closed by release after the joins
  int pidfd_ = -1;   // -1 where the kernel has none: the receiver then polls
  int wakeFd_ = -1;  // an eventfd: callbacks a caller queued wake the waiting reader thread
  pid_t pid_ = -1;
  std::thread reader_;

  // Guarded by sendMutex_: whole frames on the channel -------------------------------------
  std::mutex sendMutex_;
  bool finishWaiting_ = false;  // a finish that keeps the child goes with the next frame

  // Guarded by the read token (taken and given back under mutex_) ------------------------
  Inbox inbox_{Sender::kChild};

  // Guarded by mutex_ ------------------------------------------------------------------------
  std::mutex mutex_;
  std::condition_variable changed_;  // replies, handshake, queue, read token, reaping
  bool readToken_ = false;           // a thread receives from the channel
  KobString lastError_{""};
  std::vector<std::pair<KobString, KobString>> jobInputs_;
  Table inputs_;
  Table variables_;
  bool helloSeen_ = false;
  int64_t helloVersion_ = 0;
  int64_t childPid_ = 0;
  bool readySeen_ = false;
  Reply ready_;
  std::map<int64_t, Reply> replies_;  // waiting requests by id
  int64_t nextId_ = 1;
  bool channelClosed_ = false;  // the child is gone and reaped: nothing more will arrive
  bool reaped_ = false;
  int exitStatus_ = 0;  // waitpid's, once reaped_
  bool runActive_ = false;
  bool loadActive_ = false;  // a load waits for its answer
  KoEvent* done_ = nullptr;
  // The status the child sent with the end of its last run; valid until the next run.
  std::vector<std::pair<KobString, KobString>> finalStatus_;
  bool finalStatusValid_ = false;
  bool deathSuppressed_ = false;  // kill, release or finish(0) asked for the end
  bool stopDelivery_ = false;
  bool freeOnExit_ = false;  // release came from a callback: the reader thread frees
  std::deque<Item> queue_;
};

bool Runner::start(int /*flags*/) {
  try {
    if (pid_ > 0) {
      fail(KobString("the node host is already started"));
      return false;
    }
    KobString error;
    if (!spawnChild(error)) {
      fail(error);
      return false;
    }
    reader_ = std::thread([this] { readerLoop(); });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, kHandshakeTimeout, [&] { return helloSeen_ || channelClosed_; });
      if (!helloSeen_) {
        lastError_ = KobString("the node host did not answer its handshake");
        killLocked();
        return false;
      }
      if (helloVersion_ != kProtocolVersion) {
        lastError_ = KobString("the node host speaks protocol version " + std::to_string(helloVersion_) + ", not " +
                               std::to_string(kProtocolVersion));
        killLocked();
        return false;
      }
    }
    Message config;
    config.type = kMsgConfig;
    Table options;
    options.columns = {KobString("KEY"), KobString("VALUE")};
    if (KobConfigOptions* all = kobGetConfigOptions("")) {
      for (auto& [key, value] : all->snapshot()) options.rows.push_back({key, value});
    }
    config.tables.push_back(std::move(options));
    if (!send(config)) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kHandshakeTimeout, [&] { return readySeen_ || channelClosed_; });
    if (!readySeen_ || !ready_.ok) {
      lastError_ = readySeen_ ? ready_.error : KobString("the node host did not take its configuration");
      killLocked();
      return false;
    }
    return true;
  } catch (...) {
    fail(KobString("out of memory starting the node host"));
    std::lock_guard<std::mutex> lock(mutex_);
    killLocked();
    return false;
  }
}

bool Runner::spawnChild(KobString& error) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    error = errnoText("the node host channel could not be made", errno);
    return false;
  }
  int childEnd = pair[1];
  if (childEnd == kNodeHostChannelFd) {
    // dup2 onto the same number would keep close-on-exec set: move it off first.
    const int moved = ::fcntl(childEnd, F_DUPFD_CLOEXEC, kNodeHostChannelFd + 1);
    if (moved < 0) {
      error = errnoText("the node host channel could not be made", errno);
      ::close(pair[0]);
      ::close(pair[1]);
      return false;
    }
    ::close(childEnd);
    childEnd = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, childEnd, kNodeHostChannelFd);
  // Only 0-2 and the channel: whatever else the host left inheritable stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, kNodeHostChannelFd + 1);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string path = hostPath_.str();
  char* argv[] = {path.data(), nullptr};
  std::vector<char*> env = childEnvironment();
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(childEnd);
  if (rc != 0) {
    ::close(pair[0]);
    error = errnoText(("the node host " + path + " could not be started").c_str(), rc);
    return false;
  }
  koppChildStarted();
  pid_ = pid;
  fd_ = pair[0];
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ >= 0) ::fcntl(pidfd_, F_SETFD, FD_CLOEXEC);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return true;
}

bool Runner::send(const Message& message) {
  KobString error;
  bool sent = false;
  {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (fd_ >= 0 && finishWaiting_) {
      Message finish;
      finish.type = kMsgFinish;
      finish.ints = {1};
      finishWaiting_ = false;
      sent = sendMessages(fd_, {&finish, &message}, error);
    } else {
      sent = fd_ >= 0 && sendMessage(fd_, message, error);
    }
  }
  if (!sent) fail(error.isEmpty() ? KobString("the node host is not started") : error);
  return sent;
}

bool Runner::request(const Message& message, int64_t id, std::chrono::milliseconds timeout, const char* what,
                     Reply& reply) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channelClosed_ || fd_ < 0) {
      lastError_ = KobString(std::string("the node host is gone: ") + what + " failed");
      return false;
    }
    replies_[id] = Reply{};
  }
  if (!send(message)) {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.erase(id);
    return false;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  helpUntil(lock, std::chrono::steady_clock::now() + timeout, [&] { return replies_[id].arrived || channelClosed_; });
  reply = std::move(replies_[id]);
  replies_.erase(id);
  if (!reply.arrived) {
    lastError_ = KobString(std::string(channelClosed_ ? "the node host is gone: " : "the node host did not answer: ") +
                           what + " failed");
    return false;
  }
  return true;
}

void Runner::setJobInput(const KobString& name, const KobString& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    jobInputs_.emplace_back(name, value);
  } catch (...) {
    lastError_ = KobString("out of memory keeping a job input");
  }
}

bool Runner::setInputs(WECursor* cursor) {
  try {
    Table table;
    KobString error;
    if (!readCursor(cursor, {"NAME", "VALUE", "TYPE", "NULLMACRO", "INPUTSOURCE"}, table, error)) {
      fail(error);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    inputs_ = std::move(table);
    return true;
  } catch (...) {
    fail(KobString("out of memory reading the inputs"));
    return false;
  }
}

bool Runner::setVariables(WECursor* cursor) {
  try {
    Table table;
    KobString error;
    if (!readCursor(cursor, {"NAME", "VALUE", "TYPE", "METRIC"}, table, error)) {
      fail(error);
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    variables_ = std::move(table);
    return true;
  } catch (...) {
    fail(KobString("out of memory reading the variables"));
    return false;
  }
}

bool Runner::loadNode(const KobString& nodeName, const KobString& nodeType, bool reinit) {
  try {
    Message message;
    message.type = kMsgLoad;
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      id = nextId_++;
      Table inputs;
      inputs.columns = {KobString("NAME"), KobString("VALUE")};
      for (auto& [name, value] : jobInputs_) inputs.rows.push_back({name, value});
      jobInputs_.clear();
      if (inputs_.columns.empty()) {
        inputs_.columns = {KobString("NAME"), KobString("VALUE"), KobString("TYPE"), KobString("NULLMACRO"),
                           KobString("INPUTSOURCE")};
      }
      if (variables_.columns.empty()) {
        variables_.columns = {KobString("NAME"), KobString("VALUE"), KobString("TYPE"), KobString("METRIC")};
      }
      finalStatusValid_ = false;
      message.ints = {id, reinit ? 1 : 0};
      message.texts = {nodeName, nodeType};
      message.tables.push_back(std::move(inputs));
      message.tables.push_back(std::move(inputs_));
      message.tables.push_back(std::move(variables_));
      inputs_ = Table{};
      variables_ = Table{};
    }
    Reply reply;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loadActive_ = true;
    }
    const bool answered = request(message, id, kLoadTimeout, "loading the node", reply);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loadActive_ = false;
    }
    if (!answered) return false;
    if (!reply.ok) {
      fail(reply.error.isEmpty() ? KobString("the node host could not load the node") : reply.error);
      return false;
    }
    return true;
  } catch (...) {
    fail(KobString("out of memory loading the node"));
    return false;
  }
}

bool Runner::run(KoEvent* done) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (channelClosed_ || fd_ < 0) {
      lastError_ = KobString("the node host is gone: the run could not start");
      return false;
    }
    if (runActive_) {
      lastError_ = KobString("the node host is already running the node");
      return false;
    }
    runActive_ = true;
    done_ = done;
    finalStatusValid_ = false;
  }
  Message message;
  message.type = kMsgRun;
  if (send(message)) {
    // The child's reader, woken by the frame, is often queued on this very CPU: it runs now
    // rather than after the caller's wait has spun.
    std::this_thread::yield();
    return true;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  runActive_ = false;
  done_ = nullptr;
  return false;
}

void Runner::finish(int keep) {
  if (keep != 0) {
    // It asks nothing of the child: it goes with the next frame, one send less per run.
    std::lock_guard<std::mutex> lock(sendMutex_);
    finishWaiting_ = true;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deathSuppressed_ = true;
  }
  Message message;
  message.type = kMsgFinish;
  message.ints = {0};
  send(message);
}

void Runner::cancel() {
  Message message;
  message.type = kMsgCancel;
  send(message);
}

NodeExecCursor* Runner::getStatus() {
  try {
    Message message;
    message.type = kMsgStatus;
    int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Between a run's end and the next run the node's status is what it ended with.
      if (finalStatusValid_) return new RowsCursor(finalStatus_);
      id = nextId_++;
    }
    message.ints = {id};
    Reply reply;
    if (!request(message, id, kStatusTimeout, "the status request", reply)) return nullptr;
    // ok 0: the child has no node object to ask, which is no status at all.
    return new RowsCursor(reply.ok ? pairsOf(reply.table) : std::vector<std::pair<KobString, KobString>>{});
  } catch (...) {
    fail(KobString("out of memory reading the status"));
    return nullptr;
  }
}

void Runner::killLocked() {
  deathSuppressed_ = true;
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

bool Runner::waitReaped(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return helpUntil(lock, std::chrono::steady_clock::now() + timeout, [&] { return reaped_ || pid_ <= 0; });
}

template <typename Ready>
bool Runner::helpUntil(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                       Ready&& ready) {
  for (;;) {
    if (ready()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    if (!readToken_ && !channelClosed_ && fd_ >= 0) {
      readToken_ = true;
      lock.unlock();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
      receiveOnce(static_cast<int>(left < kHelpSliceMs ? left : kHelpSliceMs));
      lock.lock();
      readToken_ = false;
      changed_.notify_all();
      // What it queued is the reader thread's to call, which may wait in poll.
      if (!queue_.empty() && wakeFd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wakeFd_, &one, sizeof one);
      }
      continue;
    }
    changed_.wait_until(lock, deadline);
  }
}

void Runner::kill() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    killLocked();
  }
  if (!waitReaped(std::chrono::duration_cast<std::chrono::milliseconds>(kReapTimeout))) {
    logger_->log(5, __FILE__, __LINE__, "node host pid %d was killed but has not ended", static_cast<int>(pid_));
  }
}

void Runner::describe(KobString& out) { out = KobString(std::string(kHostName) + " pid " + std::to_string(pid_)); }

void Runner::release() {
  const bool fromReader = reader_.joinable() && std::this_thread::get_id() == reader_.get_id();
  bool quit = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deathSuppressed_ = true;
    stopDelivery_ = true;
    quit = pid_ > 0 && !reaped_;
  }
  changed_.notify_all();
  if (quit) {
    Message message;
    message.type = kMsgQuit;
    send(message);
    if (!waitReaped(std::chrono::duration_cast<std::chrono::milliseconds>(kQuitGrace))) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        killLocked();
      }
      waitReaped(std::chrono::duration_cast<std::chrono::milliseconds>(kReapTimeout));
    }
  }
  if (fromReader) {
    // A callback released the runner: its thread frees it once the callback returns.
    std::lock_guard<std::mutex> lock(mutex_);
    freeOnExit_ = true;
    return;
  }
  finishRelease();
}

void Runner::finishRelease() {
  if (reader_.joinable()) {
    if (std::this_thread::get_id() == reader_.get_id()) {
      reader_.detach();
    } else {
      reader_.join();
    }
  }
  if (fd_ >= 0) ::close(fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  delete this;
}

void Runner::readerLoop() {
  try {
    for (;;) {
      deliverQueued();
      // Waits without the token: a caller waiting for a reply may receive meanwhile.
      const bool readable = waitReadable(-1);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !readToken_ || channelClosed_ || (!queue_.empty() && !stopDelivery_); });
        if (!queue_.empty() && !stopDelivery_) continue;
        if (channelClosed_) break;
        // Woken for nothing to receive (without a pidfd: time to look for the exit).
        if (!readable && pidfd_ >= 0) continue;
        readToken_ = true;
      }
      receiveOnce(0);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        readToken_ = false;
      }
      changed_.notify_all();
    }
    deliverQueued();
  } catch (...) {
    // Nothing above throws but allocation; the channel is then left to the callers.
    logger_->log(5, __FILE__, __LINE__, "the node host's reader thread failed");
  }
  bool free = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    free = freeOnExit_;
  }
  if (free) finishRelease();
}

bool Runner::waitReadable(int waitMs) {
  pollfd fds[3] = {{fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  // Without a pidfd the child's exit is looked for every 100 ms, without the eventfd
  // the queue every 10 ms.
  if (pidfd_ < 0 && (waitMs < 0 || waitMs > 100)) waitMs = 100;
  if (wakeFd_ < 0 && (waitMs < 0 || waitMs > 10)) waitMs = 10;
  const int rc = pollSpinning(fds, 3, waitMs);
  if (rc > 0 && (fds[2].revents & POLLIN)) {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wakeFd_, &count, sizeof count);
    return (fds[0].revents | fds[1].revents) != 0;
  }
  return rc != 0;
}

void Runner::receiveOnce(int waitMs) {
  std::vector<Message> messages;
  KobString error;
  int got = 2;
  bool exited = false;
  pollfd fds[2] = {{fd_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
  int timeout = waitMs;
  if (pidfd_ < 0 && (timeout < 0 || timeout > 100)) timeout = 100;
  const int rc = pollSpinning(fds, 2, timeout);
  if (rc < 0 && errno != EINTR) {
    got = 0;  // the channel cannot be waited on: treated as its end
  } else if (rc > 0) {
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      got = inbox_.receive(fd_, true, messages, error);
    } else if (fds[1].revents & POLLIN) {
      exited = true;
    }
  }
  if (got == 2 && !exited && pidfd_ < 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (::waitpid(pid_, &exitStatus_, WNOHANG) == pid_) {
      reaped_ = true;
      exited = true;
    }
  }
  if (exited) {
    // What the child wrote before it died is still worth reading.
    for (;;) {
      got = inbox_.receive(fd_, true, messages, error);
      if (got != 1) break;
    }
  }
  for (Message& message : messages) route(std::move(message));
  if (got < 0 || got == 0 || exited) endChannel(got < 0, exited, error);
}

void Runner::endChannel(bool malformed, bool exited, const KobString& error) {
  if (malformed) {
    const KobString text = KobString("the node host sent a malformed frame and was stopped: " + error.str());
    logger_->log(5, __FILE__, __LINE__, "%s", text.c_str());
    std::lock_guard<std::mutex> lock(mutex_);
    lastError_ = text;
    if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
  } else if (!exited) {
    // End of the channel: the child is on its way out; it gets its grace, then the kill.
    bool ended = false;
    if (pidfd_ >= 0) {
      pollfd fd = {pidfd_, POLLIN, 0};
      ended = ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(kQuitGrace).count())) > 0;
    } else {
      for (int i = 0; i < 20 && !ended; ++i) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (reaped_ || ::waitpid(pid_, &exitStatus_, WNOHANG) == pid_) {
          reaped_ = true;
          ended = true;
        }
        if (!ended) std::this_thread::sleep_for(100ms);
      }
    }
    if (!ended) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!reaped_) ::kill(pid_, SIGKILL);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!reaped_) {
      while (::waitpid(pid_, &exitStatus_, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
    channelClosed_ = true;
    if (!malformed) {
      std::string text = "the node host process " + std::to_string(pid_) + " ended";
      if (WIFSIGNALED(exitStatus_)) {
        text += " by signal " + std::to_string(WTERMSIG(exitStatus_));
      } else if (WIFEXITED(exitStatus_)) {
        text += " with exit code " + std::to_string(WEXITSTATUS(exitStatus_));
      }
      lastError_ = KobString(text);
    }
    // Told only to a load or a run: an idle child's death shows at the next load, and
    // nothing is delivered to a caller that no longer waits for it.
    if (!deathSuppressed_ && (runActive_ || loadActive_)) {
      deathSuppressed_ = true;
      queue_.push_back(Item{Item::kDeath, Message{}, nullptr});
    }
    if (runActive_) {
      runActive_ = false;
      queue_.push_back(Item{Item::kRunDone, Message{}, done_});
      done_ = nullptr;
    }
  }
  koppChildEnded();
  changed_.notify_all();
}

void Runner::route(Message&& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (message.type) {
    case kMsgHello:
      helloSeen_ = true;
      helloVersion_ = message.ints[0];
      childPid_ = message.ints[1];
      changed_.notify_all();
      return;
    case kMsgReady:
      readySeen_ = true;
      ready_ = Reply{true, message.ints[0] != 0, message.texts[0], Table{}};
      changed_.notify_all();
      return;
    case kMsgLoadReply:
    case kMsgStatusReply: {
      // A reply nobody waits for any more (timed out) is dropped.
      auto waiting = replies_.find(message.ints[0]);
      if (waiting == replies_.end()) return;
      Reply& reply = waiting->second;
      reply.arrived = true;
      reply.ok = message.ints[1] != 0;
      if (message.type == kMsgLoadReply) {
        reply.error = message.texts[0];
      } else {
        reply.table = std::move(message.tables[0]);
      }
      changed_.notify_all();
      return;
    }
    case kMsgRunEnd:
      finalStatus_ = pairsOf(message.tables[0]);
      finalStatusValid_ = true;
      if (runActive_) {
        runActive_ = false;
        queue_.push_back(Item{Item::kRunDone, Message{}, done_});
        done_ = nullptr;
        changed_.notify_all();
      }
      return;
    default:
      // Reports belong to a load or a run; one that comes later (a node's own thread
      // going on after its run) is dropped, so none can be in flight when the run's owner
      // releases the runner.
      if (stopDelivery_ || !(runActive_ || loadActive_)) return;
      queue_.push_back(Item{Item::kCallback, std::move(message), nullptr});
      changed_.notify_all();
      return;
  }
}

void Runner::deliverQueued() {
  for (;;) {
    Item item;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopDelivery_) {
        queue_.clear();
        return;
      }
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      deliver(item);
    } catch (...) {
      // A callback's failure must not end the delivery of the rest.
      logger_->log(5, __FILE__, __LINE__, "a node host callback failed");
    }
  }
}

void Runner::deliver(Item& item) {
  if (item.kind == Item::kRunDone) {
    if (item.done) koEventPost(item.done, 0);
    return;
  }
  if (item.kind == Item::kDeath) {
    if (onDeath_) onDeath_(context_);
    return;
  }
  Message& m = item.message;
  switch (m.type) {
    case kMsgVariable:
      if (onVariable_) {
        onVariable_(context_, m.texts[0], m.texts[1], static_cast<int>(m.ints[0]), m.ints[1] != 0 ? 1 : 0,
                    m.ints[2] != 0 ? 1 : 0);
      }
      return;
    case kMsgStatusValue:
      if (onStatus_) onStatus_(context_, m.texts[0], m.texts[1]);
      return;
    case kMsgLog:
      if (onLog_) onLog_(context_, m.texts[0]);
      return;
    case kMsgCheckPoint:
      if (onCheckPoint_) onCheckPoint_(context_);
      return;
    case kMsgEvent:
      if (onEvent_) {
        auto* rows = new RowsCursor(pairsOf(m.tables[0]));
        struct Releaser {
          RowsCursor* rows;
          ~Releaser() { rows->release(); }
        } releaser{rows};
        onEvent_(context_, m.texts[0], 0, 0, rows);
      }
      return;
    case kMsgCompletion:
      if (onCompletion_) onCompletion_(context_, static_cast<int>(m.ints[0]), static_cast<int>(m.ints[1]));
      return;
    default:
      return;
  }
}

// The folder of the library (or program) this code was linked into.
KobString ownFolder() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&createNodeExecProc), &info) == 0 || !info.dli_fname) return KobString();
  std::string path = info.dli_fname;
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return KobString();
  return KobString(path.substr(0, slash));
}

}  // namespace
}  // namespace flowrunner

KobString nodeHostExecutablePath() {
  KobString path;
  KobConfigOptions* options = kobGetConfigOptions("");
  if (!options || !options->get(flowrunner::kKeyNodeHost, path) || path.isEmpty()) {
    const KobString folder = flowrunner::ownFolder();
    if (folder.isEmpty()) return KobString();
    path = KobString(folder.str() + "/" + flowrunner::kHostName);
  }
  if (::access(path.c_str(), X_OK) != 0) return KobString();
  return path;
}

NodeExecProcess* createNodeExecProc(int flags) {
  if (flowrunner::testing::ProcessFactory factory = flowrunner::processFactory.load()) return factory(flags);
  KobString path = nodeHostExecutablePath();
  if (path.isEmpty()) return nullptr;
  return new (std::nothrow) flowrunner::Runner(std::move(path));
}

flowrunner::testing::ProcessFactory flowrunner::testing::setProcessFactory(ProcessFactory factory) {
  return processFactory.exchange(factory);
}
