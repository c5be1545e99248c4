// The Telnet family: the byte-stream frame with the Telnet option engine
// between the socket and the receive queue, prompt detection on the data
// bytes, and line-mode sending while the server refuses to suppress
// go-ahead.
#include <memory>
#include <new>

#include "api/frame.h"
#include "api/stream_worker.h"
#include "brisklink.h"
#include "telnet/telnet.h"

namespace {

constexpr uint16_t kTelnetDefaultPort = 23;
// In line mode a queue this long goes out even without a line feed.
constexpr uint32_t kLineModeLimit = 1024;
constexpr int32_t kLoginSeen = 5;     // "login" matched, or the name was sent
constexpr int32_t kPasswordSeen = 4;  // "pass" matched, or the password was sent

Semaphore &telnet_api_lock() {
  // Never destroyed: workers may still run while the process exits.
  static Semaphore *lock = new Semaphore(1);
  return *lock;
}

void telnet_run(StreamSession &s);

constexpr StreamFamily kTelnetFamily = {
    .api_lock = telnet_api_lock,
    .default_port = kTelnetDefaultPort,
    .codes = kStreamCodes,
    .credential_max = kStreamCredentialMax,
    .refuse_long_credentials = false,
    .reports_stop = false,
    .login = nullptr,
    .run = telnet_run,
};

}  // namespace

struct TelnetSession : StreamSession {
  TelnetSession() : StreamSession(kTelnetFamily) { telnet_init(protocol); }
  ~TelnetSession() override { telnet_reset(protocol); }

  TelnetState protocol;
  int32_t password_match = 0;
  int32_t login_match = 0;
};

namespace {

// The prompt detectors follow the data bytes only, one byte at a time, so a
// prompt split across reads or interleaved with commands is still found. A
// byte that breaks a partial match is not tried again as a first letter.
void detect_prompts(TelnetSession &t, uint8_t c) {
  static constexpr char kLogin[] = "login";
  static constexpr char kPass[] = "pass";
  auto fold_first = [](int32_t match, uint8_t byte, char want) {
    return match == 0 ? (byte | 0x20) == want : byte == want;
  };
  if (t.login_match < kLoginSeen) {
    if (fold_first(t.login_match, c, kLogin[t.login_match])) {
      ++t.login_match;
    } else {
      t.login_match = 0;
    }
  }
  if (t.login_match == kLoginSeen && t.password_match < kPasswordSeen) {
    if (fold_first(t.password_match, c, kPass[t.password_match])) {
      ++t.password_match;
    } else {
      t.password_match = 0;
    }
  }
}

constexpr uint8_t kIac = 255;

struct TelnetProtocol final : StreamProtocol {
  explicit TelnetProtocol(TelnetSession &s) : StreamProtocol(s), telnet(s) {}
  TelnetSession &telnet;
  uint32_t scanned = 0;  // front bytes of send_queue known to hold no line feed

  bool take(uint32_t n) override {
    telnet_input(telnet.protocol, TelnetSink{this, sink_data, sink_reply},
                 std::span<const uint8_t>(chunk, n));
    return (login.step == kLoginUser && telnet.login_match == kLoginSeen) ||
           (login.step == kLoginPassword && telnet.password_match == kPasswordSeen);
  }

  void sent(LoginStep step) override {
    if (step == kLoginUser) telnet.login_match = kLoginSeen;
    if (step == kLoginPassword || (step == kLoginUser && telnet.no_password)) {
      telnet.password_match = kPasswordSeen;
    }
  }

  // In line mode a partial line stays queued until its line feed is written
  // or the queue reaches kLineModeLimit; the scan resumes where it stopped.
  uint32_t choose(const uint8_t *queued, uint32_t n) override {
    if (!telnet_line_mode(telnet.protocol) || n >= kLineModeLimit) {
      scanned = 0;
      return n;
    }
    for (uint32_t i = n; i > scanned; --i) {
      if (queued[i - 1] == '\n') {
        scanned = n - i;
        return i;
      }
    }
    scanned = n;
    return 0;
  }

  // A data byte 255 goes out as IAC IAC, or the server would take it and
  // the byte after it for a command.
  uint32_t encode(const uint8_t *in, uint32_t n, uint8_t *out) override {
    uint32_t len = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (in[i] == kIac) out[len++] = kIac;
      out[len++] = in[i];
    }
    return len;
  }

  static void sink_data(void *context, uint8_t byte) {
    TelnetSession &t = static_cast<TelnetProtocol *>(context)->telnet;
    queues_deliver(t, &byte, 1);
    detect_prompts(t, byte);
  }

  // Replies go out ahead of queued caller bytes.
  static void sink_reply(void *context, std::span<const uint8_t> bytes) {
    auto &p = *static_cast<TelnetProtocol *>(context);
    if (p.telnet.state.load() == kStateConnected) p.queue_reply(bytes);
  }
};

void telnet_run(StreamSession &s) {
  auto &t = static_cast<TelnetSession &>(s);
  auto p = std::unique_ptr<TelnetProtocol>(new (std::nothrow) TelnetProtocol(t));
  if (p) stream_worker_loop(t, *p);
}

}  // namespace

extern "C" {

TelnetSession *BRISKLINK_CALL TelnetCreate(void) {
  telnet_api_lock();
  return new (std::nothrow) TelnetSession();
}

}  // extern "C"

STREAM_EXPORTS(Telnet, TelnetSession)
