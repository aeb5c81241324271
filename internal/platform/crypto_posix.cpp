/*
 * Hasher and RandomBytes built on OpenSSL's EVP interface: each Hasher owns one digest context,
 * and any failing library call aborts the process instead of returning an error.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "internal/platform/crypto.hpp"

namespace brindlecove::platform {

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  // Kept so that Final can reinitialise the context with the same algorithm.
  const EVP_MD* md = nullptr;
  ~Impl() {
    if (ctx) EVP_MD_CTX_free(ctx);
  }
};

namespace {
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s failed\n", what);
  std::abort();
}
}  // namespace

Hasher::Hasher(HashAlgorithm alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  impl_->md = alg == HashAlgorithm::kSha1 ? EVP_sha1() : EVP_sha256();
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) Fatal("EVP_DigestInit_ex");
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx, data.data(), data.size()) != 1) Fatal("EVP_DigestUpdate");
}

std::string Hasher::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, out, &n) != 1) Fatal("EVP_DigestFinal_ex");
  // Reinitialising right after finishing lets the same Hasher start a new, empty digest.
  if (EVP_DigestInit_ex(impl_->ctx, impl_->md, nullptr) != 1) Fatal("EVP_DigestInit_ex");
  return std::string(reinterpret_cast<char*>(out), n);
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int length, so larger requests are filled in chunks of at most INT_MAX
    // bytes; when n is zero the loop is skipped and an empty string is returned.
    size_t chunk = std::min<size_t>(n - done, std::numeric_limits<int>::max());
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), static_cast<int>(chunk)) != 1)
      return base::Fail("random bytes: the system random source failed");
    done += chunk;
  }
  return out;
}

}  // namespace brindlecove::platform
