// SHA-1, SHA-256 and random bytes from the system's cryptographic library (OpenSSL libcrypto on
// Linux, BCrypt on Windows). Hex output is lower-case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.hpp"
#include "internal/base/error.hpp"

namespace brindlecove::platform {

enum class HashAlgorithm { kSha1, kSha256 };

// A streaming hash. The system library failing to set up a hash is treated as fatal (it cannot
// happen on a working system), so hashing itself returns no errors.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm alg);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher();

  void Update(std::string_view data);
  void Update(const void* data, size_t n) {
    Update(std::string_view(static_cast<const char*>(data), n));
  }
  // The digest of everything written so far (raw bytes, 20 or 32). The hasher starts again
  // empty afterwards.
  std::string Final();
  std::string FinalHex();
  size_t DigestSize() const;
  HashAlgorithm algorithm() const { return alg_; }

  struct Impl;

 private:
  HashAlgorithm alg_;
  std::unique_ptr<Impl> impl_;
};

std::string Sha256(std::string_view data);     // raw 32 bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string Sha1(std::string_view data);       // raw 20 bytes
std::string Sha1Hex(std::string_view data);    // 40 lower-case hex digits

// SHA-256 of a file's content in lower-case hex. Stops with ctx's error when it ends.
base::Result<std::string> Sha256FileHex(const std::string& path,
                                        const base::Context& ctx = base::Context::Background());

// n bytes from the system's cryptographic random source.
base::Result<std::string> RandomBytes(size_t n);

// Lower-case hex of bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace brindlecove::platform
