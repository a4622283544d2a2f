#pragma once
// Sending and receiving frames on a stream socket, for both ends.
#include <poll.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include <flowrunner/frame.h>

namespace flowrunner {

// Writes the bytes whole (MSG_NOSIGNAL, EINTR retried); false when the peer is gone, with
// the reason in error.
bool sendBytes(int fd, const std::string& bytes, KobString& error);
// Writes the messages as whole frames in one send; false when one cannot be encoded or
// the peer is gone, with the reason in error.
bool sendMessages(int fd, std::initializer_list<const Message*> messages, KobString& error);
inline bool sendMessage(int fd, const Message& message, KobString& error) {
  return sendMessages(fd, {&message}, error);
}

// poll(2) that first polls without blocking for up to kSpinNs (never past timeoutMs), as
// the platform's spin does: offering the CPU now and then (a socket's reader is woken onto
// the writer's CPU), and ending early on a busy machine. The peer's answer mostly comes
// within microseconds, and a blocked reader's wake-up costs tens of microseconds on a
// virtual machine whose idle CPUs halt, once on each side of every round trip; the spin is
// bounded, so an idle channel still costs nothing.
inline constexpr int32_t kSpinNs = 200000;
int pollSpinning(pollfd* fds, int count, int timeoutMs);

// Bytes received but not decoded yet.
class Inbox {
 public:
  explicit Inbox(Sender from) : from_(from) {}
  // Receives what is there (blocking, after a spin, unless dontWait) and decodes every whole frame into
  // out. 1 data came (out may still be empty), 0 end of stream, -1 a receive error or a
  // malformed frame (error says which), 2 nothing there (dontWait only).
  int receive(int fd, bool dontWait, std::vector<Message>& out, KobString& error);

 private:
  Sender from_;
  std::string buffer_;
  size_t start_ = 0;  // decoded bytes at the front of buffer_
};

}  // namespace flowrunner
