// telnet.cpp: the Telnet option engine (see telnet.h).
#include "telnet/telnet.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace {

// Command bytes (RFC 854).
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
// Subcommands of TERMINAL-TYPE (RFC 1091).
constexpr uint8_t kTerminalTypeIs = 0;
constexpr uint8_t kTerminalTypeSend = 1;

constexpr uint8_t kOptionEcho = 1;
constexpr uint8_t kOptionSga = 3;
constexpr uint8_t kOptionTerminalType = 24;

// Controls the escape filter acts on (ECMA-48).
constexpr uint8_t kBel = 0x07;
constexpr uint8_t kCan = 0x18;
constexpr uint8_t kSub = 0x1a;
constexpr uint8_t kEsc = 0x1b;

// The names we announce, in the order successive SEND requests cycle
// through, each with the data handler that applies once it is announced.
struct TerminalType {
  std::string_view name;
  TelnetHandler data_handler;
};
constexpr std::array<TerminalType, 2> kTerminalTypes{{
    {"NVT", TelnetHandler::kData},
    {"ANSI", TelnetHandler::kData},
}};
constexpr size_t kLongestTerminalType = 4;
static_assert([] {
  for (const TerminalType &t : kTerminalTypes)
    if (t.name.size() > kLongestTerminalType) return false;
  return true;
}());

void send_reply(const TelnetSink &sink, uint8_t command, uint8_t option) {
  const uint8_t reply[3] = {kIac, command, option};
  sink.reply(sink.context, std::span<const uint8_t>(reply));
}

// Each option answers only where its rules call for it. DO SGA and DONT SGA
// are answered with DO SGA and DONT SGA (not WILL/WONT) on purpose: peers in
// the field may rely on exactly these answers.

void negotiate_echo(TelnetState &state, const TelnetSink &sink, uint8_t command) {
  switch (command) {
    case kWill:
      if (state.echo == 1) {
        state.echo = 0;
        send_reply(sink, kDo, kOptionEcho);
      }
      break;
    case kWont:
      if (state.echo == 0) {
        state.echo = 1;
        send_reply(sink, kDont, kOptionEcho);
      }
      break;
    case kDo:
    case kDont:
      send_reply(sink, kWont, kOptionEcho);
      break;
  }
}

void negotiate_sga(TelnetState &state, const TelnetSink &sink, uint8_t command) {
  switch (command) {
    case kWill:
      if (state.line_mode == 1) {
        state.line_mode = 0;
        state.echo = 0;
        send_reply(sink, kDo, kOptionSga);
        send_reply(sink, kWill, kOptionSga);
        send_reply(sink, kDo, kOptionEcho);
      }
      break;
    case kWont:
      if (state.line_mode == 0) {
        state.line_mode = 1;
        send_reply(sink, kDont, kOptionSga);
        send_reply(sink, kWont, kOptionSga);
      }
      break;
    case kDo:
      if (state.line_mode == 1) send_reply(sink, kDo, kOptionSga);
      break;
    case kDont:
      if (state.line_mode == 0) send_reply(sink, kDont, kOptionSga);
      break;
  }
}

void negotiate_terminal_type(TelnetState &, const TelnetSink &sink, uint8_t command) {
  if (command == kWill) send_reply(sink, kDont, kOptionTerminalType);
  if (command == kDo) send_reply(sink, kWill, kOptionTerminalType);
}

// Refuses whatever the server offers or asks for; WONT and DONT already say
// what we would answer, so they need none.
void negotiate_refuse(const TelnetSink &sink, uint8_t command, uint8_t option) {
  if (command == kWill) send_reply(sink, kDont, option);
  if (command == kDo) send_reply(sink, kWont, option);
}

void negotiate(TelnetState &state, const TelnetSink &sink, uint8_t command, uint8_t option) {
  switch (option) {
    case kOptionEcho:
      negotiate_echo(state, sink, command);
      break;
    case kOptionSga:
      negotiate_sga(state, sink, command);
      break;
    case kOptionTerminalType:
      negotiate_terminal_type(state, sink, command);
      break;
    default:
      negotiate_refuse(sink, command, option);
      break;
  }
}

TelnetHandler subnegotiation_handler(uint8_t option) {
  return option == kOptionTerminalType ? TelnetHandler::kTerminalType : TelnetHandler::kDiscard;
}

// Answers the first SEND of a request with the next name of the list and
// discards the rest of the request, so that a run of SEND bytes costs one
// reply, not one each. The request's own IAC SE then switches to that name's
// data handler.
void answer_terminal_type(TelnetState &state, const TelnetSink &sink, uint8_t byte) {
  if (byte != kTerminalTypeSend) return;
  state.terminal_type = (state.terminal_type + 1) % static_cast<int32_t>(kTerminalTypes.size());
  const std::string_view name = kTerminalTypes[state.terminal_type].name;
  std::array<uint8_t, 6 + kLongestTerminalType> reply{kIac, kSb, kOptionTerminalType,
                                                      kTerminalTypeIs};
  // The static_assert above already bounds the names; the min lets the
  // optimiser see that bound too.
  const size_t n = std::min(name.size(), kLongestTerminalType);
  std::memcpy(reply.data() + 4, name.data(), n);
  size_t len = 4 + n;
  reply[len++] = kIac;
  reply[len++] = kSe;
  sink.reply(sink.context, std::span<const uint8_t>(reply.data(), len));
  state.handler = TelnetHandler::kDiscard;
}

