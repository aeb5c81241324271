/*
 * Platform-neutral hashing helpers built on Hasher: one-shot digests, lower-case hex output, and a
 * streaming SHA-256 of a file that checks the context between reads.
 */
#include "internal/platform/crypto.hpp"

#include <vector>

#include "internal/platform/fs.hpp"

namespace brindlecove::platform {

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Each byte gives two digits, high nibble first: 0x0f yields "0" then "f".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Hasher::FinalHex() { return HexEncode(Final()); }

// Any algorithm other than SHA-1 is SHA-256 here, so the size is 32.
size_t Hasher::DigestSize() const { return alg_ == HashAlgorithm::kSha1 ? 20 : 32; }

namespace {
std::string OneShot(HashAlgorithm alg, std::string_view data) {
  Hasher h(alg);
  h.Update(data);
  return h.Final();
}
}  // namespace

std::string Sha256(std::string_view data) { return OneShot(HashAlgorithm::kSha256, data); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }
std::string Sha1(std::string_view data) { return OneShot(HashAlgorithm::kSha1, data); }
std::string Sha1Hex(std::string_view data) { return HexEncode(Sha1(data)); }

base::Result<std::string> Sha256FileHex(const std::string& path, const base::Context& ctx) {
  auto f = File::Open(path, kOpenRead);
  if (!f) return base::Fail(f.error());
  Hasher h(HashAlgorithm::kSha256);
  std::vector<char> buf(256 * 1024);
  // The context is checked before every 256 KiB read, so a context that has already ended fails
  // before any data is read; a zero-byte read marks the end of the file.
  for (;;) {
    if (auto s = ctx.Check(); !s) return base::Fail(s.error());
    auto n = f->Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    h.Update(buf.data(), *n);
  }
  return h.FinalHex();
}

}  // namespace brindlecove::platform
