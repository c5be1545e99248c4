// queues.h: the two byte queues between a connection's caller threads and
// its worker, with their locks and the events a Wait sleeps on.
//
// Callers append to send_queue and read from recv_queue (and err_queue);
// the worker does the opposite. `send_lock` guards send_queue and
// send_shut; `recv_lock` guards recv_queue, err_queue, line_count,
// consumed and the setting and resetting of the events. When both are
// held, send_lock is taken first.
#pragma once

#include <atomic>
#include <cstdint>

#include "Ssh/buffer.h"
#include "net/net.h"
#include "net/thread.h"

struct SessionQueues {
  Buffer send_queue;
  // The SSH worker's side of the send queue: it takes all of send_queue at
  // once by swapping the two (so a caller's append never slides or copies
  // what waits) and sends from here without send_lock. Only the worker
  // touches it; send_taken_len is its length for the callers' count.
  Buffer send_taken;
  std::atomic<uint32_t> send_taken_len{0};
  Buffer recv_queue;
  // The remote command's stderr when it is kept apart (SSH); empty else.
  Buffer err_queue;
  Semaphore send_lock;
  Semaphore recv_lock;
  Event line_event;  // a line feed is queued and unread
  Event data_event;  // recv_queue or err_queue holds bytes
  int32_t line_count = 0;  // line feeds queued and unread
  // Bytes callers took from recv_queue since the worker last gave them back
  // to the peer as window (SSH).
  uint32_t consumed = 0;
  // The host closed its sending side (SshSendEof): Writes are refused, and
  // the worker ends the stream once the queue went out.
  bool send_shut = false;
  // A wake-up signalled by a Write that the worker has not yet seen, so
  // that a run of Writes costs one signal.
  std::atomic<bool> wake_pending{false};
  // data_event is owed for bytes queued with their wake-up held back
  // (queues_deliver with |hold|); under recv_lock.
  bool wake_owed = false;
};

// Unread bytes at which a held-back wake-up of the reader goes out at once.
inline constexpr uint32_t kWakeBatch = 262144;
// Bytes read and not yet given back as window at which a Read wakes the
// worker (SSH): a server whose window runs short gets it back at once,
// however long the worker's idle wait.
inline constexpr uint32_t kConsumedWakeAt = 262144;

// queues_wake signals the worker's wake object |wake| for a Write, unless a
// wake-up is pending already.
void queues_wake(SessionQueues &q, NetSocket *wake);
// queues_wake_seen is the worker's side, after its wait saw the wake
// object signalled: it clears the object, then lowers the flag, and the
// caller looks at the queue after that. The flag is up only while a signal
// stands behind it: a Write before the clear is seen by the look, one
// after the flag went down signals anew, and one in between finds the flag
// still up and leaves it to the look. (In the other order a Write between
// the two steps would raise the flag, signal, and lose its signal to the
// clear; every later Write would then find the flag up and wait for the
// worker's time-out.) |between|, when set, runs between the two steps: a
// test's seam for that interleaving.
void queues_wake_seen(SessionQueues &q, NetSocket *wake,
                      void (*between)(SessionQueues &, NetSocket *) = nullptr);

// queues_count_lines returns the line feeds among |len| bytes at |data|.
// It looks for them with memchr, so that bytes without any (bulk output)
// cost a fraction of a byte-by-byte count, which took a tenth of a fast
// download's time on each side of the queue.
int32_t queues_count_lines(const uint8_t *data, uint32_t len);

// queues_deliver appends received bytes to recv_queue under recv_lock,
// counting line feeds and setting the events. It returns false when the
// queue refused the bytes. With |hold| the reader's data_event is owed
// rather than set while fewer than kWakeBatch bytes are unread: during a
// bulk stream a reader woken for every packet slept and woke once per
// packet, a third of a shell download's time. The worker pays the debt with
// queues_release_wake before any wait longer than a short one; line_event
// is never held.
bool queues_deliver(SessionQueues &q, const uint8_t *data, uint32_t len, bool hold = false);
// queues_wake_held tells whether a wake-up is owed.
bool queues_wake_held(SessionQueues &q);
// queues_release_wake sets data_event if a wake-up is owed and bytes are
// still unread (a reader that took them all needs none).
void queues_release_wake(SessionQueues &q);
// queues_deliver_err appends stderr bytes to err_queue and sets
// data_event; false when the queue refused them.
bool queues_deliver_err(SessionQueues &q, const uint8_t *data, uint32_t len);
// queues_recv_len returns the unread byte count of recv_queue under
// recv_lock; queues_unread that of both receive queues.
uint32_t queues_recv_len(SessionQueues &q);
uint32_t queues_unread(SessionQueues &q);
