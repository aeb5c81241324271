/*
 * Hasher and RandomBytes built on Windows CNG: one algorithm provider per hash kind lives for the
 * whole process, each Hasher owns a hash object created from that provider, and any failing call
 * aborts the process.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/platform/crypto.hpp"

namespace brindlecove::platform {

namespace {

[[noreturn]] void Fatal(const char* what, NTSTATUS st) {
  std::fprintf(stderr, "crypto: %s failed (0x%08lx)\n", what, static_cast<unsigned long>(st));
  std::abort();
}

// One algorithm provider per algorithm for the whole process.
class Provider {
 public:
  // Opens the provider and asks how many bytes a hash object needs, so that each Impl can supply a
  // buffer of that size to BCryptCreateHash.
  explicit Provider(const wchar_t* id) {
    NTSTATUS st = BCryptOpenAlgorithmProvider(&h_, id, nullptr, 0);
    if (st < 0) Fatal("BCryptOpenAlgorithmProvider", st);
    DWORD len = 0, got = 0;
    st = BCryptGetProperty(h_, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&len), sizeof len, &got, 0);
    if (st < 0) Fatal("BCryptGetProperty", st);
    objectLength_ = len;
  }
  ~Provider() { BCryptCloseAlgorithmProvider(h_, 0); }
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  BCRYPT_ALG_HANDLE handle() const { return h_; }
  DWORD objectLength() const { return objectLength_; }

 private:
  BCRYPT_ALG_HANDLE h_ = nullptr;
  DWORD objectLength_ = 0;
};

// These are function-local statics, so each provider is opened once, on first use of its
// algorithm, and is then shared by every Hasher of that kind.
const Provider& ProviderFor(HashAlgorithm alg) {
  if (alg == HashAlgorithm::kSha1) {
    static const Provider p(BCRYPT_SHA1_ALGORITHM);
    return p;
  }
  static const Provider p(BCRYPT_SHA256_ALGORITHM);
  return p;
}

}  // namespace

struct Hasher::Impl {
  const Provider* provider = nullptr;
  // The memory that BCryptCreateHash builds the hash object in; it must stay alive and in place
  // while h is open.
  std::vector<UCHAR> object;
  BCRYPT_HASH_HANDLE h = nullptr;

  void Open() {
    // The buffer is resized and zeroed on every Open, including the reopen after Final.
    object.assign(provider->objectLength(), 0);
    NTSTATUS st = BCryptCreateHash(provider->handle(), &h, object.data(), static_cast<ULONG>(object.size()),
                                   nullptr, 0, 0);
    if (st < 0) Fatal("BCryptCreateHash", st);
  }
  void CloseHash() {
    if (h) BCryptDestroyHash(h);
    h = nullptr;
  }
  ~Impl() { CloseHash(); }
};

Hasher::Hasher(HashAlgorithm alg) : alg_(alg), impl_(std::make_unique<Impl>()) {
  impl_->provider = &ProviderFor(alg);
  impl_->Open();
}

Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;
Hasher::~Hasher() = default;

void Hasher::Update(std::string_view data) {
  while (!data.empty()) {
    // BCryptHashData takes a ULONG length, so the input is fed in pieces of at most 2^30 bytes.
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    NTSTATUS st = BCryptHashData(impl_->h, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), chunk, 0);
    if (st < 0) Fatal("BCryptHashData", st);
    data.remove_prefix(chunk);
  }
}

std::string Hasher::Final() {
  std::string out(DigestSize(), '\0');
  NTSTATUS st = BCryptFinishHash(impl_->h, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(out.size()), 0);
  if (st < 0) Fatal("BCryptFinishHash", st);
  // A finished CNG hash accepts no more data, so its handle is destroyed and a fresh one is
  // created, leaving the Hasher empty and reusable.
  impl_->CloseHash();
  impl_->Open();
  return out;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    ULONG chunk = static_cast<ULONG>(std::min<size_t>(n - done, 1u << 30));
    // A null algorithm handle with BCRYPT_USE_SYSTEM_PREFERRED_RNG uses the system's default
    // generator; when n is zero an empty string is returned.
    NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data() + done), chunk,
                                  BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) return base::Fail(base::Sprintf("random bytes: BCryptGenRandom failed (0x%08x)", static_cast<unsigned long>(st)));
    done += chunk;
  }
  return out;
}

}  // namespace brindlecove::platform
