/*
 * Tests the envelope and the base64 codec against a reversible fake protector, then tests the
 * platform's own protector through a fixture. The fake counts its calls, so the empty-value tests
 * can show the protector was never reached, and it rejects a mismatched entropy with an error. Off
 * Windows, the fixture points the key path at a per-test folder and resets it in TearDown, so
 * later tests see the default location again.
 */
#include "internal/securestore/securestore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "testing/support/test_dir.hpp"

namespace brindlecove::securestore {
namespace {

// Reversible stand-in that, like the system's protection, fails on a different entropy.
class FakeProtector final : public DataProtector {
 public:
  base::Result<std::string> ProtectBytes(std::string_view plain,
                                         std::string_view entropy) override {
    // Every protect or unprotect call bumps calls, which the empty-value test expects to stay 0.
    ++calls;
    // The fake blob is the entropy, a '|', then the flipped plain text, so only a matching entropy
    // prefix unprotects it.
    return std::string(entropy) + "|" + Flip(plain);
  }
  base::Result<std::string> UnprotectBytes(std::string_view blob,
                                           std::string_view entropy) override {
    ++calls;
    if (!blob.starts_with(std::string(entropy) + "|"))
      return base::Fail("CryptUnprotectData failed: The data is invalid.");
    return Flip(blob.substr(entropy.size() + 1));
  }
  // XOR with a fixed byte is its own inverse, so the same Flip both hides and restores.
  static std::string Flip(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c ^ 0x5a);
    return out;
  }
  std::atomic<int> calls{0};
};

TEST(Base64NoPad, RoundTripsEveryLengthWithoutPadding) {
  std::string bytes;
  // Covers lengths 0 through 39, so each remainder mod 3 appears many times, with varied byte
  // values.
  for (int n = 0; n < 40; ++n) {
    std::string enc = EncodeNoPad(bytes);
    EXPECT_EQ(enc.find('='), std::string::npos);
    // Unpadded length is (n*4+2)/3; e.g. 16 bytes give 22 characters.
    EXPECT_EQ(enc.size(), (bytes.size() * 4 + 2) / 3);
    std::string back;
    ASSERT_TRUE(DecodeNoPad(enc, &back)) << enc;
    EXPECT_EQ(back, bytes);
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
  EXPECT_EQ(EncodeNoPad("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeNoPad("fo"), "Zm8");
  EXPECT_EQ(EncodeNoPad("\xfb\xff"), "+/8");
}

TEST(Base64NoPad, RejectsPaddingBreaksAndForeignCharacters) {
  // Each case breaks a different rule: padding, a line break, a space, the '-' and '_' characters,
  // and the lengths 1 and 5, both 1 mod 4.
  for (const char* bad : {"Zm8=", "Zm9v\nYmFy", "Zm9v YmFy", "Zm-8", "Zm_8", "Z", "Zm9vY"}) {
    std::string out;
    EXPECT_FALSE(DecodeNoPad(bad, &out)) << bad;
  }
}

TEST(Envelope, ProtectGivesFreshEnvelopesThatUnprotect) {
  FakeProtector p;
  auto a = Protect(p, "secret token");
  auto b = Protect(p, "secret token");
  ASSERT_TRUE(a && b);
  // Two protections of the same text differ because each draws new entropy.
  EXPECT_NE(*a, *b) << "fresh entropy every time";
  for (const std::string& env : {*a, *b}) {
    ASSERT_TRUE(env.starts_with("dpapi:v1:")) << env;
    // 9 is the length of the prefix "dpapi:v1:".
    std::string rest = env.substr(9);
    size_t colon = rest.find(':');
    ASSERT_NE(colon, std::string::npos);
    EXPECT_EQ(colon, 22u) << "16 bytes of entropy in 22 characters";
    EXPECT_EQ(env.find('='), std::string::npos);
    auto back = Unprotect(p, env);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Plain, "secret token");
    EXPECT_FALSE(back->Legacy);
  }
}

TEST(Envelope, EmptyStaysEmptyWithoutCallingTheProtector) {
  FakeProtector p;
  auto e = Protect(p, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, "");
  auto u = Unprotect(p, "");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Plain, "");
  EXPECT_FALSE(u->Legacy);
  EXPECT_EQ(p.calls, 0);
}

TEST(Envelope, UnprotectOfStoredTexts) {
  FakeProtector p;
  // 16 bytes of entropy encode to 22 characters, the same width Protect writes.
  const std::string ent = EncodeNoPad(std::string(16, 'e'));
  const std::string good = "dpapi:v1:" + ent + ":" + EncodeNoPad(std::string(16, 'e') + "|" +
                                                                  FakeProtector::Flip("tok"));
  struct Case {
    std::string stored;
    std::string plain;
    bool legacy;
    std::string err;
  };
  // Covers three outcomes: a valid envelope, texts without the exact prefix returned as legacy,
  // and malformed envelopes with the message of the step that rejects them. The last case swaps in
  // a different entropy but keeps the blob of good, so only the protector can notice.
  const Case cases[] = {
      {good, "tok", false, ""},
      {"plain-token", "plain-token", true, ""},
      {"DPAPI:v1:" + ent + ":AAAA", "DPAPI:v1:" + ent + ":AAAA", true, ""},
      {"dpapi:v1", "dpapi:v1", true, ""},
      {"dpapi:v1:", "", false, "invalid protected value"},
      {"dpapi:v1:abc", "", false, "invalid protected value"},
      {"dpapi:v1:" + ent + ":AAAA:BBBB", "", false, "invalid protected value"},
      {"dpapi:v1::AAAA", "", false, "invalid protected value entropy"},
      {"dpapi:v1:" + ent + "==:AAAA", "", false, "invalid protected value entropy"},
      {"dpapi:v1:*bad*:AAAA", "", false, "invalid protected value entropy"},
      {"dpapi:v1:" + ent + ":", "", false, "invalid protected value ciphertext"},
      {"dpapi:v1:" + ent + ":AAA=", "", false, "invalid protected value ciphertext"},
      {"dpapi:v1:" + EncodeNoPad("other entropy!!!") + good.substr(9 + 22), "", false,
       "CryptUnprotectData failed: The data is invalid."},
  };
  for (const Case& c : cases) {
    auto u = Unprotect(p, c.stored);
    if (c.err.empty()) {
      ASSERT_TRUE(u) << c.stored << ": " << u.error().Text();
      EXPECT_EQ(u->Plain, c.plain) << c.stored;
      EXPECT_EQ(u->Legacy, c.legacy) << c.stored;
    } else {
      ASSERT_FALSE(u) << c.stored;
      EXPECT_EQ(u.error().Text(), c.err) << c.stored;
    }
  }
}

// The platform's own protection: crypt32 on Windows, the key file elsewhere.
class SystemProtection : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    // Each test gets its own folder, so a key file left by one test never serves another.
    dir_ = testsupport::FreshDir(std::string("securestore_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The keys subfolder does not exist yet, so the first Protect also creates it, and the test
    // below can then check its mode.
    SetKeyPath(dir_ + "/keys/protect.key");
#endif
  }
  void TearDown() override {
#ifndef _WIN32
    SetKeyPath("");
#endif
  }
  std::string dir_;
};

TEST_F(SystemProtection, RoundTripWithEntropyAndWrongEntropyFails) {
  auto p = SystemProtector();
  const std::string entropy(16, '\x11');
  auto blob = p->ProtectBytes("refresh-token-\xc3\xa9", entropy);
  ASSERT_TRUE(blob) << blob.error().Text();
  // The plain text must not appear anywhere in the blob.
  EXPECT_EQ(blob->find("refresh-token"), std::string::npos);
  auto back = p->UnprotectBytes(*blob, entropy);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, "refresh-token-\xc3\xa9");

  // A different entropy and an empty one must both fail with the protector's message prefix.
  for (const std::string& wrong : {std::string(16, '\x12'), std::string()}) {
    auto bad = p->UnprotectBytes(*blob, wrong);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().Text().starts_with("CryptUnprotectData failed: "))
        << bad.error().Text();
  }
}

