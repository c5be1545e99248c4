// Fuzz target of the Telnet engine: arbitrary server bytes on a fresh state.
// Checks that only well-formed replies and filtered data come out, that each
// terminal-type request is answered at most once, that the state stays
// within its values (an escape sequence open only in data, never longer than
// its limit), and that feeding the input in two pieces gives exactly what one
// piece gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "telnet/telnet.h"

namespace {

void require(bool ok) {
  if (!ok) abort();
}

struct Output {
  std::string data;
  std::vector<std::string> replies;
  size_t terminal_type_answers = 0;
};

bool is_negotiation_reply(std::string_view r) {
  if (r.size() != 3 || static_cast<uint8_t>(r[0]) != 255) return false;
  const auto command = static_cast<uint8_t>(r[1]);
  return command >= 251 && command <= 254;
}

void on_data(void *context, uint8_t byte) {
  require(byte != 0 && byte != 27);  // NUL and ESC never pass the filters
  static_cast<Output *>(context)->data.push_back(static_cast<char>(byte));
}

void on_reply(void *context, std::span<const uint8_t> bytes) {
  auto &out = *static_cast<Output *>(context);
  const std::string reply(bytes.begin(), bytes.end());
  if (!is_negotiation_reply(reply)) {
    // The only other reply is the terminal-type answer, and successive
    // answers cycle ANSI, NVT, ANSI, ...
    const std::string_view name = out.terminal_type_answers % 2 == 0 ? "ANSI" : "NVT";
    const std::string expected = std::string("\xff\xfa\x18\x00", 4) + std::string(name) + "\xff\xf0";
    require(reply == expected);
    ++out.terminal_type_answers;
  }
  out.replies.push_back(reply);
}

void check_state(const TelnetState &s) {
  require(s.parse == TelnetParse::kData || s.parse == TelnetParse::kAfterIac ||
          s.parse == TelnetParse::kAfterCommand);
  require(s.handler == TelnetHandler::kData || s.handler == TelnetHandler::kTerminalType ||
          s.handler == TelnetHandler::kDiscard);
  require(s.echo == 0 || s.echo == 1);
  require(s.line_mode == 0 || s.line_mode == 1);
  require(s.terminal_type == 0 || s.terminal_type == 1);
  // Every IAC closes the sequence, and only data bytes open one.
  if (s.escape == TelnetEscape::kNone) {
    require(s.escape_length == 0);
  } else {
    require(s.escape == TelnetEscape::kEscape || s.escape == TelnetEscape::kIntermediate ||
            s.escape == TelnetEscape::kCsi || s.escape == TelnetEscape::kOsc);
    require(s.parse == TelnetParse::kData && s.handler == TelnetHandler::kData);
    require(s.escape_length >= 1 && s.escape_length <= kTelnetEscapeLimit);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::span<const uint8_t> input(data, size);

  Output whole;
  const TelnetSink whole_sink{&whole, on_data, on_reply};
  TelnetState whole_state;
  telnet_init(whole_state);
  size_t terminal_type_requests = 0;
  for (uint8_t byte : input) {
    const TelnetHandler before = whole_state.handler;
    telnet_input(whole_state, whole_sink, byte);
    check_state(whole_state);
    if (whole_state.handler == TelnetHandler::kTerminalType && before != TelnetHandler::kTerminalType)
      ++terminal_type_requests;
  }
  require(whole.data.size() <= size);
  require(whole.terminal_type_answers <= terminal_type_requests);

  const size_t split = size == 0 ? 0 : data[0] % (size + 1);
  Output pieces;
  const TelnetSink pieces_sink{&pieces, on_data, on_reply};
  TelnetState pieces_state;
  telnet_init(pieces_state);
  telnet_input(pieces_state, pieces_sink, input.first(split));
  telnet_input(pieces_state, pieces_sink, input.subspan(split));
  require(pieces.data == whole.data && pieces.replies == whole.replies);
  require(telnet_line_mode(pieces_state) == telnet_line_mode(whole_state));
  return 0;
}
