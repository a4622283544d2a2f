#pragma once
// What a test waits on while a run goes on: a gate another thread stops at, and the
// completion callback.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <kowf/we_exec.h>

// Where a node or a callback on another thread waits until the test opens it, so that the
// test can look at a run standing there.
class Gate {
 public:
  // On the waiting thread: tells that it arrived, then waits until opened.
  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  bool waitArrived(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

// Records the completion of a run and lets a test wait for it.
class CompleteCB : public WEExecCompleteCB {
 public:
  bool onComplete(bool ok, const KobString& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    success_ = ok;
    message_ = text;
    thread_ = std::this_thread::get_id();
    ++calls_;
    changed_.notify_all();
    return true;
  }
  bool waitDone(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_ > 0; });
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool success() {
    std::lock_guard<std::mutex> lock(mutex_);
    return success_;
  }
  KobString message() {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
  }
  // The thread that told the completion.
  std::thread::id thread() {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool success_ = false;
  KobString message_;
  std::thread::id thread_;
};
