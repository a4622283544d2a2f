// The frame protocol: round trips of every message kind, frames that arrive in pieces,
// and a table of malformed frames each side must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <flowrunner.h>

namespace {

using flowrunner::Message;
using flowrunner::Sender;
using flowrunner::Table;

std::string encode(const Message& message) {
  std::string out;
  KobString error;
  EXPECT_TRUE(flowrunner::frEncodeFrame(message, out, error)) << error.str();
  return out;
}

int decode(Sender from, const std::string& bytes, Message& out, size_t* used, KobString& error) {
  return flowrunner::frDecodeFrame(from, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out, used,
                                   error);
}

std::string u32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// A frame of type with the given payload bytes, its length as it should be.
std::string frame(uint8_t type, const std::string& payload) {
  return u32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(type)) + payload;
}

Message loadMessage() {
  Message m;
  m.type = flowrunner::kMsgLoad;
  m.ints = {7, 1};
  m.texts = {KobString("NODE"), KobString()};  // a null text survives as null
  Table inputs;
  inputs.columns = {KobString("NAME"), KobString("VALUE")};
  inputs.rows = {{KobString("A"), KobString(std::string("b\0c", 3))}, {KobString(""), KobString()}};
  m.tables = {inputs, Table{}, Table{{KobString("X")}, {}}};
  return m;
}

TEST(FlowrunnerFrameTest, MessagesRoundTripAlsoInPieces) {
  const Message sent = loadMessage();
  const std::string bytes = encode(sent);
  for (size_t cut = 0; cut < bytes.size(); ++cut) {
    Message partial;
    KobString error;
    size_t used = 99;
    EXPECT_EQ(decode(Sender::kParent, bytes.substr(0, cut), partial, &used, error), 1) << cut;
    EXPECT_EQ(used, 0u);
  }
  Message got;
  KobString error;
  size_t used = 0;
  ASSERT_EQ(decode(Sender::kParent, bytes + "trailing", got, &used, error), 0) << error.str();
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
  wrong.type = flowrunner::kMsgStatus;  // one integer
  std::string out;
  KobString error;
  EXPECT_FALSE(flowrunner::frEncodeFrame(wrong, out, error));
  Message ragged = loadMessage();
  ragged.tables[0].rows[0].pop_back();
  EXPECT_FALSE(flowrunner::frEncodeFrame(ragged, out, error));
  Message unknown;
  unknown.type = 99;
  EXPECT_FALSE(flowrunner::frEncodeFrame(unknown, out, error));
  EXPECT_TRUE(out.empty());
}

TEST(FlowrunnerFrameTest, MalformedFramesAreRefused) {
  const std::string i64(8, '\0');
  const std::string text = std::string(1, '\0') + u32(1) + "x";
  struct Case {
    const char* what;
    Sender from;
    std::string bytes;
  };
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
      {"table larger than the frame", Sender::kChild,
       frame(flowrunner::kMsgEvent, text + u32(2) + u32(0x40000000))},
      {"too many columns", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(100000) + u32(0))},
      {"rows without columns", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(0) + u32(3))},
      {"table cut short", Sender::kChild, frame(flowrunner::kMsgEvent, text + u32(1) + u32(1) + text)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Message out;
    KobString error;
    size_t used = 0;
    EXPECT_EQ(decode(c.from, c.bytes, out, &used, error), -1);
    EXPECT_FALSE(error.isEmpty());
    EXPECT_EQ(used, 0u);
  }
}

}  // namespace