TEST_F(SystemProtection, EnvelopeRoundTripAndTamperedEntropy) {
  auto env = Protect("access-token");
  ASSERT_TRUE(env) << env.error().Text();
  auto back = Unprotect(*env);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Plain, "access-token");
  std::string tampered = *env;
  // Index 9 is the first entropy character, right after the prefix; swapping A and B keeps the
  // text valid base64 but changes the entropy, so only the protector rejects it.
  tampered[9] = tampered[9] == 'A' ? 'B' : 'A';
  auto bad = Unprotect(tampered);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("CryptUnprotectData failed: ")) << bad.error().Text();
}

#ifndef _WIN32
TEST_F(SystemProtection, KeyFileIsPrivateAndAnotherKeyCannotOpen) {
  auto env = Protect("token");
  ASSERT_TRUE(env);
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/keys/protect.key").c_str(), &st), 0);
  // Compares only the permission bits, with the file-type bits masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat((dir_ + "/keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another user's key (another file) cannot open the value.
  auto other = NewKeyFileProtector(dir_ + "/other.key");
  // Protecting with the other protector first creates its key, so the later failure comes from a
  // wrong key, not a missing one.
  ASSERT_TRUE(Protect(*other, "x"));
  auto bad = Unprotect(*other, *env);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("CryptUnprotectData failed: "));
}

TEST_F(SystemProtection, FailsClosedWithoutAUsableKey) {
  // A damaged key is never replaced (values protected with it would be lost).
  std::filesystem::create_directories(dir_ + "/keys");
  { FILE* f = std::fopen((dir_ + "/keys/protect.key").c_str(), "w"); std::fputs("short", f); std::fclose(f); }
  // The 5-byte file is read as a damaged key, and Protect fails instead of replacing it.
  auto e = Protect("token");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Text().starts_with("CryptProtectData failed: ")) << e.error().Text();

  // A key that was never made opens nothing, and unprotecting does not make one.
  auto fresh = NewKeyFileProtector(dir_ + "/none/protect.key");
  // Unprotecting with a key that was never made fails, and the key file stays absent afterwards.
  auto u = fresh->UnprotectBytes(std::string(40, 'x'), std::string(16, 'e'));
  ASSERT_FALSE(u);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/none/protect.key"));

  // A location that cannot hold a folder fails; no key is made up instead.
  auto blocked = NewKeyFileProtector(dir_ + "/keys/protect.key/sub/protect.key");
  // Opening a path that runs through a regular file fails with an error other than ENOENT, so
  // ProtectBytes fails in ReadKey before any key is made.
  EXPECT_FALSE(blocked->ProtectBytes("x", "e"));
}
#endif

}  // namespace
}  // namespace brindlecove::securestore
