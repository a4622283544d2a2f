// Where records go: the capture sink in force, else the KOLOG/FILE file, else stderr.
#include <kotrace/testing.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "kotrace_internal.h"

struct kotrace::CaptureSink::State {
  std::vector<CapturedRecord> records;
};

namespace {

struct CaptureStack {
  // Guarded by mutex: the live sinks, newest last, and the records of every one of them.
  std::mutex mutex;
  std::vector<kotrace::CaptureSink::State*> sinks;
  // Atomic: sinks.size(), so that the normal path takes no lock.
  std::atomic<size_t> live{0};
};

struct FileSink {
  // Guarded by mutex (writers shared, reopening exclusive): the descriptor in use and
  // the KOLOG/FILE text it was opened for (null: stderr).
  std::shared_mutex mutex;
  int fd = STDERR_FILENO;
  KobString path;
  // Atomic: configuration generation + 1 whose KOLOG/FILE the descriptor reflects.
  std::atomic<uint64_t> checked{0};
};

// Both live until the process ends, so records from static destructors still land.
CaptureStack& captures() {
  static CaptureStack* const instance = new CaptureStack;
  return *instance;
}

FileSink& fileSink() {
  static FileSink* const instance = new FileSink;
  return *instance;
}

char levelLetter(int level) {
  if (level <= 1) return 'T';
  if (level == 2) return 'D';
  if (level == 3) return 'I';
  if (level == 4) return 'W';
  return 'E';
}

void writeAll(int fd, const char* data, size_t size) noexcept {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

// Follows KOLOG/FILE: reopens when the key changed since the last record.
void refreshFile(FileSink& sink) {
  KobConfigOptions* config = kobGetConfigOptions("");
  const uint64_t generation = config->generation() + 1;
  if (sink.checked.load(std::memory_order_acquire) == generation) return;
  // Read before locking: the configuration may itself log while it loads.
  KobString path;
  if (!config->get("KOLOG/FILE", path) || path.isEmpty()) path.setNull();
  std::unique_lock<std::shared_mutex> lock(sink.mutex);
  if (sink.checked.load(std::memory_order_relaxed) == generation) return;
  const bool same = path.isNull() ? sink.path.isNull() : (!sink.path.isNull() && path == sink.path);
  // A file that could not be opened is tried again on the next change.
  if (!same || (!path.isNull() && sink.fd == STDERR_FILENO)) {
    if (sink.fd != STDERR_FILENO) ::close(sink.fd);
    sink.fd = STDERR_FILENO;
    sink.path = path;
    if (!path.isNull()) {
      int fd = -1;
      if (path.view().find('\0') == std::string_view::npos)
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      else
        errno = EINVAL;
      if (fd >= 0) {
        sink.fd = fd;
      } else {
        std::string note = "kotrace: cannot open log file " + std::string(path.view()) + ": " +
                           kobErrnoText(errno).str() + "; writing to stderr\n";
        writeAll(STDERR_FILENO, note.data(), note.size());
      }
    }
  }
  sink.checked.store(generation, std::memory_order_release);
}

std::string formatLine(std::string_view category, int level, const char* file, int line, std::string_view text) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d %c ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(now.tv_nsec / 1000000),
                levelLetter(level));
  std::string out;
  out.reserve(64 + category.size() + text.size());
  out += stamp;
  out += category;
  out += ' ';
  out += file ? file : "";
  out += ':';
  out += std::to_string(line);
  out += ' ';
  out += text;
  out += '\n';
  return out;
}

bool capture(std::string_view category, int level, const char* file, int line, std::string_view text) {
  CaptureStack& stack = captures();
  if (stack.live.load(std::memory_order_acquire) == 0) return false;
  kotrace::CapturedRecord record;
  record.category = KobString(category);
  record.level = level;
  record.file = KobString(file ? file : "");
  record.line = line;
  record.text = KobString(text);
  std::lock_guard<std::mutex> lock(stack.mutex);
  if (stack.sinks.empty()) return false;
  stack.sinks.back()->records.push_back(std::move(record));
  return true;
}

}  // namespace

namespace kotrace::detail {

void emit(std::string_view category, int level, const char* file, int line, std::string_view text) noexcept {
  try {
    if (capture(category, level, file, line, text)) return;
    std::string record = formatLine(category, level, file, line, text);
    FileSink& sink = fileSink();
    refreshFile(sink);
    // One write per record keeps lines whole when threads and processes share the file.
    std::shared_lock<std::shared_mutex> lock(sink.mutex);
    writeAll(sink.fd, record.data(), record.size());
  } catch (...) {
  }
}

}  // namespace kotrace::detail

namespace kotrace {

CaptureSink::CaptureSink() : state_(new State) {
  CaptureStack& stack = captures();
  std::lock_guard<std::mutex> lock(stack.mutex);
  stack.sinks.push_back(state_);
  stack.live.store(stack.sinks.size(), std::memory_order_release);
}

CaptureSink::~CaptureSink() {
  CaptureStack& stack = captures();
  {
    std::lock_guard<std::mutex> lock(stack.mutex);
    for (auto it = stack.sinks.begin(); it != stack.sinks.end(); ++it) {
      if (*it == state_) {
        stack.sinks.erase(it);
        break;
      }
    }
    stack.live.store(stack.sinks.size(), std::memory_order_release);
  }
  delete state_;
}

std::vector<CapturedRecord> CaptureSink::records() const {
  std::lock_guard<std::mutex> lock(captures().mutex);
  return state_->records;
}

size_t CaptureSink::size() const {
  std::lock_guard<std::mutex> lock(captures().mutex);
  return state_->records.size();
}

bool CaptureSink::contains(std::string_view fragment) const { return count(fragment) > 0; }

size_t CaptureSink::count(std::string_view fragment) const {
  std::lock_guard<std::mutex> lock(captures().mutex);
  size_t n = 0;
  for (const CapturedRecord& record : state_->records)
    if (record.text.view().find(fragment) != std::string_view::npos) ++n;
  return n;
}

void CaptureSink::clear() {
  std::lock_guard<std::mutex> lock(captures().mutex);
  state_->records.clear();
}

}  // namespace kotrace
