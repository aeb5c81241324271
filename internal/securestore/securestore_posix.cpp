// Stand-in for the system's data protection where it does not exist: AES-256-GCM under a random
// per-user key kept in a file only the user can read. The entropy is bound as associated data,
// so a wrong entropy fails like it does with the system's protection. There is no built-in key:
// without a readable or creatable key file every call fails.
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/securestore/securestore.hpp"

namespace brindlecove::securestore {

namespace {

// Key length for AES-256, the GCM nonce length and the GCM tag length, in bytes.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// First byte of every sealed blob; Open refuses any other value.
constexpr char kVersion = 1;

std::string Errno(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

// Creates dir and its missing parents with mode 0700.
base::Status MakeDirs(const std::string& dir) {
  // The recursion stops at an empty string or at a slash in position 0, so "/a/b" first ensures
  // "/a" and then creates "/a/b".
  if (dir.empty()) return base::Ok();
  struct stat st;
  // An existing non-folder is reported rather than replaced; an existing folder keeps whatever
  // mode it already has.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail("key folder " + dir + " is not a folder");
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto r = MakeDirs(dir.substr(0, slash)); !r) return r;
  }
  // EEXIST is accepted because another process may create the same folder between the stat and the
  // mkdir.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Fail(Errno("create key folder " + dir, errno));
  return base::Ok();
}

// Owns one descriptor and closes it when the scope ends; a negative value, from a failed open, is
// never closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads the key; nullopt when the file does not exist.
base::Result<std::optional<std::string>> ReadKey(const std::string& path) {
  // Only ENOENT counts as "no key yet"; any other open error is returned, so no caller goes on to
  // create a key over a file it could not read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(Errno("read key file " + path, errno));
  }
  // The buffer is one byte longer than the key, so a file longer than 32 bytes reads 33 and is
  // rejected like a short one.
  std::string key(kKeyBytes + 1, '\0');
  ssize_t n = ::read(fd.get(), key.data(), key.size());
  if (n != static_cast<ssize_t>(kKeyBytes))
    return base::Fail("key file " + path + " is damaged");  // never replaced: old values need it
  key.resize(kKeyBytes);
  return std::optional<std::string>(std::move(key));
}

// Writes a fresh key under a temporary name and links it into place, so that two processes
// starting together end up with the same key and nobody reads half a file.
base::Result<std::string> CreateKey(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    if (auto r = MakeDirs(path.substr(0, slash)); !r) return base::Fail(r.error());
  }
  auto key = RandomBytes(kKeyBytes);
  if (!key) return base::Fail(key.error());
  // The pid in the temporary name keeps concurrent processes writing separate files.
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (fd.get() < 0) return base::Fail(Errno("create key file " + path, errno));
    // fsync runs before the link, so the key is on disk before it becomes visible under its final
    // name.
    bool ok = ::write(fd.get(), key->data(), key->size()) == static_cast<ssize_t>(key->size()) &&
              ::fsync(fd.get()) == 0;
    if (!ok) {
      int err = errno;
      ::unlink(tmp.c_str());
      return base::Fail(Errno("write key file " + path, err));
    }
  }
  // link fails with EEXIST when the target exists, so the first process to link wins and the
  // others read and adopt its key instead of overwriting it.
  int linked = ::link(tmp.c_str(), path.c_str());
  // errno is saved before unlink, which may change it; the temporary name is removed whether or
  // not the link worked.
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return *key;
  if (err != EEXIST) return base::Fail(Errno("create key file " + path, err));
  auto existing = ReadKey(path);
  if (!existing) return base::Fail(existing.error());
  // nullopt here means the file was removed after link reported EEXIST.
  if (!*existing) return base::Fail("key file " + path + " vanished");
  return **existing;
}

