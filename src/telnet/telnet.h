// telnet.h: the Telnet option engine. It splits a received byte stream into
// data and commands (RFC 854), answers the server's option negotiations and
// terminal-type requests (RFC 1091), and filters NUL bytes and escape
// sequences out of the data. It never starts a negotiation, and it does no
// I/O of its own: data bytes and replies leave through a TelnetSink that the
// session supplies, so the engine runs the same from a socket loop, a unit
// test or a fuzzer.
//
// Options handled: ECHO (1), SUPPRESS-GO-AHEAD (3) and TERMINAL-TYPE (24);
// every other option is refused. A TERMINAL-TYPE subnegotiation is answered
// once, at its first SEND: a server that repeats SEND inside one request gets
// one name, not one per byte. One thread at a time drives a TelnetState (the
// session's worker), so it carries no lock.
//
// The escape filter sits above the command parser and sees only data bytes:
// commands are split off first, and subnegotiation bytes never reach it. It
// drops each escape sequence whole, ending it where ECMA-48 ends it:
//   ESC [ (CSI)  parameter and intermediate bytes (0x20-0x3F), then a final
//                byte (0x40-0x7E): ESC[1;31m, ESC[K, ESC[?2004h.
//   ESC ] (OSC)  a command string (a window title), any bytes up to BEL or
//                ESC \. Any other ESC also ends the string and begins a new
//                sequence.
//   ESC ...      any other ESC: intermediate bytes (0x20-0x2F), then a final
//                byte (0x30-0x7E): ESC =, ESC 7, ESC ( B.
// A sequence also ends, so that no data after it is lost:
//   - at CAN or SUB, which cancel it and are dropped with it: they belong to
//     the sequence, and the engine hands on no part of one;
//   - outside OSC, at a byte its grammar has no place for (a C0 control
//     such as CR or LF, DEL, a byte above 0x7F, a new ESC). The byte is then
//     read as if no sequence had been open: a control is data (NUL is still
//     dropped) and an ESC begins the next sequence. A terminal would obey the
//     control and go on with the sequence; ending it here means a broken
//     sequence costs no line of output after it;
//   - at any Telnet command: IAC leaves the sequence, and IAC IAC is a data
//     byte 255 after it;
//   - after kTelnetEscapeLimit bytes: the bytes that follow are data again.
// CAN and SUB outside a sequence are data.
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

// TelnetParse is where the command parser stands between two bytes.
enum class TelnetParse : int32_t {
  kData = 1,          // plain data (or subnegotiation bytes)
  kAfterIac = 2,      // an IAC was seen
  kAfterCommand = 3,  // IAC and SB/WILL/WONT/DO/DONT: the option byte is next
};

// TelnetEscape is where the escape filter stands between two data bytes.
enum class TelnetEscape : int32_t {
  kNone = 0,          // outside any sequence
  kEscape = 1,        // ESC seen
  kIntermediate = 2,  // ESC and intermediate bytes: a final byte is next
  kCsi = 3,           // inside ESC [
  kOsc = 4,           // inside the command string of ESC ]
};

// kTelnetEscapeLimit is the most bytes, ESC included, one escape sequence
// drops. Real control sequences are a few dozen bytes and window titles fit
// well inside it; without a bound, a stray ESC ] (or a server that never ends
// its sequence) would swallow all the data that follows. Longer strings
// (hyperlink and clipboard OSCs) show their tail as text, the price of that
// bound.
inline constexpr int32_t kTelnetEscapeLimit = 256;

// TelnetHandler is where bytes in plain-data position go: the data handler of
// the announced terminal type, or during a subnegotiation that option's
// subnegotiation handler. kNone only after telnet_reset.
enum class TelnetHandler : int32_t {
  kNone = 0,
  kData = 1,          // through the NUL and escape filters to TelnetSink::data
  kTerminalType = 2,  // TERMINAL-TYPE subnegotiation: answers its first SEND
  kDiscard = 3,       // subnegotiation we have no handler for, or the rest
                      // of a terminal-type request already answered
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
  TelnetEscape escape = TelnetEscape::kNone;
  int32_t escape_length = 0;   // bytes of the open sequence so far, ESC included
};

// telnet_init puts |state| in its fresh form: every field zero, the parser
// in plain data outside any escape sequence and the byte handler the data
// handler.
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
