#pragma once
// The framed protocol between the engine and its node host, over one stream socket.
// A frame is `u32 length, u8 type, payload`, little-endian; length counts type and
// payload. Each message type has a fixed list of fields: integers (i64), texts
// (`u8 null, u32 length, bytes`) and tables (`u32 columns, u32 rows`, the column names,
// then the cells row by row, each a text). Both ends decode what they receive with
// frDecodeFrame, which accepts only whole, well-formed messages of the other side.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <kocore/ko_api.h>
#include <kocore/kob_string.h>

namespace flowrunner {

inline constexpr int64_t kProtocolVersion = 1;
// No frame, in either direction, is longer than this.
inline constexpr uint32_t kMaxFrameBytes = 64u << 20;

enum MsgType : uint8_t {
  // Parent to child.
  kMsgConfig = 1,  // table (KEY, VALUE): the parent's configuration
  kMsgLoad = 2,    // id, reinit, name, type, job inputs, inputs, variables
  kMsgRun = 3,
  kMsgFinish = 4,  // keep: 1 the child waits for the next load, 0 it quits
  kMsgCancel = 5,
  kMsgStatus = 6,  // id
  kMsgQuit = 7,
  // Child to parent.
  kMsgHello = 32,        // protocol version, pid
  kMsgReady = 33,        // ok, error text
  kMsgLoadReply = 34,    // id, ok, error text
  kMsgStatusReply = 35,  // id, ok, table (KEY, VALUE)
  kMsgVariable = 36,     // type, public, metric, name, value
  kMsgStatusValue = 37,  // key, value
  kMsgLog = 38,          // text
  kMsgCheckPoint = 39,
  kMsgEvent = 40,       // name, table (KEY, VALUE)
  kMsgCompletion = 41,  // state, slot
  kMsgRunEnd = 42,      // ok, table (KEY, VALUE): the node's status at the end
};

// Who sent a frame: a type of the other side is malformed.
enum class Sender { kParent, kChild };

struct Table {
  std::vector<KobString> columns;
  std::vector<std::vector<KobString>> rows;  // each as wide as columns
};

// One message: its fields by kind, each list in the order the type defines.
struct Message {
  uint8_t type = 0;
  std::vector<int64_t> ints;
  std::vector<KobString> texts;
  std::vector<Table> tables;
};

// Decodes the frame at the front of data[0..size): 0 a whole message in out, *used bytes;
// 1 more bytes are needed (nothing decoded); -1 malformed (an unknown type or one of the
// other direction, a length over kMaxFrameBytes, fields that do not fill the frame
// exactly, a ragged or oversized table, a null text with bytes), with the reason in
// error. Never reads outside the buffer and never allocates more than the frame holds.
KO_API int frDecodeFrame(Sender from, const uint8_t* data, size_t size, Message& out, size_t* used, KobString& error);

// Appends message as one frame to out; false (error says why) when its fields do not
// match its type, a table is ragged or the frame would exceed kMaxFrameBytes.
KO_API bool frEncodeFrame(const Message& message, std::string& out, KobString& error);

}  // namespace flowrunner