bool in_range(uint8_t byte, uint8_t low, uint8_t high) { return byte >= low && byte <= high; }

void end_escape(TelnetState &state) {
  state.escape = TelnetEscape::kNone;
  state.escape_length = 0;
}

// Offers |byte| to the open escape sequence. True when the byte belongs to it
// and is dropped (the sequence may have ended with it); false when the
// sequence ended before the byte, which is then the caller's to read afresh.
bool escape_takes(TelnetState &state, uint8_t byte) {
  if (state.escape_length >= kTelnetEscapeLimit) {
    end_escape(state);
    return false;
  }
  if (byte == kCan || byte == kSub) {
    end_escape(state);
    return true;
  }
  ++state.escape_length;
  switch (state.escape) {
    case TelnetEscape::kEscape:
      if (byte == '[') {
        state.escape = TelnetEscape::kCsi;
        return true;
      }
      if (byte == ']') {
        state.escape = TelnetEscape::kOsc;
        return true;
      }
      [[fallthrough]];
    case TelnetEscape::kIntermediate:
      if (in_range(byte, 0x20, 0x2f)) {
        state.escape = TelnetEscape::kIntermediate;
        return true;
      }
      if (in_range(byte, 0x30, 0x7e)) {
        end_escape(state);
        return true;
      }
      break;
    case TelnetEscape::kCsi:
      if (in_range(byte, 0x20, 0x3f)) return true;
      if (in_range(byte, 0x40, 0x7e)) {
        end_escape(state);
        return true;
      }
      break;
    case TelnetEscape::kOsc:
      if (byte == kBel) {
        end_escape(state);
        return true;
      }
      // An ESC ends the string: as ESC \ (the string terminator) it is then
      // dropped as a two-byte sequence, and any other ESC begins its own.
      if (byte != kEsc) return true;
      break;
    case TelnetEscape::kNone:
      break;
  }
  end_escape(state);
  return false;
}

// The data handler: escape sequences and NUL bytes stay behind, every other
// byte goes to the sink.
void filter_data(TelnetState &state, const TelnetSink &sink, uint8_t byte) {
  if (state.escape != TelnetEscape::kNone && escape_takes(state, byte)) return;
  if (byte == kEsc) {
    state.escape = TelnetEscape::kEscape;
    state.escape_length = 1;
  } else if (byte != 0) {
    sink.data(sink.context, byte);
  }
}

void handle_byte(TelnetState &state, const TelnetSink &sink, uint8_t byte) {
  switch (state.handler) {
    case TelnetHandler::kData:
      filter_data(state, sink, byte);
      break;
    case TelnetHandler::kTerminalType:
      answer_terminal_type(state, sink, byte);
      break;
    case TelnetHandler::kDiscard:
    case TelnetHandler::kNone:
      break;
  }
}

TelnetHandler announced_data_handler(const TelnetState &state) {
  const auto index = static_cast<size_t>(state.terminal_type);
  return index < kTerminalTypes.size() ? kTerminalTypes[index].data_handler : TelnetHandler::kData;
}

}  // namespace

void telnet_init(TelnetState &state) { state = TelnetState{}; }

void telnet_reset(TelnetState &state) {
  state = TelnetState{};
  state.parse = static_cast<TelnetParse>(0);
  state.handler = TelnetHandler::kNone;
}

void telnet_input(TelnetState &state, const TelnetSink &sink, uint8_t byte) {
  switch (state.parse) {
    case TelnetParse::kData:
      if (byte == kIac) {
        // Commands are read beneath the escape filter: a sequence cut by one
        // must not hide it, nor the data after it.
        end_escape(state);
        state.parse = TelnetParse::kAfterIac;
      } else {
        handle_byte(state, sink, byte);
      }
      break;

    case TelnetParse::kAfterIac:
      state.parse = TelnetParse::kData;
      if (byte == kSe) {
        state.handler = announced_data_handler(state);
      } else if (byte >= kSb && byte <= kDont) {
        state.pending_command = byte;
        state.parse = TelnetParse::kAfterCommand;
      } else if (byte == kIac) {
        handle_byte(state, sink, byte);
      }
      // GA .. NOP (241-249) and bytes that are no command: nothing to do.
      break;

    case TelnetParse::kAfterCommand:
      state.parse = TelnetParse::kData;
      if (state.pending_command == kSb) {
        state.handler = subnegotiation_handler(byte);
      } else {
        negotiate(state, sink, static_cast<uint8_t>(state.pending_command), byte);
      }
      break;
  }
}

void telnet_input(TelnetState &state, const TelnetSink &sink, std::span<const uint8_t> bytes) {
  for (uint8_t byte : bytes) telnet_input(state, sink, byte);
}
