// sink.cpp: the download's writer thread.
#include "Sftp/sink.h"

#include <unistd.h>

#include <cerrno>
#include <new>
#include <system_error>

bool SftpFileSink::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error &) {
    return false;
  }
  return true;
}

void SftpFileSink::finish() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
  }
  work_.notify_one();
  thread_.join();
}

bool SftpFileSink::room(uint64_t asked) {
  std::lock_guard<std::mutex> hold(lock_);
  if (failed_) return true;  // the worker sees the failure next
  if (held_ + asked <= kSftpSinkLimit) return true;
  ask_wake(kSftpSinkLimit / 2);
  rouse();
  return false;
}

bool SftpFileSink::push(uint64_t at, const char *data, uint32_t len) {
  std::lock_guard<std::mutex> hold(lock_);
  if (failed_) return false;
  try {
    std::string bytes;
    if (!spare_.empty()) {
      bytes = std::move(spare_.back());
      spare_.pop_back();
    }
    bytes.assign(data, len);
    blocks_.push_back(Block{at, std::move(bytes)});
  } catch (const std::bad_alloc &) {
    failed_ = true;
    return false;
  }
  held_ += len;
  if (held_ >= kSftpSinkBatch) rouse();
  return true;
}

void SftpFileSink::rouse() {
  if (!idle_ || blocks_.empty()) return;
  idle_ = false;
  work_.notify_one();
}

bool SftpFileSink::drained() {
  std::lock_guard<std::mutex> hold(lock_);
  if (held_ == 0 || failed_) return true;
  ask_wake(0);
  rouse();
  return false;
}

bool SftpFileSink::failed() {
  std::lock_guard<std::mutex> hold(lock_);
  return failed_;
}

void SftpFileSink::watch(std::atomic<uint32_t> *activity) {
  std::lock_guard<std::mutex> hold(lock_);
  activity_ = activity;
}

void SftpFileSink::ask_wake(uint64_t below) {
  wake_wanted_ = true;
  wake_below_ = below;
}

bool SftpFileSink::write_block(const Block &b) {
  if (cut_at_ >= 0) {
    const auto at = static_cast<off_t>(cut_at_);
    cut_at_ = -1;
    if (::ftruncate(fd_, at) != 0) return false;
  }
  auto at = static_cast<off_t>(b.at);
  const char *p = b.data.data();
  size_t left = b.data.size();
  while (left > 0) {
    const ssize_t n = ::pwrite(fd_, p, left, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    at += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void SftpFileSink::run() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (blocks_.empty()) {
      idle_ = true;
      work_.wait(hold, [&] { return !idle_ || ending_; });
      idle_ = false;
      if (blocks_.empty()) return;
    }
    Block b = std::move(blocks_.front());
    blocks_.pop_front();
    hold.unlock();
    const bool ok = write_block(b);
    hold.lock();
    held_ -= b.data.size();
    try {
      spare_.push_back(std::move(b.data));
    } catch (const std::bad_alloc &) {
      // The storage goes; the next push makes its own.
    }
    if (!ok) {
      // What is left would go after a gap: it is dropped.
      failed_ = true;
      blocks_.clear();
      held_ = 0;
    }
    if (activity_ != nullptr) activity_->store(1);
    const bool wake = wake_wanted_ && (failed_ || held_ <= wake_below_);
    if (wake) wake_wanted_ = false;
    if (wake) {
      hold.unlock();
      wake_(wake_context_);
      hold.lock();
    }
  }
}
