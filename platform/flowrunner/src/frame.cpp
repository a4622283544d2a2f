// Frame encoding and decoding. Everything received is outside input: lengths and counts
// are checked against what the frame really holds before anything is sized from them.
#include <flowrunner/frame.h>

#include <cstring>

namespace flowrunner {
namespace {

// Who may send a type, and how many fields of each kind it has. The payload is its integers, then
// its texts, then its tables, with no tags or counts of fields on the wire, so both ends must hold
// the same layouts: changing a number here changes the protocol.
struct Layout {
  Sender sender;
  uint8_t ints;
  uint8_t texts;
  uint8_t tables;
};

// The fields of each type; a type without an entry is unknown.
bool layoutOf(uint8_t type, Layout& layout) {
  switch (type) {
    case kMsgConfig:
      layout = {Sender::kParent, 0, 0, 1};
      return true;
    case kMsgLoad:
      layout = {Sender::kParent, 2, 2, 3};
      return true;
    case kMsgRun:
      layout = {Sender::kParent, 0, 0, 0};
      return true;
    case kMsgFinish:
      layout = {Sender::kParent, 1, 0, 0};
      return true;
    case kMsgCancel:
      layout = {Sender::kParent, 0, 0, 0};
      return true;
    case kMsgStatus:
      layout = {Sender::kParent, 1, 0, 0};
      return true;
    case kMsgQuit:
      layout = {Sender::kParent, 0, 0, 0};
      return true;
    case kMsgHello:
      layout = {Sender::kChild, 2, 0, 0};
      return true;
    case kMsgReady:
      layout = {Sender::kChild, 1, 1, 0};
      return true;
    case kMsgLoadReply:
      layout = {Sender::kChild, 2, 1, 0};
      return true;
    case kMsgStatusReply:
      layout = {Sender::kChild, 2, 0, 1};
      return true;
    case kMsgVariable:
      layout = {Sender::kChild, 3, 2, 0};
      return true;
    case kMsgStatusValue:
      layout = {Sender::kChild, 0, 2, 0};
      return true;
    case kMsgLog:
      layout = {Sender::kChild, 0, 1, 0};
      return true;
    case kMsgCheckPoint:
      layout = {Sender::kChild, 0, 0, 0};
      return true;
    case kMsgEvent:
      layout = {Sender::kChild, 0, 1, 1};
      return true;
    case kMsgCompletion:
      layout = {Sender::kChild, 2, 0, 0};
      return true;
    case kMsgRunEnd:
      layout = {Sender::kChild, 1, 0, 1};
      return true;
    default:
      return false;
  }
}

// The smallest encoded text: the null mark and the length.
constexpr size_t kMinTextBytes = 5;
// Column counts beyond this are no table a node reports.
constexpr uint32_t kMaxColumns = 4096;

// Lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
void putU32(std::string& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

void putI64(std::string& out, int64_t value) {
  // Shifting the unsigned bits keeps negative values exact: -1 goes out as eight ff bytes.
  const auto bits = static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
}

// The mark keeps null apart from empty: an empty text is five zero bytes, a null one is 01 and a
// zero length.
void putText(std::string& out, const KobString& text) {
  out.push_back(text.isNull() ? 1 : 0);
  putU32(out, static_cast<uint32_t>(text.view().size()));
  out.append(text.view());
}

uint32_t readU32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would run
  // into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Reads fields from one frame's payload; every read checks the bytes left first.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : p_(data), left_(size) {}

  bool i64(int64_t& value) {
    if (left_ < 8) return false;
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(p_[i]) << (8 * i);
    value = static_cast<int64_t>(bits);
    skip(8);
    return true;
  }
  bool u32(uint32_t& value) {
    if (left_ < 4) return false;
    value = readU32(p_);
    skip(4);
    return true;
  }
  // Sets value only on success. After a failure the reader may stand in the middle of a field, so
  // the rest of the frame cannot be read.
  bool text(KobString& value, KobString& error) {
    if (left_ < kMinTextBytes) return fail(error, "a text runs past the end of the frame");
    const uint8_t nullMark = p_[0];
    const uint32_t length = readU32(p_ + 1);
    skip(kMinTextBytes);
    if (nullMark > 1) return fail(error, "a text has a bad null mark");
    // Checked before the string is built, so a false length cannot cause a large allocation.
    if (length > left_) return fail(error, "a text is longer than the frame");
    if (nullMark == 1) {
      if (length != 0) return fail(error, "a null text carries bytes");
      value = KobString();
      return true;
    }
    value = KobString(std::string(reinterpret_cast<const char*>(p_), length));
    skip(length);
    return true;
  }
  // Layout: column count, row count, the column names, then the cells row by row. On failure value
  // may be partly filled.
  bool table(Table& value, KobString& error) {
    uint32_t columns = 0;
    uint32_t rows = 0;
    if (!u32(columns) || !u32(rows)) return fail(error, "a table header runs past the end of the frame");
    // Must come before the multiplication below: with at most 4096 columns and a 32-bit row count,
    // the cell and byte totals fit easily in 64 bits.
    if (columns > kMaxColumns) return fail(error, "a table has too many columns");
    // Each cell takes at least kMinTextBytes, so the counts cannot exceed what is left.
    const uint64_t cells = static_cast<uint64_t>(columns) * rows + columns;
    // Names count as cells: 2 columns and 3 rows make 8 texts, so at least 40 bytes must be left.
    if (cells * kMinTextBytes > left_) return fail(error, "a table holds more cells than the frame");
    // Without columns the cell total is 0 for any row count, so the check above would let billions
    // of empty rows through to the resize.
    if (columns == 0 && rows != 0) return fail(error, "a table without columns has rows");
    value.columns.resize(columns);
    for (KobString& name : value.columns) {
      if (!text(name, error)) return false;
    }
    value.rows.resize(rows);
    for (auto& row : value.rows) {
      row.resize(columns);
      for (KobString& cell : row) {
        if (!text(cell, error)) return false;
      }
    }
    return true;
  }
  size_t left() const { return left_; }

 private:
  void skip(size_t n) {
    p_ += n;
    left_ -= n;
  }
  static bool fail(KobString& error, const char* text) {
    error = KobString(text);
    return false;
  }
  const uint8_t* p_;
  size_t left_;
};

// Gives false so that the encoder can return it directly; the decoder drops that value with the
// comma operator and returns -1.
bool failWith(KobString& error, const char* text) {
  error = KobString(text);
  return false;
}

}  // namespace

// Decodes the frame at the front of data: 0 when one was decoded, 1 when more bytes are needed, -1
// when it is malformed or memory ran out. out is set only on 0, and used then tells how far to
// advance; otherwise used is 0.
int frDecodeFrame(Sender from, const uint8_t* data, size_t size, Message& out, size_t* used, KobString& error) {
  try {
    if (used) *used = 0;
    if (size < 4) return 1;
    const uint32_t length = readU32(data);
    // The length counts the type byte and the payload but not its own four bytes, so even a
    // message without fields has length 1.
    if (length == 0) return failWith(error, "empty frame"), -1;
    // Refused from the header alone, before a receiver buffers towards a length it would not
    // accept.
    if (length > kMaxFrameBytes) return failWith(error, "frame longer than the limit"), -1;
    if (size - 4 < length) {
      // The type is known as soon as its byte is here: a bad one need not wait for the rest.
      Layout early{};
      if (size > 4 && (!layoutOf(data[4], early) || early.sender != from)) {
        return failWith(error, "frame of an unknown type"), -1;
      }
      return 1;
    }
    Layout layout{};
    const uint8_t type = data[4];
    // A known type from the wrong end is refused too, so a child cannot send a parent's request.
    if (!layoutOf(type, layout) || layout.sender != from) return failWith(error, "frame of an unknown type"), -1;
    Message message;
    message.type = type;
    // The reader is confined to this frame: bytes of a following frame in the same buffer count as
    // past the end.
    Reader reader(data + 5, length - 1);
    message.ints.resize(layout.ints);
    for (int64_t& value : message.ints) {
      if (!reader.i64(value)) return failWith(error, "an integer runs past the end of the frame"), -1;
    }
    message.texts.resize(layout.texts);
    for (KobString& value : message.texts) {
      if (!reader.text(value, error)) return -1;
    }
    message.tables.resize(layout.tables);
    for (Table& value : message.tables) {
      if (!reader.table(value, error)) return -1;
    }
    // Leftover bytes mean the sender's layout differs from this one, so they are an error and not
    // ignored.
    if (reader.left() != 0) return failWith(error, "frame longer than its fields"), -1;
    out = std::move(message);
    // A finish message has one integer: length 9 (type and 8 bytes), so 13 bytes are used.
    if (used) *used = static_cast<size_t>(length) + 4;
    return 0;
  } catch (...) {
    error = KobString("out of memory decoding a frame");
    return -1;
  }
}

// Appends one frame to out, so several messages can be joined for a single send. The frame is
// built apart and appended last: a message that fails its checks adds nothing to out.
bool frEncodeFrame(const Message& message, std::string& out, KobString& error) {
  try {
    Layout layout{};
    if (!layoutOf(message.type, layout)) return failWith(error, "message of an unknown type");
    // The decoder takes the field counts from the type alone, so a missing or extra field would
    // make it misread what follows.
    if (message.ints.size() != layout.ints || message.texts.size() != layout.texts ||
        message.tables.size() != layout.tables) {
      return failWith(error, "message fields do not match its type");
    }
    std::string frame;
    // Holds the place of the length, which is known only once the fields are written.
    putU32(frame, 0);
    frame.push_back(static_cast<char>(message.type));
    for (int64_t value : message.ints) putI64(frame, value);
    for (const KobString& value : message.texts) putText(frame, value);
    for (const Table& table : message.tables) {
      if (table.columns.size() > kMaxColumns) return failWith(error, "a table has too many columns");
      putU32(frame, static_cast<uint32_t>(table.columns.size()));
      putU32(frame, static_cast<uint32_t>(table.rows.size()));
      for (const KobString& name : table.columns) putText(frame, name);
      for (const auto& row : table.rows) {
        // Row widths are not sent; a short or long row would shift every cell after it.
        if (row.size() != table.columns.size()) return failWith(error, "a table row has the wrong width");
        for (const KobString& cell : row) putText(frame, cell);
      }
      // Checked after each table so that an oversized message stops before the next table is
      // added; the check after the loop also covers messages without tables.
      if (frame.size() - 4 > kMaxFrameBytes) return failWith(error, "message longer than the frame limit");
    }
    const size_t length = frame.size() - 4;
    if (length > kMaxFrameBytes) return failWith(error, "message longer than the frame limit");
    // Fills in the reserved length in the byte order readU32 expects.
    for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xff);
    out.append(frame);
    return true;
  } catch (...) {
    error = KobString("out of memory encoding a frame");
    return false;
  }
}

}  // namespace flowrunner
