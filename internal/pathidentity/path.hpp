// One identity key per local path, so that two spellings of the same file compare equal. Purely
// lexical: links are not resolved and relative paths stay relative.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/path.hpp"

namespace brindlecove::pathidentity {

// The path cleaned by the style's rules; Windows style is then lower-cased (Unicode simple
// lower-case mapping, character by character; no other folding).
std::string Key(std::string_view path, base::PathStyle style = base::NativePathStyle());
// Key(a) == Key(b), byte for byte.
bool Equal(std::string_view a, std::string_view b,
           base::PathStyle style = base::NativePathStyle());
// The rule by operating-system name: "windows" cleans with Windows rules and lower-cases,
// "darwin" cleans with slash rules and lower-cases, any other name only cleans with slash rules.
std::string keyForOS(std::string_view os, std::string_view path);

}  // namespace brindlecove::pathidentity
