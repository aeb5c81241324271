// Go-compatible quoting (strconv.Quote) and minimal UTF-8 helpers used by formatting.
#pragma once

#include <string>
#include <string_view>

namespace brindlecove::base {

// Quote returns a double-quoted Go string literal for s: printable runes kept, control and
// non-printable runes escaped, invalid UTF-8 bytes written as \xNN.
std::string Quote(std::string_view s);
// QuoteRune returns a single-quoted Go rune literal.
std::string QuoteRune(char32_t r);
// EncodeRunes writes code points as UTF-8 (invalid ones as U+FFFD).
std::string EncodeRunes(std::u32string_view runes);
// DecodeRune reads one rune at s[0..]; returns U+FFFD with size 1 for an invalid sequence and
// size 0 for empty input.
char32_t DecodeRune(std::string_view s, size_t* size);
// AppendRune appends r as UTF-8 (invalid code points as U+FFFD).
void AppendRune(std::string& out, char32_t r);

}  // namespace brindlecove::base
