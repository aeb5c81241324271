// Protected values: secrets kept in the state database only in a form tied to the signed-in
// user. The envelope is "dpapi:v1:" + base64(entropy) + ":" + base64(blob), base64 with the
// standard alphabet and no padding; a text without the prefix is a legacy plain value.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace brindlecove::securestore {

// Turns bytes into an opaque blob tied to the current user and back. The entropy must match on
// the way back. Implementations are safe to call from several threads at once.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual base::Result<std::string> ProtectBytes(std::string_view plain,
                                                 std::string_view entropy) = 0;
  virtual base::Result<std::string> UnprotectBytes(std::string_view blob,
                                                   std::string_view entropy) = 0;
};

// The platform's protector: crypt32 data protection on Windows (per user, no UI); elsewhere
// AES-256-GCM with a random per-user key file (see KeyFileProtector).
std::shared_ptr<DataProtector> SystemProtector();

#ifndef _WIN32
// The key file of the non-Windows protector: 32 random bytes, created at first use with mode
// 0600 in a 0700 folder. Never a built-in key: when the file can be neither read nor created,
// every call fails. An empty keyPath follows the process-wide location (SetKeyPath).
std::shared_ptr<DataProtector> NewKeyFileProtector(std::string keyPath);
// Where SystemProtector keeps its key: $XDG_CONFIG_HOME/Brindlecove/protect.key, else
// $HOME/.config/Brindlecove/protect.key; "" when neither variable is set.
std::string DefaultKeyPath();
// Points SystemProtector at another key file (tests); "" goes back to DefaultKeyPath.
void SetKeyPath(std::string keyPath);
#endif

struct Unprotected {
  std::string Plain;
  bool Legacy = false;  // the stored text had no envelope and is the value itself
};

// The envelope of plain (empty stays empty, without calling the protector).
base::Result<std::string> Protect(DataProtector& p, std::string_view plain);
base::Result<std::string> Protect(std::string_view plain);  // with SystemProtector()
// The plain text of a stored value; a legacy value comes back unchanged with Legacy set.
base::Result<Unprotected> Unprotect(DataProtector& p, std::string_view stored);
base::Result<Unprotected> Unprotect(std::string_view stored);

// Base64 with the standard alphabet and no padding. Decoding is strict: "=", line breaks and
// any other character outside the alphabet fail, as does a length of 1 mod 4.
std::string EncodeNoPad(std::string_view bytes);
bool DecodeNoPad(std::string_view text, std::string* out);

// Cryptographically random bytes from the system.
base::Result<std::string> RandomBytes(size_t n);

}  // namespace brindlecove::securestore
