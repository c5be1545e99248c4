// Golden transcripts of the Telnet engine: the bytes a server sends, and the
// data bytes and replies the engine must produce for them on a fresh state.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "telnet/telnet.h"

using namespace std::string_literals;

namespace {

#define IAC "\xff"
#define DONT "\xfe"
#define DO "\xfd"
#define WONT "\xfc"
#define WILL "\xfb"
#define SB "\xfa"
#define SE "\xf0"
#define NOP "\xf1"
#define GA "\xf9"
#define OPT_ECHO "\x01"
#define OPT_SGA "\x03"
#define OPT_TTYPE "\x18"
#define OPT_NAWS "\x1f"
#define TTYPE_SEND IAC SB OPT_TTYPE "\x01" IAC SE
#define TTYPE_IS(name) IAC SB OPT_TTYPE "\x00" name IAC SE
#define ESC "\x1b"
#define BEL "\x07"
#define CAN "\x18"
#define SUB "\x1a"

struct Case {
  const char *name;
  std::string input;
  std::string data;                  // bytes handed to the byte sink
  std::vector<std::string> replies;  // one entry per call of the reply sender
  bool line_mode = false;            // the line-mode flag afterwards
};

// The test name already says which case ran; GoogleTest would otherwise
// print the whole record as bytes in every listing.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

const Case kCases[] = {
    // Data, IAC IAC, ignored commands, the NUL filter.
    {"PlainData", "login: \r\n"s, "login: \r\n"s, {}},
    {"NulDropped", "a\0b\r\0c"s, "ab\rc"s, {}},
    {"IacIacIsData255", "a" IAC IAC "b"s, "a\xff" "b"s, {}},
    {"TwoByteCommandsIgnored", "a" IAC NOP "b" IAC GA "c" IAC SE "d" IAC "x" "e"s, "abcde"s, {}},

    // The escape filter: each sequence ends where its grammar ends it.
    {"ColourSequenceRemoved", "a" ESC "[1;31mb"s, "ab"s, {}},
    {"CsiEndsAtAnyFinalByte",
     "a" ESC "[Kb" ESC "[?2004hc" ESC "[2Jd" ESC "[He" ESC "[>0;1 pf"s, "abcdef"s, {}},
    {"OscEndsAtBelOrStringTerminator",
     "a" ESC "]0;user@host: ~" BEL "b" ESC "]2;t\xc3\xa9\r" ESC "\\c" ESC "]0;t" ESC "[Kd"s,
     "abcd"s, {}},
    {"ShortEscapeSequencesRemoved", "a" ESC "=b" ESC "7c" ESC "(Bd" ESC "#8e"s, "abcde"s, {}},
    {"CanSubCancelSequenceAndAreDropped",
     "a" ESC "[1;3" CAN "2mb" ESC "]0;t" SUB "c" ESC SUB "d" CAN SUB ""s, "a2mbcd" CAN SUB ""s, {}},
    {"ByteOutsideSequenceEndsItAndIsData",
     "a" ESC "[1\r\nb" ESC "[2\x7f" "c" ESC "\xc3\xa9" ESC "[\0d"s, "a\r\nb\x7f" "c\xc3\xa9" "d"s, {}},
    {"EscapeInsideSequenceStartsAnother", "a" ESC "[1" ESC "[2Jb" ESC ESC "=c" ESC "(" ESC "7d"s,
     "abcd"s, {}},
    {"IacEndsSequence", "a" ESC "[" IAC DO OPT_NAWS "1mb" ESC "]0;" IAC IAC "c"s, "a1mb\xff" "c"s,
     {IAC WONT OPT_NAWS ""s}},
    {"UnendingSequenceCutAtLimit", "a" ESC "["s + std::string(1000, '1') + "x",
     "a"s + std::string(1000 - (kTelnetEscapeLimit - 2), '1') + "x", {}},
    {"SubnegotiationNotFiltered",
     IAC SB OPT_TTYPE ESC "\x01" IAC SE IAC SB OPT_NAWS ESC "[\x00\x50" IAC SE "c"s, "c"s,
     {TTYPE_IS("ANSI") ""s}},

    // ECHO.
    {"WillEchoFreshUnanswered", IAC WILL OPT_ECHO ""s, ""s, {}},
    {"WontEchoAnsweredOnce", IAC WONT OPT_ECHO IAC WONT OPT_ECHO ""s, ""s,
     {IAC DONT OPT_ECHO ""s}},
    {"WillEchoAfterWontAnsweredOnce", IAC WONT OPT_ECHO IAC WILL OPT_ECHO IAC WILL OPT_ECHO ""s, ""s,
     {IAC DONT OPT_ECHO ""s, IAC DO OPT_ECHO ""s}},
    {"DoDontEchoRefused", IAC DO OPT_ECHO IAC DONT OPT_ECHO ""s, ""s,
     {IAC WONT OPT_ECHO ""s, IAC WONT OPT_ECHO ""s}},
    {"DoDontEchoRefusedWithFlagSet", IAC WONT OPT_ECHO IAC DO OPT_ECHO IAC DONT OPT_ECHO ""s, ""s,
     {IAC DONT OPT_ECHO ""s, IAC WONT OPT_ECHO ""s, IAC WONT OPT_ECHO ""s}},

    // SUPPRESS-GO-AHEAD.
    {"WillSgaFreshUnanswered", IAC WILL OPT_SGA ""s, ""s, {}},
    {"WontSgaEntersLineMode", IAC WONT OPT_SGA ""s, ""s,
     {IAC DONT OPT_SGA ""s, IAC WONT OPT_SGA ""s}, true},
    {"SecondWontSgaUnanswered", IAC WONT OPT_SGA IAC WONT OPT_SGA ""s, ""s,
     {IAC DONT OPT_SGA ""s, IAC WONT OPT_SGA ""s}, true},
    {"WillSgaLeavesLineMode", IAC WONT OPT_SGA IAC WILL OPT_SGA ""s, ""s,
     {IAC DONT OPT_SGA ""s, IAC WONT OPT_SGA ""s, IAC DO OPT_SGA ""s, IAC WILL OPT_SGA ""s,
      IAC DO OPT_ECHO ""s}},
    {"WillSgaClearsEchoFlag", IAC WONT OPT_ECHO IAC WONT OPT_SGA IAC WILL OPT_SGA IAC WONT OPT_ECHO ""s,
     ""s,
     {IAC DONT OPT_ECHO ""s, IAC DONT OPT_SGA ""s, IAC WONT OPT_SGA ""s, IAC DO OPT_SGA ""s,
      IAC WILL OPT_SGA ""s, IAC DO OPT_ECHO ""s, IAC DONT OPT_ECHO ""s}},
    {"DoSgaFreshUnanswered", IAC DO OPT_SGA ""s, ""s, {}},
    {"DoSgaInLineModeAnsweredDo", IAC WONT OPT_SGA IAC DO OPT_SGA ""s, ""s,
     {IAC DONT OPT_SGA ""s, IAC WONT OPT_SGA ""s, IAC DO OPT_SGA ""s}, true},
    {"DontSgaFreshAnsweredDont", IAC DONT OPT_SGA ""s, ""s, {IAC DONT OPT_SGA ""s}},
    {"DontSgaInLineModeUnanswered", IAC WONT OPT_SGA IAC DONT OPT_SGA ""s, ""s,
     {IAC DONT OPT_SGA ""s, IAC WONT OPT_SGA ""s}, true},

    // TERMINAL-TYPE.
    {"WillTtypeRefused", IAC WILL OPT_TTYPE ""s, ""s, {IAC DONT OPT_TTYPE ""s}},
    {"DoTtypeAccepted", IAC DO OPT_TTYPE ""s, ""s, {IAC WILL OPT_TTYPE ""s}},
    {"WontDontTtypeUnanswered", IAC WONT OPT_TTYPE IAC DONT OPT_TTYPE ""s, ""s, {}},
    {"TtypeSendAnsweredAnsi", IAC DO OPT_TTYPE TTYPE_SEND "ok"s, "ok"s,
     {IAC WILL OPT_TTYPE ""s, TTYPE_IS("ANSI") ""s}},
    {"TtypeSendCycles", TTYPE_SEND TTYPE_SEND TTYPE_SEND ""s, ""s,
     {TTYPE_IS("ANSI") ""s, TTYPE_IS("NVT") ""s, TTYPE_IS("ANSI") ""s}},
    {"TtypeSendRunAnsweredOnce", IAC SB OPT_TTYPE "\x01\x01\x01\x01" IAC SE TTYPE_SEND ""s, ""s,
     {TTYPE_IS("ANSI") ""s, TTYPE_IS("NVT") ""s}},
    {"TtypeSubnegotiationIgnoresOtherBytes", IAC SB OPT_TTYPE "x" IAC IAC "\x00\x02" IAC SE "y"s, "y"s,
     {}},

    // Every other option, and subnegotiations without a handler.
    {"WillOtherRefused", IAC WILL OPT_NAWS ""s, ""s, {IAC DONT OPT_NAWS ""s}},
    {"DoOtherRefused", IAC DO OPT_NAWS ""s, ""s, {IAC WONT OPT_NAWS ""s}},
    {"WontDontOtherUnanswered", IAC WONT OPT_NAWS IAC DONT OPT_NAWS ""s, ""s, {}},
    {"AnyOptionCodeRefused", IAC DO "\x00" IAC WILL IAC IAC DO "\x27"s, ""s,
     {IAC WONT "\x00"s, IAC DONT IAC ""s, IAC WONT "\x27"s}},
    {"EchoSubnegotiationConsumed", "a" IAC SB OPT_ECHO "xyz" IAC IAC "w" IAC SE "b"s, "ab"s, {}},
    {"OtherSubnegotiationConsumed", IAC SB OPT_NAWS "\x00\x50\x00\x18" IAC SE "c"s, "c"s, {}},
};

struct Transcript {
  std::string data;
  std::vector<std::string> replies;
};

TelnetSink recording_sink(Transcript &out) {
  TelnetSink sink;
  sink.context = &out;
  sink.data = [](void *context, uint8_t byte) {
    static_cast<Transcript *>(context)->data.push_back(static_cast<char>(byte));
  };
  sink.reply = [](void *context, std::span<const uint8_t> bytes) {
    static_cast<Transcript *>(context)->replies.emplace_back(bytes.begin(), bytes.end());
  };
  return sink;
}

class TelnetEngine : public ::testing::TestWithParam<Case> {};

// Each transcript is fed split at every position: the first piece in one
// call, the rest byte by byte. Split 0 is byte by byte throughout, the last
// split is the whole input at once; the state left between two pieces
// (including in the middle of a command) must carry over exactly.
TEST_P(TelnetEngine, Transcript) {
  const Case &c = GetParam();
  const auto *bytes = reinterpret_cast<const uint8_t *>(c.input.data());
  for (size_t split = 0; split <= c.input.size(); ++split) {
    SCOPED_TRACE("split at " + std::to_string(split));
    Transcript out;
    const TelnetSink sink = recording_sink(out);
    TelnetState state;
    telnet_init(state);
    telnet_input(state, sink, std::span<const uint8_t>(bytes, split));
    for (size_t i = split; i < c.input.size(); ++i) telnet_input(state, sink, bytes[i]);

    EXPECT_EQ(out.data, c.data);
    EXPECT_EQ(out.replies, c.replies);
    EXPECT_EQ(telnet_line_mode(state), c.line_mode);
  }
}

INSTANTIATE_TEST_SUITE_P(Golden, TelnetEngine, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) { return info.param.name; });

}  // namespace
