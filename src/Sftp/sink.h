// sink.h: the local file of a download, written on a thread of its own, so
// that the worker decrypts the next replies while the file system takes the
// last ones (pwrite into a page cache costs about as much as the
// decryption). The worker hands each block in file order with its offset;
// the sink holds at most kSftpSinkLimit bytes not yet written, and the
// worker asks for no more data than fits (SftpFileSink::room), so memory
// stays bounded and nothing is dropped while the file takes it. A write
// that fails stops the writes and is seen by the worker as the
// transfer's write error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

// Bytes handed to the sink and not yet written, at most.
inline constexpr uint32_t kSftpSinkLimit = 4u << 20;
// An idle writer is woken once this much waits (or once the worker waits
// for it): one wake per block would cost more than the writes it moves.
inline constexpr uint32_t kSftpSinkBatch = 256u << 10;

class SftpFileSink {
 public:
  // |fd| is written at the offsets given; it is cut at |cut_at| (-1: not
  // cut) before the first write. |wake| (with |wake_context|) signals the
  // worker from the writer thread when room or the end it waits for came.
  SftpFileSink(int fd, int64_t cut_at, void (*wake)(void *), void *wake_context)
      : fd_(fd), cut_at_(cut_at), wake_(wake), wake_context_(wake_context) {}
  ~SftpFileSink() { finish(); }
  SftpFileSink(const SftpFileSink &) = delete;
  SftpFileSink &operator=(const SftpFileSink &) = delete;

  // start makes the writer thread; false when none can be made.
  bool start();
  // finish writes what is still held (nothing after a failed write), ends
  // the thread and joins it. Called by the thread that started it.
  void finish();
  // cut_at is where the file is still to be cut (-1: cut or never to be);
  // valid once finish returned.
  int64_t cut_at() const { return cut_at_; }

  // ---- The worker's side ----
  // room tells whether |asked| more bytes fit besides those held; when not,
  // the writer wakes the worker once half the limit is free again.
  bool room(uint64_t asked);
  // push takes a copy of |len| bytes for offset |at|; false once a write
  // failed (or memory ran short): the transfer stops with the write error.
  bool push(uint64_t at, const char *data, uint32_t len);
  // drained tells whether every byte handed over is written; when not, the
  // writer wakes the worker once they are.
  bool drained();
  bool failed();
  // watch lets each write count as activity of the transfer's call
  // (|activity| null: no longer).
  void watch(std::atomic<uint32_t> *activity);

 private:
  struct Block {
    uint64_t at;
    std::string data;
  };
  void run();
  bool write_block(const Block &b);
  // asks_wake registers a wake for when held_ falls to |below| or a write
  // failed; the lock is held.
  void ask_wake(uint64_t below);
  // rouse wakes an idle writer when blocks wait; the lock is held.
  void rouse();

  const int fd_;
  int64_t cut_at_;
  void (*const wake_)(void *);
  void *const wake_context_;
  std::mutex lock_;
  std::condition_variable work_;
  std::deque<Block> blocks_;
  std::deque<std::string> spare_;  // written blocks' storage, for the next pushes
  bool idle_ = false;              // the writer waits for blocks
  uint64_t held_ = 0;  // bytes pushed and not yet written, the one being written included
  bool ending_ = false;
  bool failed_ = false;
  bool wake_wanted_ = false;
  uint64_t wake_below_ = 0;
  std::atomic<uint32_t> *activity_ = nullptr;
  std::thread thread_;
};
