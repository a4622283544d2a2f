// The frame protocol: round trips, frames that arrive in pieces, and a table of malformed
// frames each side must refuse; the node host's frame loop against a parent played by the
// test.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <flowrunner.h>
#include <kocore.h>

namespace {

using flowrunner::Message;
using flowrunner::Sender;
using flowrunner::Table;

// Encodes a message that must be valid; a refusal fails the test but still returns whatever is in
// out.
std::string encode(const Message& message) {
  std::string out;
  KobString error;
  EXPECT_TRUE(flowrunner::frEncodeFrame(message, out, error)) << error.str();
  return out;
}

// Returns 0 for a complete frame, 1 when more bytes are needed and -1 for a refused one. from
// names the side that sent the bytes, because each side may send only its own message types.
int decode(Sender from, const std::string& bytes, Message& out, size_t* used, KobString& error) {
  return flowrunner::frDecodeFrame(from, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, used,
                                   error);
}

// Four bytes, lowest first, on a machine of any byte order: 50 becomes 32 00 00 00 in hex.
std::string u32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A frame of type with the given payload bytes, its length as it should be.
std::string frame(uint8_t type, const std::string& payload) {
  // The length counts the type byte and the payload but not its own four bytes, so a one-byte
  // payload gives 2.
  return u32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

// A message with the full shape of a load: two integers, two texts and three tables.
Message loadMessage() {
  Message m;
  m.type = flowrunner::kMsgLoad;
  m.ints = {7, 1};
  m.texts = {KobString("NODE"), KobString()};  // a null text survives as null
  Table inputs;
  inputs.columns = {KobString("NAME"), KobString("VALUE")};
  // The explicit length 3 keeps the zero byte inside the text. The second row sets an empty text
  // beside a null one, which must not turn into each other on the way.
  inputs.rows = {{KobString("A"), KobString(std::string("b\0c", 3))}, {KobString(""), KobString()}};
  // The other two tables are edge shapes: one with neither columns nor rows, one with a column but
  // no rows.
  m.tables = {inputs, Table{}, Table{{KobString("X")}, {}}};
  return m;
}

TEST(FlowrunnerFrameTest, MessagesRoundTripAlsoInPieces) {
  const Message sent = loadMessage();
  const std::string bytes = encode(sent);
  // Tries every proper prefix, from no bytes at all to one byte short of the whole; each must ask
  // for more and not count as an error.
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Message partial;
    KobString error;
    // Starts at a wrong value so that the check below proves decode sets it to 0.
    size_t used = 99;
    EXPECT_EQ(decode(Sender::kParent, bytes.substr(0, cut), partial, &used, error), 1) << cut;
    EXPECT_EQ(used, 0u);
  }
  Message got;
  KobString error;
  size_t used = 0;
  ASSERT_EQ(decode(Sender::kParent, bytes + "trailing", got, &used, error), 0) << error.str();
  // Only the frame itself is consumed, which lets a reader drop these bytes and go on with what
  // follows.
  EXPECT_EQ(used, bytes.size());
  EXPECT_EQ(got.ints, sent.ints);
  ASSERT_EQ(got.texts.size(), 2u);
  EXPECT_EQ(got.texts[0].str(), "NODE");
  EXPECT_TRUE(got.texts[1].isNull());
  ASSERT_EQ(got.tables.size(), 3u);
  EXPECT_EQ(got.tables[0].rows[0][1].str(), std::string("b\0c", 3));
  EXPECT_TRUE(got.tables[0].rows[1][1].isNull());
  EXPECT_FALSE(got.tables[0].rows[1][0].isNull());
  EXPECT_EQ(got.tables[2].columns.size(), 1u);
}

TEST(FlowrunnerFrameTest, EncodingRefusesMessagesThatDoNotFitTheirType) {
  Message wrong;
  // The message carries no integers at all, so it does not fit its type.
  wrong.type = flowrunner::kMsgStatus;  // one integer
  std::string out;
  KobString error;
  EXPECT_FALSE(flowrunner::frEncodeFrame(wrong, out, error));
  Message ragged = loadMessage();
  // Leaves one cell in a row of a two-column table.
  ragged.tables[0].rows[0].pop_back();
  EXPECT_FALSE(flowrunner::frEncodeFrame(ragged, out, error));
  Message unknown;
  unknown.type = 99;
  EXPECT_FALSE(flowrunner::frEncodeFrame(unknown, out, error));
  // out is shared by all three attempts, so this shows that none of them left part of a frame
  // behind.
  EXPECT_TRUE(out.empty());
}

TEST(FlowrunnerFrameTest, MalformedFramesAreRefused) {
  const std::string i64(8, '\0');
  // A valid one-letter text in its encoded form: a null mark of 0, the length 1, then the byte. It
  // serves as a correct lead-in, so that the table after it is what gets refused.
  const std::string text = std::string(1, '\0') + u32(1) + "x";
  struct Case {
    const char* what;
    Sender from;
    std::string bytes;
  };
  // Each frame breaks one rule. Several are incomplete but must be refused at once and not
  // answered with 1: waiting for the rest would mean buffering up to the announced length. Counts
  // have to be checked against the bytes present, as with 2 columns by 0x40000000 rows in a tiny
  // frame. Rows without columns take no bytes, so the frame's size could not limit their number.
  const Case cases[] = {
      {"empty frame", Sender::kChild, u32(0)},
      {"over the limit", Sender::kChild, u32(flowrunner::kMaxFrameBytes + 1) + std::string(1, '\x20')},
      {"unknown type", Sender::kChild, frame(99, "")},
      {"a type of the other side", Sender::kChild, frame(flowrunner::kMsgRun, "")},
      {"the parent's own type", Sender::kParent, frame(flowrunner::kMsgRunEnd, "")},
      {"unknown type before the rest came", Sender::kChild, u32(100) + std::string(1, '\x63')},
      {"missing integer", Sender::kChild, frame(flowrunner::kMsgCompletion, i64)},
      {"trailing bytes", Sender::kChild, frame(flowrunner::kMsgCheckPoint, "x")},
      {"text past the frame", Sender::kChild, frame(flowrunner::kMsgLog, std::string(1, '\0') + u32(50) + "x")},
      {"bad null mark", Sender::kChild, frame(flowrunner::kMsgLog, std::string(1, '\2') + u32(0))},
      {"null text with bytes", Sender::kChild, frame(flowrunner::kMsgLog, std::string(1, '\1') + u32(1) + "x")},
      {"table larger than the frame", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(2) + u32(0x40000000))},
      {"too many columns", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(100000) + u32(0))},
      {"rows without columns", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(0) + u32(3))},
      {"table cut short", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(1) + u32(1) + text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message out;
    KobString error;
    size_t used = 0;
    // A refusal also has to give a reason and consume nothing.
    EXPECT_EQ(decode(c.from, c.bytes, out, &used, error), -1);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(used, 0u);
  }
}

}  // namespace

