/*
 * Builds and reads the protected-value envelope. Protect draws 16 random bytes of entropy, hands
 * the plain text and entropy to a DataProtector, and joins the prefix, the base64 entropy, a colon
 * and the base64 blob. Unprotect splits that text, decodes both halves and asks the protector to
 * reverse it. The overloads without a protector pass SystemProtector(), and the unpadded base64
 * codec uses a lookup table built at compile time.
 */
#include "internal/securestore/securestore.hpp"

#include <array>
#include <cstdint>

namespace brindlecove::securestore {

namespace {

constexpr std::string_view kPrefix = "dpapi:v1:";
constexpr size_t kEntropyBytes = 16;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, which DecodeNoPad treats as failure, so '=', spaces
// and line breaks are rejected.
constexpr std::array<int8_t, 256> DecodeTable() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kDecode = DecodeTable();

}  // namespace

std::string EncodeNoPad(std::string_view bytes) {
  std::string out;
  // Each 3 bytes become 4 characters, and a 1- or 2-byte tail becomes 2 or 3; (n*4+2)/3 gives that
  // count, e.g. 2 bytes give 3.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool DecodeNoPad(std::string_view text, std::string* out) {
  out->clear();
  // A remainder of 1 character carries only 6 bits, too few for a byte; remainders of 2 and 3
  // yield 1 and 2 bytes.
  if (text.size() % 4 == 1) return false;
  out->reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int8_t d = kDecode[static_cast<unsigned char>(c)];
    if (d < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    // Each character adds 6 bits, and a byte is emitted as soon as 8 are buffered, taken from just
    // above the bits still pending.
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits of a short final group are ignored, as lenient decoders do.
  return true;
}

base::Result<std::string> Protect(DataProtector& p, std::string_view plain) {
  if (plain.empty()) return std::string();
  auto entropy = RandomBytes(kEntropyBytes);
  if (!entropy) return base::Fail(entropy.error());
  auto blob = p.ProtectBytes(plain, *entropy);
  if (!blob) return base::Fail(blob.error());
  std::string out(kPrefix);
  out += EncodeNoPad(*entropy);
  out += ':';
  out += EncodeNoPad(*blob);
  return out;
}

base::Result<Unprotected> Unprotect(DataProtector& p, std::string_view stored) {
  if (stored.empty()) return Unprotected{};
  // Only the exact lowercase prefix counts; any other text is returned as the legacy value itself,
  // including a different case or "dpapi:v1" without its final colon.
  if (!stored.starts_with(kPrefix)) return Unprotected{std::string(stored), true};
  std::string_view rest = stored.substr(kPrefix.size());
  size_t colon = rest.find(':');
  // Exactly one colon must follow the prefix; none or a second one fails.
  if (colon == std::string_view::npos || rest.find(':', colon + 1) != std::string_view::npos)
    return base::Fail("invalid protected value");
  std::string entropy, blob;
  // Empty entropy or an empty blob is refused, so "dpapi:v1::AAAA" fails before the protector is
  // called.
  if (!DecodeNoPad(rest.substr(0, colon), &entropy) || entropy.empty())
    return base::Fail("invalid protected value entropy");
  if (!DecodeNoPad(rest.substr(colon + 1), &blob) || blob.empty())
    return base::Fail("invalid protected value ciphertext");
  auto plain = p.UnprotectBytes(blob, entropy);
  if (!plain) return base::Fail(plain.error());
  return Unprotected{std::move(*plain), false};
}

base::Result<std::string> Protect(std::string_view plain) {
  if (plain.empty()) return std::string();
  return Protect(*SystemProtector(), plain);
}

base::Result<Unprotected> Unprotect(std::string_view stored) {
  return Unprotect(*SystemProtector(), stored);
}

}  // namespace brindlecove::securestore
