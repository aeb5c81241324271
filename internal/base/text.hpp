// Go-compatible text helpers the rest of the system relies on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"
#include "internal/base/quote.hpp"

namespace brindlecove::base {

// Trims Unicode white space (as Go's strings.TrimSpace) from both ends.
std::string_view TrimSpace(std::string_view s);
std::string TrimSpaceCopy(std::string_view s);
bool IsUnicodeSpace(char32_t r);

// ASCII-only case mapping and comparison (SQLite names, header names, schemes).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
// Unicode simple lower-casing (as Go's strings.ToLower for the common scripts).
std::string ToLower(std::string_view s);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(const std::vector<std::string>& parts, std::string_view sep);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);
bool Contains(std::string_view s, std::string_view sub);
// Cuts s around the first sep (Go's strings.Cut).
bool Cut(std::string_view s, std::string_view sep, std::string_view* before, std::string_view* after);
// Cuts s to at most n bytes, never in the middle of a UTF-8 sequence when utf8Safe.
std::string_view Truncate(std::string_view s, size_t n, bool utf8Safe = false);
// Valid UTF-8 check, and a copy with each run of invalid bytes replaced by one U+FFFD (as Go's
// strings.ToValidUTF8(s, "\uFFFD")).
bool ValidUTF8(std::string_view s);
std::string ToValidUTF8(std::string_view s);

// Integers and floats as Go's strconv.ParseInt/ParseFloat (base 10, no surrounding blanks).
// ParseFloat also takes "inf", "infinity", "nan", hexadecimal "0x1p-2" and "1_000"; overflow
// ("1e400") is nullopt, underflow rounds to 0.
std::optional<std::int64_t> ParseInt(std::string_view s);
std::optional<std::uint64_t> ParseUint(std::string_view s);
std::optional<double> ParseFloat(std::string_view s);
// A boolean as Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view s);

// Hex and base64 (standard alphabet with padding; URL alphabet without).
std::string HexEncode(std::string_view bytes);
std::optional<std::string> HexDecode(std::string_view hex);
std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Base64URLEncodeNoPad(std::string_view bytes);

// RFC 3339 times. Parse accepts fractional seconds and any offset (as Go's time.RFC3339Nano
// parse); returns Unix seconds and nanoseconds.
struct UnixTime {
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
};
std::optional<UnixTime> ParseRFC3339(std::string_view s);
// "2006-01-02 15:04:05" (one blank, no zone; a fraction of seconds may follow) read as UTC.
std::optional<UnixTime> ParseDateTimeUTC(std::string_view s);
// Formats UTC ("2006-01-02T15:04:05Z") or, with offsetSeconds, that offset ("+01:00").
std::string FormatRFC3339(std::int64_t unixSec, int offsetSeconds = 0);
// The local zone's offset from UTC at the given instant, in seconds.
int LocalOffsetSeconds(std::int64_t unixSec);
// Civil time in the given offset.
struct CivilTime {
  int year, month, day, hour, minute, second;
};
CivilTime ToCivil(std::int64_t unixSec, int offsetSeconds);

// Go durations: "1m30s", "300ms", "1.5h", "-2us"; Format gives Go's String() form ("1m30s").
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace brindlecove::base
