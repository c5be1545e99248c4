#include "api/result.h"

#include <cstdio>
#include <cstring>

#include "brisklink.h"

namespace {

// Texts are part of the interface: hosts match on them, so they stay exactly
// as they have always read, spelling included.
constexpr const char *kSshTexts[] = {
    "no error",
    "connection to target lost",
    "channel failure",
    "version not supported",
    "unknown version",
    "server denied authentication request",
    "packet integrity error",
    "internal authentication error",
    "permission denied",
    "bad message during authentication",
    "abnormal disconnect",
    "key failure",
    "out of memory",
    "padding error",
    "closed by remote station",
    "error at compression",
    "a user break was happend",
    "wrong parameter",
    "can't connect to target",
    "can't get chipper",
    "can't set compression mode",
    "can't init subsystem",
    "the connection was already opened",
    "can't allocate a resource",
    "DLL isn't loaded",
    "can't connect to target",
    "the key file can't be read",
    "not a private key in a format read here",
    "wrong or missing passphrase for the key",
    "unsupported key type, size or cipher",
    "no authentication method was accepted",
    "too many authentication failures",
    "the sending side was closed (end of file sent)",
    "the remote command was ended by a signal",
    "the remote command has not reported its end yet",
};
static_assert(sizeof kSshTexts / sizeof *kSshTexts == SSH_NO_EXIT_STATUS + 1);

constexpr const char *kRawTexts[] = {
    "no error",
    "connection was broken",
    "permission denied",
    "bad message during authentication",
    "a user break was happend",
    "can't init subsystem",
    "the connection was already opened",
    "wrong parameter",
    "can't allocate a resource",
    "can't connect to target",
    "DLL isn't loaded",
};
static_assert(sizeof kRawTexts / sizeof *kRawTexts == RAW_NOT_LOADED + 1);

// Taking the table by reference keeps its length N in the type, so the bound cannot drift from the
// array.
template <size_t N>
int32_t copy_from(const char *const (&table)[N], int32_t code, char *buffer, int32_t size) {
  return error_text_copy(table, N, code, buffer, size);
}

}  // namespace

int32_t error_text_copy(const char *const *table, uint32_t count, int32_t code, char *buffer,
                        int32_t size) {
  if (size < 1 || buffer == nullptr) return 0;
  char unknown[32];
  const char *text;
  // The cast makes a negative code a huge unsigned number: -1 becomes 4294967295, fails this one
  // test and reads "unknown error -1".
  if (static_cast<uint32_t>(code) < count) {
    text = table[code];
  } else {
    std::snprintf(unknown, sizeof unknown, "unknown error %i", static_cast<int>(code));
    text = unknown;
  }
  return text_copy(text, buffer, size);
}

int32_t text_copy(const char *text, char *buffer, int32_t size) {
  if (size < 1 || buffer == nullptr) return 0;
  size_t room = static_cast<size_t>(size) - 1;
  size_t len = std::strlen(text);
  // With size 6, "no error" has room for 5 characters and becomes "no er". The memset below clears
  // room - len + 1 bytes, here one, so the terminator is written even when the text is cut.
  if (len > room) len = room;
  std::memcpy(buffer, text, len);
  std::memset(buffer + len, 0, room - len + 1);
  return static_cast<int32_t>(len);
}

extern "C" {

int32_t BRISKLINK_CALL SshErrorText(SshSession *, int32_t code, char *buffer, int32_t size) {
  return copy_from(kSshTexts, code, buffer, size);
}

int32_t BRISKLINK_CALL RawErrorText(RawSession *, int32_t code, char *buffer, int32_t size) {
  return copy_from(kRawTexts, code, buffer, size);
}

// Telnet codes are looked up in the Raw table, so changing a Raw text changes Telnet's too.
int32_t BRISKLINK_CALL TelnetErrorText(TelnetSession *, int32_t code, char *buffer,
                                       int32_t size) {
  return copy_from(kRawTexts, code, buffer, size);
}

}  // extern "C"
