// The node host's side of the channel: a command thread reads every frame, serves cancel,
// status and quit at once and hands configuration, load, run and finish to the main
// thread, which runs the node.
#include <flowrunner/node_host.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <kocore/kob_config.h>

#include "channel.h"

namespace flowrunner {
namespace {

using namespace std::chrono_literals;

// Once the parent is gone the node has this long to end before the process does.
constexpr auto kOrphanGrace = 2s;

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
    send(m);
  }
  void status(const KobString& key, const KobString& value) override {
    Message m;
    m.type = kMsgStatusValue;
    m.texts = {key, value};
    send(m);
  }
  void log(const KobString& text) override {
    Message m;
    m.type = kMsgLog;
    m.texts = {text};
    send(m);
  }
  void checkPoint() override {
    Message m;
    m.type = kMsgCheckPoint;
    send(m);
  }
  void event(const KobString& name, const std::vector<std::pair<KobString, KobString>>& data) override {
    Message m;
    m.type = kMsgEvent;
    m.texts = {name};
    Table rows;
    rows.columns = {KobString("KEY"), KobString("VALUE")};
    for (const auto& [key, value] : data) rows.rows.push_back({key, value});
    m.tables.push_back(std::move(rows));
    send(m);
  }
  void completion(int state, int childSlot) override {
    Message m;
    m.type = kMsgCompletion;
    m.ints = {state, childSlot};
    send(m);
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
  void commandLoop();
  // One frame for the command thread.
  void command(Message&& message);
  void load(const Message& message);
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

  std::mutex sendMutex_;  // whole frames on the channel

  // Guarded by mutex_
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> work_;  // for the main thread
  bool channelGone_ = false;
  bool malformed_ = false;
  bool mainDone_ = false;
  bool busy_ = false;  // a thread is in load or run: the backend is taken

  // Atomic; set by the main thread, read by the command thread
  std::atomic<bool> running_{false};
};

int Server::serve() {
  Message hello;
  hello.type = kMsgHello;
  hello.ints = {kProtocolVersion, static_cast<int64_t>(::getpid())};
  if (!send(hello)) return 1;
  std::thread reader([this] { commandLoop(); });
  int code = 0;
  for (;;) {
    Message message;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return (!work_.empty() && !busy_) || (channelGone_ && !busy_); });
      if (work_.empty()) {
        code = malformed_ ? 1 : 0;
        break;
      }
      message = std::move(work_.front());
      work_.pop_front();
      busy_ = true;
    }
    if (message.type == kMsgQuit) break;
    if (message.type == kMsgFinish) {
      if (message.ints[0] == 0) break;
    } else if (message.type == kMsgConfig) {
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
    } else if (message.type == kMsgLoad) {
      load(message);
    } else if (message.type == kMsgRun) {
      running_ = true;
      backend_->run();
      running_ = false;
      // The status the node ends with goes with the run's end, which spares the parent
      // the round trip of its last poll.
      Message end;
      end.type = kMsgRunEnd;
      end.ints = {0};
      end.tables.push_back(statusTable(end.ints[0]));
      send(end);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      busy_ = false;
    }
    changed_.notify_all();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainDone_ = true;
  }
  changed_.notify_all();
  // Wakes the command thread out of its receive.
  ::shutdown(fd_, SHUT_RDWR);
  reader.join();
  return code;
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

void Server::command(Message&& message) {
  switch (message.type) {
    case kMsgCancel:
      backend_->cancel();
      return;
    case kMsgStatus: {
      Message reply;
      reply.type = kMsgStatusReply;
      int64_t ok = 0;
      Table rows = statusTable(ok);
      reply.ints = {message.ints[0], ok};
      reply.tables.push_back(std::move(rows));
      send(reply);
      return;
    }
    case kMsgLoad: {
      // A load while the main thread idles is served here: one hand-over less.
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (busy_ || !work_.empty()) {
          work_.push_back(std::move(message));
          changed_.notify_all();
          return;
        }
        busy_ = true;
      }
      load(message);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        busy_ = false;
      }
      changed_.notify_all();
      return;
    }
    case kMsgQuit:
      if (running_) backend_->cancel();
      [[fallthrough]];
    default: {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back(std::move(message));
      changed_.notify_all();
      return;
    }
  }
}

void Server::commandLoop() {
  Inbox inbox(Sender::kParent);
  std::vector<Message> messages;
  KobString error;
  bool malformed = false;
  for (;;) {
    const int got = inbox.receive(fd_, false, messages, error);
    for (Message& message : messages) {
      try {
        command(std::move(message));
      } catch (...) {
        std::fprintf(stderr, "kowf-nodehost: a command failed\n");
      }
    }
    messages.clear();
    if (got < 0) malformed = true;
    if (got <= 0) break;
  }
  bool mainDone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    mainDone = mainDone_;
    channelGone_ = true;
    malformed_ = malformed;
  }
  changed_.notify_all();
  if (mainDone) return;
  if (malformed) std::fprintf(stderr, "kowf-nodehost: malformed frame from the parent: %s\n", error.c_str());
  // The parent is gone (or spoke nonsense): the node is asked to stop, and the process
  // ends when it does not in time.
  if (running_) backend_->cancel();
  std::unique_lock<std::mutex> lock(mutex_);
  if (!changed_.wait_for(lock, kOrphanGrace, [&] { return mainDone_; })) {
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
