// telnet.h: the Telnet option engine. It splits a received byte stream into
// data and commands (RFC 854), answers the server's option negotiations and
// terminal-type requests (RFC 1091), and filters NUL bytes and escape
// sequences out of the data. It never starts a negotiation, and it does no
// I/O of its own: data bytes and replies leave through a TelnetSink that the
// session supplies, so the engine runs the same from a socket loop, a unit
// test or a fuzzer.
//
// Options handled: ECHO (1), SUPPRESS-GO-AHEAD (3) and TERMINAL-TYPE (24);
// every other option is refused. One thread at a time drives a TelnetState
// (the session's worker), so it carries no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

// TelnetSink is where the engine's output goes. Both functions must be set;
// they are called on the thread that calls telnet_input, with no lock held
// by the engine, and receive |context| as their first argument.
//   data:  one data byte for the receive queue (never NUL, never ESC).
//   reply: one whole negotiation reply, to be sent on the connection at once
//          or dropped when there is none. |bytes| is valid only for the call.
struct TelnetSink {
  void *context = nullptr;
  void (*data)(void *context, uint8_t byte) = nullptr;
  void (*reply)(void *context, std::span<const uint8_t> bytes) = nullptr;
};

// TelnetParse is where the parser stands between two bytes.
enum class TelnetParse : int32_t {
  kData = 1,          // plain data
  kAfterIac = 2,      // an IAC was seen
  kAfterCommand = 3,  // IAC and SB/WILL/WONT/DO/DONT: the option byte is next
  kEscape = 4,        // inside an escape sequence, dropped up to an 'm'
};

// TelnetHandler is where bytes in plain-data position go: the data handler of
// the announced terminal type, or during a subnegotiation that option's
// subnegotiation handler. kNone only after telnet_reset.
enum class TelnetHandler : int32_t {
  kNone = 0,
  kData = 1,          // every byte but NUL to TelnetSink::data
  kTerminalType = 2,  // TERMINAL-TYPE subnegotiation: answers SEND
  kDiscard = 3,       // subnegotiation of an option we have none for
};

// TelnetState is the protocol state at the front of a Telnet session record.
// Fields change only through telnet_init, telnet_reset and telnet_input.
struct TelnetState {
  int32_t pending_command = 0;  // SB, WILL, WONT, DO or DONT awaiting its option
  TelnetParse parse = TelnetParse::kData;
  TelnetHandler handler = TelnetHandler::kData;
  int32_t echo = 0;            // 1 after the server said WONT ECHO
  int32_t line_mode = 0;       // 1 after the server said WONT SUPPRESS-GO-AHEAD
  int32_t terminal_type = 0;   // index of the terminal-type name sent last
};

// telnet_init puts |state| in its fresh form: every field zero, the parser
// in plain data and the byte handler the data handler.
void telnet_init(TelnetState &state);

// telnet_reset sets every field of |state| to zero, as a record is released.
// A reset state ignores input until telnet_init runs again.
void telnet_reset(TelnetState &state);

// telnet_input processes one received byte: data goes to |sink.data|, and any
// answer the byte completes goes to |sink.reply| as one call (a refusal or
// acknowledgement is IAC, command, option; a terminal-type answer is
// IAC SB 24 IS name IAC SE). A command cut off at the end of the input
// leaves |state| waiting for the rest. Never fails.
void telnet_input(TelnetState &state, const TelnetSink &sink, uint8_t byte);

// telnet_input feeds every byte of |bytes| in order, as the one-byte form.
void telnet_input(TelnetState &state, const TelnetSink &sink, std::span<const uint8_t> bytes);

// telnet_line_mode reports whether the server refused to suppress go-ahead:
// while true, the session sends caller data in whole lines.
inline bool telnet_line_mode(const TelnetState &state) { return state.line_mode != 0; }
