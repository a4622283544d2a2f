// The node host's side of the channel. Two threads share the work: one at a time is the
// reader, which receives every frame, serves cancel and status at once and configuration,
// load and a finish that keeps the child itself; a run it takes on too, handing the
// reader's part to the other thread, which serves cancel and status while the node runs.
// So the frame that starts a run wakes one thread, not two. What comes while the node
// runs waits for the thread that runs it, in order.
#include <flowrunner/node_host.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include <kocore/kob_config.h>

#include "channel.h"

namespace flowrunner {
namespace {

using namespace std::chrono_literals;

// Once the parent is gone the node has this long to end before the process does.
constexpr auto kOrphanGrace = 2s;
// Reports held for a run's end are sent once they reach this size.
constexpr size_t kMostHeldBytes = size_t{64} * 1024;

std::vector<std::pair<KobString, KobString>> pairsOf(const Table& table) {
  std::vector<std::pair<KobString, KobString>> rows;
  if (table.columns.size() < 2) return rows;
  for (const auto& row : table.rows) rows.emplace_back(row[0], row[1]);
  return rows;
}

class Server final : public NodeHostReporter {
 public:
  Server(int fd, NodeHostBackend* backend) : fd_(fd), backend_(backend) {}

  int serve();

  // ---- NodeHostReporter
  void variable(const KobString& name, const KobString& value, int type, bool isPublic, bool metric) override {
    Message m;
    m.type = kMsgVariable;
    m.ints = {type, isPublic ? 1 : 0, metric ? 1 : 0};
    m.texts = {name, value};
    report(m);
  }
  void status(const KobString& key, const KobString& value) override {
    Message m;
    m.type = kMsgStatusValue;
    m.texts = {key, value};
    report(m);
  }
  void log(const KobString& text) override {
    Message m;
    m.type = kMsgLog;
    m.texts = {text};
    report(m);
  }
  void checkPoint() override {
    Message m;
    m.type = kMsgCheckPoint;
    report(m);
  }
  void event(const KobString& name, const std::vector<std::pair<KobString, KobString>>& data) override {
    Message m;
    m.type = kMsgEvent;
    m.texts = {name};
    Table rows;
    rows.columns = {KobString("KEY"), KobString("VALUE")};
    for (const auto& [key, value] : data) rows.rows.push_back({key, value});
    m.tables.push_back(std::move(rows));
    report(m);
  }
  void completion(int state, int childSlot) override {
    Message m;
    m.type = kMsgCompletion;
    m.ints = {state, childSlot};
    // What a running node reports from its completion on goes with the run's end, in one
    // send: the parent acts on the completion only at that end anyway.
    report(m, running_.load());
  }

 private:
  bool send(const Message& message) {
    try {
      KobString error;
      std::lock_guard<std::mutex> lock(sendMutex_);
      return sendMessage(fd_, message, error);
    } catch (...) {
      return false;
    }
  }
  // A report of the node: sent at once, or held for the run's end once holding has
  // begun (hold begins it).
  void report(const Message& message, bool hold = false) {
    try {
      KobString error;
      std::lock_guard<std::mutex> lock(sendMutex_);
      if (hold) holding_ = true;
      if (!holding_) {
        sendMessage(fd_, message, error);
        return;
      }
      if (!frEncodeFrame(message, held_, error)) return;
      // A node that goes on reporting long after its completion is not held up for it.
      if (held_.size() >= kMostHeldBytes) {
        sendBytes(fd_, held_, error);
        held_.clear();
      }
    } catch (...) {
      // Out of memory: the report is dropped like one the parent cannot take.
    }
  }
  // Sends the run's end after what was held for it.
  void endRun(const Message& end) {
    try {
      KobString error;
      std::lock_guard<std::mutex> lock(sendMutex_);
      holding_ = false;
      if (frEncodeFrame(end, held_, error)) sendBytes(fd_, held_, error);
      held_.clear();
    } catch (...) {
      holding_ = false;
      held_.clear();
    }
  }
  // Both threads: the reader's part or queued work, until the end.
  void work();
  // The reader's part, until it takes on a run (true, with busy_ set and the part handed
  // on) or the channel ends (false). mutex_ held by lock on entry and exit.
  bool read(std::unique_lock<std::mutex>& lock, Message& taken);
  // A frame for the reader: true when it is a run or an end the reader takes on itself.
  // mutex_ held by lock.
  bool serveFrame(std::unique_lock<std::mutex>& lock, Message& message);
  // A queued or taken-on item; mutex_ not held.
  void perform(const Message& message);
  // Performs an item for which busy_ was set, then gives the backend back. mutex_ held by
  // lock, released meanwhile.
  void performTaken(std::unique_lock<std::mutex>& lock, const Message& message) {
    lock.unlock();
    perform(message);
    lock.lock();
    busy_ = false;
    // Only queued work or the end wait for the backend; an idle thread is left asleep.
    if (!work_.empty() || channelGone_ || quitting_) changed_.notify_all();
  }
  void load(const Message& message);
  void configure(const Message& message);
  // The channel ended while the reader waited on it; mutex_ held by lock.
  void channelEnded(std::unique_lock<std::mutex>& lock, int got, const KobString& error);
  // Nothing more will be done: both threads leave. mutex_ held.
  bool ending() const { return quitting_ || (channelGone_ && !busy_ && work_.empty()); }
  void quit() {
    quitting_ = true;
    // Wakes a reader out of its receive.
    ::shutdown(fd_, SHUT_RDWR);
    changed_.notify_all();
  }
  // The node's status rows; ok 1 when it has a node object to ask.
  Table statusTable(int64_t& ok) {
    Table rows;
    rows.columns = {KobString("KEY"), KobString("VALUE")};
    std::vector<std::pair<KobString, KobString>> status;
    ok = backend_->status(status) ? 1 : 0;
    for (auto& [key, value] : status) rows.rows.push_back({key, value});
    return rows;
  }