// ---- The node host's frame loop, served in this process over a socket pair

namespace {

// Stands in for a real node. It answers in fixed ways that the tests can recognise on the other
// end of the socket.
class FakeBackend final : public NodeHostBackend {
 public:
  bool load(const NodeHostLoad& request, NodeHostReporter* reporter, KobString& error) override {
    // run() gets no reporter of its own, so a load has to come before it.
    reporter_ = reporter;
    loaded = request.nodeType.str();
    // The one type name that fails; its error text must reach the parent in the load reply.
    if (loaded == "BAD") {
      error = KobString("no such type");
      return false;
    }
    return true;
  }
  void run() override {
    // These two reports must arrive in this order, ahead of the frame that ends the run.
    reporter_->status(KobString("S"), KobString("1"));
    reporter_->completion(4, 2);
  }
  void cancel() override { ++cancels; }
  bool status(std::vector<std::pair<KobString, KobString>>& rows) override {
    // This one row is expected both in the frame that ends a run and in the reply to a status
    // request.
    rows.emplace_back(KobString("K"), KobString("V"));
    return true;
  }
  // A plain string written by the host's side, so the tests read it only after joining the server
  // thread.
  std::string loaded;
  std::atomic<int> cancels{0};

 private:
  NodeHostReporter* reporter_ = nullptr;
};

// Runs nodeHostServe on a second thread with fds[1], while the test plays the parent on fds[0].
class NodeHostServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // A frame that never comes fails the test instead of hanging it.
    const timeval limit{10, 0};
    // After ten seconds without data recv fails, receive() returns type 0, and the test's check of
    // the type fails.
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    server = std::thread([this] { code = nodeHostServe(fds[1], &backend); });
  }
  void TearDown() override {
    ::shutdown(fds[0], SHUT_RDWR);
    // The shutdown comes first because the host may still be blocked waiting for a frame, and join
    // would then never return. The descriptors are closed only after the join, when the thread no
    // longer uses them. A test may have joined already, hence the check.
    if (server.joinable()) server.join();
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void sendRaw(const std::string& bytes) {
    // The ASSERT leaves only this helper, not the test that called it.
    ASSERT_EQ(::send(fds[0], bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  void send(const Message& message) { sendRaw(encode(message)); }
  // The next frame of the node host; type 0 when the channel ended.
  Message receive() {
    // Decodes before it reads, since one recv may bring several frames or part of one. With a
    // complete frame already in pending, recv is not called.
    for (;;) {
      Message out;
      KobString error;
      size_t used = 0;
      const int rc = flowrunner::frDecodeFrame(Sender::kChild, reinterpret_cast<const uint8_t*>(pending.data()),
                                               pending.size(), out, &used, error);
      EXPECT_GE(rc, 0) << error.str();
      if (rc == 0) {
        // Drops just the decoded frame; the bytes after it belong to the next call.
        pending.erase(0, used);
        return out;
      }
      char chunk[4096];
      const ssize_t n = ::recv(fds[0], chunk, sizeof chunk, 0);
      if (n <= 0) return Message{};
      pending.append(chunk, static_cast<size_t>(n));
    }
  }
  static Message make(uint8_t type, std::vector<int64_t> ints = {}) {
    Message m;
    m.type = type;
    m.ints = std::move(ints);
    return m;
  }

  int fds[2] = {-1, -1};
  FakeBackend backend;
  std::thread server;
  // Stays -1 until nodeHostServe returns, so a test must join the server before it reads the
  // result.
  std::atomic<int> code{-1};
  // Bytes received but not yet decoded, kept between calls of receive().
  std::string pending;
};

TEST_F(NodeHostServeTest, ServesALoadARunAndAStatusThenQuits) {
  Message hello = receive();
  ASSERT_EQ(hello.type, flowrunner::kMsgHello);
  EXPECT_EQ(hello.ints[0], flowrunner::kProtocolVersion);
  Message config = make(flowrunner::kMsgConfig);
  // The host stores these rows in the process-wide options. It runs in this process, so the test
  // can look the option up directly.
  config.tables.push_back(Table{{KobString("KEY"), KobString("VALUE")}, {{KobString("FR/TEST"), KobString("1")}}});
  send(config);
  Message ready = receive();
  ASSERT_EQ(ready.type, flowrunner::kMsgReady);
  EXPECT_EQ(ready.ints[0], 1);
  KobString option;
  EXPECT_TRUE(kobGetConfigOptions("")->get("FR/TEST", option));
  // A null value removes the option again, so that later tests in the process do not see it.
  kobGetConfigOptions("")->set("FR/TEST", KobString());

  // The failing load goes first to show that a refusal does not end the loop and that another load
  // can follow.
  for (const char* type : {"BAD", "GOOD"}) {
    // The 7 comes back as the first integer of the reply; the second tells whether the load
    // succeeded.
    Message load = make(flowrunner::kMsgLoad, {7, 0});
    load.texts = {KobString("N"), KobString(type)};
    load.tables = {Table{{KobString("NAME"), KobString("VALUE")}, {}}, Table{}, Table{}};
    send(load);
    Message reply = receive();
    ASSERT_EQ(reply.type, flowrunner::kMsgLoadReply);
    EXPECT_EQ(reply.ints[0], 7);
    EXPECT_EQ(reply.ints[1], std::string(type) == "GOOD" ? 1 : 0);
    if (std::string(type) == "BAD") {
      EXPECT_EQ(reply.texts[0].str(), "no such type");
    }
  }
  send(make(flowrunner::kMsgRun));
  Message status = receive();
  ASSERT_EQ(status.type, flowrunner::kMsgStatusValue);
  Message completion = receive();
  ASSERT_EQ(completion.type, flowrunner::kMsgCompletion);
  EXPECT_EQ(completion.ints, (std::vector<int64_t>{4, 2}));
  // The host sends this frame itself once run() is over; the backend never asks for it.
  Message end = receive();
  ASSERT_EQ(end.type, flowrunner::kMsgRunEnd);
  ASSERT_EQ(end.tables[0].rows.size(), 1u);  // the node's final status
  send(make(flowrunner::kMsgStatus, {9}));
  Message reply = receive();
  ASSERT_EQ(reply.type, flowrunner::kMsgStatusReply);
  EXPECT_EQ(reply.ints, (std::vector<int64_t>{9, 1}));
  EXPECT_EQ(reply.tables[0].rows[0][0].str(), "K");
  // Frames are served in the order sent, so the cancel is counted before the quit ends the loop.
  send(make(flowrunner::kMsgCancel));
  send(make(flowrunner::kMsgQuit));
  server.join();
  EXPECT_EQ(code.load(), 0);
  EXPECT_EQ(backend.cancels.load(), 1);
}

// The frames that came before a malformed one, in the same receive, are still served;
// then the node host ends with 1.
TEST_F(NodeHostServeTest, FramesBeforeAMalformedOneAreServed) {
  ASSERT_EQ(receive().type, flowrunner::kMsgHello);
  Message load = make(flowrunner::kMsgLoad, {3, 0});
  load.texts = {KobString("N"), KobString("GOOD")};
  load.tables = {Table{{KobString("NAME"), KobString("VALUE")}, {}}, Table{}, Table{}};
  // One send, so that both frames can reach the host in a single read; it has to answer the load
  // before it refuses type 99.
  sendRaw(encode(load) + frame(99, ""));
  Message reply = receive();
  ASSERT_EQ(reply.type, flowrunner::kMsgLoadReply);
  EXPECT_EQ(reply.ints, (std::vector<int64_t>{3, 1}));
  // No quit was sent: the host has to end by itself for this join to return.
  server.join();
  EXPECT_EQ(code.load(), 1);
  EXPECT_EQ(backend.loaded, "GOOD");
}

// A malformed frame from the parent ends the node host with 1, before anything it held
// is touched.
TEST_F(NodeHostServeTest, AMalformedFrameFromTheParentEndsTheNodeHost) {
  ASSERT_EQ(receive().type, flowrunner::kMsgHello);
  // Only the length and the type are sent. The length is one over the limit, so the host must give
  // up without waiting for a payload.
  sendRaw(u32(flowrunner::kMaxFrameBytes + 1) + std::string(1, static_cast<char>(flowrunner::kMsgLoad)));
  server.join();
  EXPECT_EQ(code.load(), 1);
  EXPECT_EQ(backend.loaded, "");
}

}  // namespace
