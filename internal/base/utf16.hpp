// UTF-8 <-> UTF-16 for Win32 calls (strings are UTF-8 everywhere else).
#pragma once

#include <string>
#include <string_view>

namespace brindlecove::base {

// Invalid input becomes U+FFFD in both directions (unpaired surrogates included).
std::u16string Utf8ToUtf16(std::string_view s);
std::string Utf16ToUtf8(std::u16string_view s);
#ifdef _WIN32
std::wstring Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::wstring_view s);
#endif

}  // namespace brindlecove::base
