// Data protection through crypt32, loaded by name from System32 at first use.
#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <mutex>
#include <optional>

#include "internal/platform/dll.hpp"
#include "internal/platform/fs.hpp"
#include "internal/securestore/securestore.hpp"

namespace brindlecove::securestore {

namespace {

// Signatures as documented; the prompt structure is never passed, so it stays opaque.
using ProtectFn = BOOL(WINAPI*)(DATA_BLOB*, LPCWSTR, DATA_BLOB*, PVOID, void*, DWORD, DATA_BLOB*);
using UnprotectFn = BOOL(WINAPI*)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, void*, DWORD,
                                  DATA_BLOB*);
using LocalFreeFn = HLOCAL(WINAPI*)(HLOCAL);

// Passed as the flags argument of both the protect and the unprotect call; with the prompt
// structure also null, the API is asked never to show a dialog, so a call fails rather than
// blocking on user input.
constexpr DWORD kUIForbidden = 1;

// Falls back to a generic text when the platform has none for the code; for example, code 5 with
// an empty lookup yields "error 5".
std::string SystemErrorText(DWORD code) {
  std::string text = platform::SystemErrorText(static_cast<long>(code));
  return text.empty() ? "error " + std::to_string(code) : text;
}

// Keeps both library handles next to the function pointers taken from them, so the pointers stay
// usable for as long as this struct lives.
struct Crypt32 {
  platform::SystemLibrary crypt32;
  platform::SystemLibrary kernel32;
  ProtectFn protect = nullptr;
  UnprotectFn unprotect = nullptr;
  LocalFreeFn localFree = nullptr;
};

// Loads both libraries and then resolves three functions in order; the first failure returns its
// error unchanged and no partly filled Crypt32 is ever handed out.
base::Result<Crypt32> LoadCrypt32() {
  auto c = platform::SystemLibrary::Load("Crypt32.dll");
  if (!c) return base::Fail(c.error());
  auto k = platform::SystemLibrary::Load("Kernel32.dll");
  if (!k) return base::Fail(k.error());
  auto p = c->Get<ProtectFn>("CryptProtectData");
  if (!p) return base::Fail(p.error());
  auto u = c->Get<UnprotectFn>("CryptUnprotectData");
  if (!u) return base::Fail(u.error());
  auto f = k->Get<LocalFreeFn>("LocalFree");
  if (!f) return base::Fail(f.error());
  return Crypt32{std::move(*c), std::move(*k), *p, *u, *f};
}

// An output blob of the API, returned to the system with LocalFree on every way out.
class OutputBlob {
 public:
  // The blob starts with a null pointer and size 0, so destroying an OutputBlob that the API never
  // filled frees nothing.
  explicit OutputBlob(LocalFreeFn f) : free_(f) {}
  OutputBlob(const OutputBlob&) = delete;
  OutputBlob& operator=(const OutputBlob&) = delete;
  ~OutputBlob() { freeBlob(); }
  DATA_BLOB* get() { return &blob_; }
  std::string Bytes() const {
    return std::string(reinterpret_cast<const char*>(blob_.pbData), blob_.cbData);
  }
  // Wipes the bytes first: they may be a secret.
  void freeBlob() {
    // Resetting the pointer and size after freeing makes a second call, or the destructor after an
    // explicit call, a no-op.
    if (!blob_.pbData) return;
    SecureZeroMemory(blob_.pbData, blob_.cbData);
    free_(blob_.pbData);
    blob_.pbData = nullptr;
    blob_.cbData = 0;
  }

 private:
  LocalFreeFn free_;
  DATA_BLOB blob_{0, nullptr};
};

// Only points at the caller's bytes, with no copy, so the view must outlive the API call; the
// const_cast is needed only because DATA_BLOB holds a non-const pointer. Callers check the size
// against MAXDWORD first, since the DWORD cast would otherwise wrap.
DATA_BLOB InputBlob(std::string_view bytes) {
  return DATA_BLOB{static_cast<DWORD>(bytes.size()),
                   reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}

// Both methods follow the same path: get the lazily loaded API, reject oversized input, wrap the
// input as blobs, call, then copy the result out before OutputBlob wipes and frees it.
class Crypt32Protector final : public DataProtector {
 public:
  base::Result<std::string> ProtectBytes(std::string_view plain,
                                         std::string_view entropy) override {
    auto api = Api();
    if (!api) return base::Fail(base::Errorf("CryptProtectData failed: %v", api.error()));
    // Checked before InputBlob narrows the sizes to DWORD; a larger value would otherwise be
    // silently truncated.
    if (plain.size() > MAXDWORD || entropy.size() > MAXDWORD)
      return base::Fail("CryptProtectData failed: value too large");
    DATA_BLOB in = InputBlob(plain);
    DATA_BLOB ent = InputBlob(entropy);
    // Created before the call, so any output is freed on every return, including the failure
    // return.
    OutputBlob out((*api)->localFree);
    // Entropy is passed even when empty, as a zero-length blob; unprotecting then needs the same
    // entropy bytes that were used here.
    if (!(*api)->protect(&in, nullptr, &ent, nullptr, nullptr, kUIForbidden, out.get()))
      return base::Fail("CryptProtectData failed: " + SystemErrorText(GetLastError()));
    // Bytes copies the output into a std::string before the destructor zeroes and frees the system
    // buffer.
    return out.Bytes();
  }

  base::Result<std::string> UnprotectBytes(std::string_view blob,
                                           std::string_view entropy) override {
    auto api = Api();
    if (!api) return base::Fail(base::Errorf("CryptUnprotectData failed: %v", api.error()));
    if (blob.size() > MAXDWORD || entropy.size() > MAXDWORD)
      return base::Fail("CryptUnprotectData failed: value too large");
    DATA_BLOB in = InputBlob(blob);
    DATA_BLOB ent = InputBlob(entropy);
    OutputBlob out((*api)->localFree);
    // Mirrors ProtectBytes; the output here is the plaintext, which is why OutputBlob wipes it
    // before freeing.
    if (!(*api)->unprotect(&in, nullptr, &ent, nullptr, nullptr, kUIForbidden, out.get()))
      return base::Fail("CryptUnprotectData failed: " + SystemErrorText(GetLastError()));
    return out.Bytes();
  }

 private:
  // Loads the libraries under the mutex on first use. A failed load leaves api_ empty, so the next
  // call tries again. Once set, api_ is never reset, so the returned pointer stays valid after the
  // lock is released.
  base::Result<const Crypt32*> Api() {
    std::lock_guard lk(mu_);
    if (!api_) {
      auto loaded = LoadCrypt32();
      if (!loaded) return base::Fail(loaded.error());  // tried again at the next call
      api_.emplace(std::move(*loaded));
    }
    return &*api_;
  }

  std::mutex mu_;
  std::optional<Crypt32> api_;
};

}  // namespace

// One protector per process. Static initialisation is thread-safe, and every caller shares the
// same lazy library load and mutex.
std::shared_ptr<DataProtector> SystemProtector() {
  static const std::shared_ptr<DataProtector> p = std::make_shared<Crypt32Protector>();
  return p;
}

// Fills n bytes from the system-preferred RNG; n of 0 returns an empty string. Any nonzero
// NTSTATUS is reported as an eight-digit hex status.
base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  NTSTATUS st = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()),
                                static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (st != 0) return base::Fail(base::Sprintf("random bytes: status 0x%08x", uint32_t(st)));
  return out;
}

}  // namespace brindlecove::securestore