  // Constant after construction
  const int fd_;
  NodeHostBackend* const backend_;

  // Guarded by sendMutex_: whole frames on the channel
  std::mutex sendMutex_;
  bool holding_ = false;  // the run's reports are held for its end
  std::string held_;

  // Guarded by the reader's part (reading_)
  Inbox inbox_{Sender::kParent};

  // Guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> received_;  // received, not served by a reader yet
  std::deque<Message> work_;      // behind a run, for the thread that runs it
  bool reading_ = false;          // a thread has the reader's part
  bool busy_ = false;             // a thread is in configuration, load or run: the backend is taken
  bool channelGone_ = false;
  bool malformed_ = false;
  bool quitting_ = false;

  // Atomic; set by the thread that runs the node, read by the reader
  std::atomic<bool> running_{false};
};

int Server::serve() {
  Message hello;
  hello.type = kMsgHello;
  hello.ints = {kProtocolVersion, static_cast<int64_t>(::getpid())};
  if (!send(hello)) return 1;
  std::thread other([this] { work(); });
  work();
  other.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return malformed_ ? 1 : 0;
}

void Server::work() {
  try {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (ending()) break;
      if (!busy_ && !work_.empty()) {
        const Message message = std::move(work_.front());
        work_.pop_front();
        busy_ = true;
        performTaken(lock, message);
        continue;
      }
      if (!reading_ && !channelGone_) {
        reading_ = true;
        Message taken;
        if (read(lock, taken)) performTaken(lock, taken);
        continue;
      }
      changed_.wait(lock);
    }
  } catch (...) {
    std::fprintf(stderr, "kowf-nodehost: out of memory\n");
    std::lock_guard<std::mutex> lock(mutex_);
    malformed_ = true;
    quit();
  }
}

bool Server::read(std::unique_lock<std::mutex>& lock, Message& taken) {
  std::vector<Message> messages;
  KobString error;
  int got = 1;
  for (;;) {
    if (quitting_) {
      reading_ = false;
      changed_.notify_all();
      return false;
    }
    // What came before the channel's end is served first; a run taken on meanwhile leaves
    // the end to the next reader, whose receive ends the same way.
    if (!received_.empty()) {
      Message message = std::move(received_.front());
      received_.pop_front();
      if (serveFrame(lock, message)) {
        taken = std::move(message);
        return true;
      }
      continue;
    }
    if (got <= 0) {
      channelEnded(lock, got, error);
      reading_ = false;
      changed_.notify_all();
      return false;
    }
    lock.unlock();
    got = inbox_.receive(fd_, false, messages, error);
    lock.lock();
    for (Message& message : messages) received_.push_back(std::move(message));
    messages.clear();
  }
}

bool Server::serveFrame(std::unique_lock<std::mutex>& lock, Message& message) {
  const bool idle = !busy_ && work_.empty();
  switch (message.type) {
    case kMsgCancel:
      lock.unlock();
      backend_->cancel();
      lock.lock();
      return false;
    case kMsgStatus: {
      lock.unlock();
      Message reply;
      reply.type = kMsgStatusReply;
      int64_t ok = 0;
      Table rows = statusTable(ok);
      reply.ints = {message.ints[0], ok};
      reply.tables.push_back(std::move(rows));
      send(reply);
      lock.lock();
      return false;
    }
    case kMsgQuit:
      if (running_) {
        lock.unlock();
        backend_->cancel();
        lock.lock();
      }
      break;
    case kMsgConfig:
    case kMsgLoad:
      // Short: served while the reader's part waits, one hand-over less.
      if (!idle) break;
      busy_ = true;
      performTaken(lock, message);
      return false;
    case kMsgFinish:
      // Keeping the child asks nothing of it.
      if (message.ints[0] != 0 && idle) return false;
      break;
    default:
      break;
  }
  if (!idle) {
    work_.push_back(std::move(message));
    changed_.notify_all();
    return false;
  }
  // A run (or the end) is taken on here; the other thread becomes the reader meanwhile.
  busy_ = true;
  reading_ = false;
  changed_.notify_all();
  return true;
}

void Server::perform(const Message& message) {
  switch (message.type) {
    case kMsgQuit: {
      std::lock_guard<std::mutex> lock(mutex_);
      quit();
      return;
    }
    case kMsgFinish:
      if (message.ints[0] == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        quit();
      }
      return;
    case kMsgConfig:
      configure(message);
      return;
    case kMsgLoad:
      load(message);
      return;
    case kMsgRun: {
      running_ = true;
      backend_->run();
      running_ = false;
      // The status the node ends with goes with the run's end, which spares the parent
      // the round trip of its last poll.
      Message end;
      end.type = kMsgRunEnd;
      end.ints = {0};
      end.tables.push_back(statusTable(end.ints[0]));
      endRun(end);
      return;
    }
    default:
      return;
  }
}

void Server::configure(const Message& message) {
  KobConfigOptions* options = kobGetConfigOptions("");
  bool ok = options != nullptr;
  for (const auto& [key, value] : pairsOf(message.tables[0])) {
    if (ok && !key.isEmpty()) ok = options->set(key.view(), value);
  }
  Message ready;
  ready.type = kMsgReady;
  ready.ints = {ok ? 1 : 0};
  ready.texts = {KobString(ok ? "" : "the node host could not take its configuration")};
  send(ready);
}

void Server::load(const Message& message) {
  Message reply;
  reply.type = kMsgLoadReply;
  KobString error;
  bool ok = false;
  try {
    NodeHostLoad request;
    request.reinit = message.ints[1] != 0;
    request.nodeName = message.texts[0];
    request.nodeType = message.texts[1];
    request.jobInputs = pairsOf(message.tables[0]);
    request.inputs = message.tables[1].rows;
    request.variables = message.tables[2].rows;
    // Rows shorter than the layout the backend reads would be read past their end.
    if (message.tables[1].columns.size() < 5 && !request.inputs.empty()) {
      error = KobString("the inputs came without their five columns");
    } else if (message.tables[2].columns.size() < 4 && !request.variables.empty()) {
      error = KobString("the variables came without their four columns");
    } else {
      ok = backend_->load(request, this, error);
    }
  } catch (...) {
    error = KobString("the node could not be loaded: out of memory");
    ok = false;
  }
  reply.ints = {message.ints[0], ok ? 1 : 0};
  reply.texts = {ok ? KobString("") : error};
  send(reply);
}

void Server::channelEnded(std::unique_lock<std::mutex>& lock, int got, const KobString& error) {
  channelGone_ = true;
  if (quitting_) return;  // its own shutdown
  malformed_ = got < 0;
  changed_.notify_all();
  if (malformed_) std::fprintf(stderr, "kowf-nodehost: malformed frame from the parent: %s\n", error.c_str());
  // The parent is gone (or spoke nonsense): the node is asked to stop, and the process
  // ends when it does not in time.
  if (running_) {
    lock.unlock();
    backend_->cancel();
    lock.lock();
  }
  if (!changed_.wait_for(lock, kOrphanGrace, [&] { return !busy_; })) {
    std::fflush(stderr);
    ::_exit(1);
  }
}

}  // namespace
}  // namespace flowrunner

int nodeHostServe(int fd, NodeHostBackend* backend) {
  if (!backend) return 1;
  try {
    flowrunner::Server server(fd, backend);
    return server.serve();
  } catch (...) {
    std::fprintf(stderr, "kowf-nodehost: out of memory\n");
    return 1;
  }
}
