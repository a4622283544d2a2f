/*
 * Moves whole frames over a stream socket in both directions. Outgoing messages are all encoded
 * into one byte string before the first byte is written, so a message that cannot be encoded
 * leaves the stream untouched. Incoming bytes collect in the inbox, which gives out complete
 * frames and keeps a partial one for the next receive. Nothing here locks: callers must keep two
 * senders from mixing bytes on one descriptor, and two threads from sharing an inbox.
 */
#include "channel.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <kosync/ko_spin.h>

namespace flowrunner {

bool sendMessages(int fd, std::initializer_list<const Message*> messages, KobString& error) {
  std::string bytes;
  for (const Message* message : messages) {
    if (!frEncodeFrame(*message, bytes, error)) return false;
  }
  return sendBytes(fd, bytes, error);
}

bool sendBytes(int fd, const std::string& bytes, KobString& error) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // The socket may take only part: if 60 of 100 bytes go, the next pass sends from offset 60.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = KobString(std::string("sending to the node host channel failed: ") + kobErrnoText(errno).str());
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

int pollSpinning(pollfd* fds, int count, int timeoutMs) {
  using kosync::detail::Clock;
  const auto nfds = static_cast<nfds_t>(count);
  // On a single CPU a spin would only hold up the peer it waits for.
  if (timeoutMs == 0 || kosync::detail::oneCpu()) return ::poll(fds, nfds, timeoutMs);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int rc = 0;
  // A poll error (-1) also ends the spin and reaches the caller with its errno.
  auto ready = [&] { return (rc = ::poll(fds, nfds, 0)) != 0; };
  if (kosync::detail::spinUntil(ready, kSpinNs, timeoutMs > 0 ? &deadline : nullptr)) return rc;
  if (timeoutMs < 0) return ::poll(fds, nfds, -1);
  // Rounded up, so 0.3 ms left waits 1 ms instead of giving up early.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : ::poll(fds, nfds, static_cast<int>(left));
}

int Inbox::receive(int fd, bool dontWait, std::vector<Message>& out, KobString& error) {
  char chunk[65536];
  ssize_t n = 0;
  if (!dontWait) {
    pollfd one = {fd, POLLIN, 0};
    pollSpinning(&one, 1, -1);
  }
  for (;;) {
    n = ::recv(fd, chunk, sizeof chunk, dontWait ? MSG_DONTWAIT : 0);
    if (n >= 0 || errno != EINTR) break;
  }
  if (n < 0) {
    if (dontWait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 2;
    error = KobString(std::string("receiving from the node host channel failed: ") + kobErrnoText(errno).str());
    return -1;
  }
  if (n == 0) return 0;
  try {
    buffer_.append(chunk, static_cast<size_t>(n));
    for (;;) {
      Message message;
      size_t used = 0;
      const auto* data = reinterpret_cast<const uint8_t*>(buffer_.data()) + start_;
      const int rc = frDecodeFrame(from_, data, buffer_.size() - start_, message, &used, error);
      // Frames decoded before the malformed one are already in out.
      if (rc < 0) return -1;
      if (rc == 1) break;
      start_ += used;
      out.push_back(std::move(message));
    }
    // Drop what was decoded once it is most of the buffer, so the buffer stays bounded
    // by about one frame without moving bytes on every receive.
    if (start_ > 0 && start_ * 2 >= buffer_.size()) {
      // With 70 of 100 bytes decoded, the other 30 move to the front; with 40 decoded, nothing
      // moves yet.
      buffer_.erase(0, start_);
      start_ = 0;
    }
  } catch (...) {
    error = KobString("out of memory receiving from the node host channel");
    return -1;
  }
  return 1;
}

}  // namespace flowrunner