struct CipherCtx {
  // The context may be null if allocation fails; Seal and Open test c.p before any use.
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  CipherCtx() = default;
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

base::Result<std::string> Seal(const std::string& key, std::string_view plain,
                               std::string_view aad) {
  auto nonce = RandomBytes(kNonceBytes);
  if (!nonce) return base::Fail(nonce.error());
  CipherCtx c;
  // Sealed layout: 1 version byte, a 12-byte nonce, ciphertext as long as the plain text, then a
  // 16-byte tag; e.g. a 5-byte plain text gives 34 bytes.
  std::string out(1 + kNonceBytes + plain.size() + kTagBytes, '\0');
  out[0] = kVersion;
  std::memcpy(out.data() + 1, nonce->data(), kNonceBytes);
  auto* ct = reinterpret_cast<unsigned char*>(out.data() + 1 + kNonceBytes);
  int n = 0, fin = 0;
  // The aad is passed with a null output, so it is authenticated but not encrypted; the entropy
  // therefore has to match on open without being stored in the blob. GCM ciphertext is as long as
  // the plain text, so the tag is written at ct + plain.size().
  bool ok = c.p && EVP_EncryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, U(key), U(*nonce)) == 1 &&
            EVP_EncryptUpdate(c.p, nullptr, &n, U(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.p, ct, &n, U(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.p, ct + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, ct + plain.size()) == 1;
  if (!ok) return base::Fail("encryption failed");
  return out;
}

base::Result<std::string> Open(const std::string& key, std::string_view blob,
                               std::string_view aad) {
  // 29 bytes is the shortest possible blob, one that sealed an empty plain text.
  if (blob.size() < 1 + kNonceBytes + kTagBytes || blob[0] != kVersion)
    return base::Fail("not a protected value of this user");
  std::string_view nonce = blob.substr(1, kNonceBytes);
  std::string_view ct = blob.substr(1 + kNonceBytes, blob.size() - 1 - kNonceBytes - kTagBytes);
  std::string tag(blob.substr(blob.size() - kTagBytes));
  CipherCtx c;
  std::string out(ct.size(), '\0');
  auto* pt = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  // The tag is set before DecryptFinal_ex, which checks it; a wrong key, a wrong entropy or an
  // altered blob all fail there, and out is then discarded.
  bool ok = c.p && EVP_DecryptInit_ex(c.p, EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) == 1 &&
            EVP_DecryptUpdate(c.p, nullptr, &n, U(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.p, pt, &n, U(ct), static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.p, pt + n, &fin) == 1;
  if (!ok) return base::Fail("the data is invalid");
  return out;
}

class KeyFileProtector final : public DataProtector {
 public:
  // keyPath "" follows the process-wide setting (SetKeyPath, else DefaultKeyPath).
  explicit KeyFileProtector(std::string keyPath) : fixedPath_(std::move(keyPath)) {}

  base::Result<std::string> ProtectBytes(std::string_view plain,
                                         std::string_view entropy) override {
    // Every error here carries the prefix "CryptProtectData failed:", which the tests match on.
    if (plain.size() > 0xffffffffu) return base::Fail("CryptProtectData failed: value too large");
    // Protecting may create the key file on first use (create = true).
    auto key = Key(true);
    if (!key) return base::Fail(base::Errorf("CryptProtectData failed: %v", key.error()));
    auto out = Seal(*key, plain, entropy);
    if (!out) return base::Fail(base::Errorf("CryptProtectData failed: %v", out.error()));
    return out;
  }

  base::Result<std::string> UnprotectBytes(std::string_view blob,
                                           std::string_view entropy) override {
    // A missing key cannot open anything, so unprotecting never creates one.
    auto key = Key(false);
    if (!key) return base::Fail(base::Errorf("CryptUnprotectData failed: %v", key.error()));
    auto out = Open(*key, blob, entropy);
    if (!out) return base::Fail(base::Errorf("CryptUnprotectData failed: %v", out.error()));
    return out;
  }

 private:
  base::Result<std::string> Key(bool create);

  // An empty fixedPath_ means the path is looked up again on every call, so a SetKeyPath affects
  // later calls.
  std::string fixedPath_;
  std::mutex mu_;
  // The last key read and its path, guarded by mu_; a different path makes Key read the file
  // again.
  std::string cachedPath_;
  std::string cachedKey_;
};

// g_pathMu guards g_keyPath, the process-wide override set by SetKeyPath; empty means
// DefaultKeyPath.
std::mutex g_pathMu;
std::string g_keyPath;

std::string CurrentKeyPath() {
  std::lock_guard lk(g_pathMu);
  return g_keyPath.empty() ? DefaultKeyPath() : g_keyPath;
}

base::Result<std::string> KeyFileProtector::Key(bool create) {
  // The path is resolved outside mu_, so a SetKeyPath that lands during this call only affects the
  // next one.
  std::string path = fixedPath_.empty() ? CurrentKeyPath() : fixedPath_;
  if (path.empty()) return base::Fail("no key file location (set XDG_CONFIG_HOME or HOME)");
  std::lock_guard lk(mu_);
  // An empty cachedKey_ means nothing has been cached yet; a key cached for another path is
  // ignored and replaced below.
  if (!cachedKey_.empty() && cachedPath_ == path) return cachedKey_;
  auto existing = ReadKey(path);
  if (!existing) return base::Fail(existing.error());
  std::string key;
  if (*existing) {
    key = std::move(**existing);
  } else if (!create) {
    return base::Fail("key file " + path + " does not exist");
  } else {
    auto made = CreateKey(path);
    if (!made) return base::Fail(made.error());
    key = std::move(*made);
  }
  cachedPath_ = path;
  cachedKey_ = key;
  return key;
}

}  // namespace

std::string DefaultKeyPath() {
  // An empty variable counts as unset; e.g. HOME=/h with no XDG_CONFIG_HOME gives
  // /h/.config/Brindlecove/protect.key.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x)
    return std::string(x) + "/Brindlecove/protect.key";
  if (const char* h = std::getenv("HOME"); h && *h)
    return std::string(h) + "/.config/Brindlecove/protect.key";
  return {};
}

void SetKeyPath(std::string keyPath) {
  std::lock_guard lk(g_pathMu);
  g_keyPath = std::move(keyPath);
}

std::shared_ptr<DataProtector> NewKeyFileProtector(std::string keyPath) {
  return std::make_shared<KeyFileProtector>(std::move(keyPath));
}

std::shared_ptr<DataProtector> SystemProtector() {
  // One protector shared by the whole process, built with an empty fixed path so it follows
  // SetKeyPath.
  static const std::shared_ptr<DataProtector> p = std::make_shared<KeyFileProtector>("");
  return p;
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // n == 0 returns an empty string without calling RAND_bytes.
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return base::Fail("random bytes: the system's random source failed");
  return out;
}

}  // namespace brindlecove::securestore
