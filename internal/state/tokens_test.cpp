// Token and settings rows: protected values on disk, legacy plain values, null columns.
#include <fstream>
#include <iterator>

#include "internal/state/test_support.hpp"

namespace brindlecove::state {
namespace {

using testing::RawDB;
using Rows = std::vector<std::vector<std::string>>;

// Token tests that also inspect the raw file bytes, to prove no plain token text is left anywhere
// on disk.
class Tokens : public testing::StoreTest {
 protected:
  // The database file and its write-ahead log, byte for byte.
  std::string FileBytes() {
    // SQLite in write-ahead mode can hold recent writes in the "-wal" file, so both files are
    // read; a missing file adds nothing.
    std::string all;
    for (const std::string& p : {path_, path_ + "-wal"}) {
      std::ifstream in(p, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
};

// Distinct, searchable texts, so a plain copy of any one of them is easy to find in the file
// bytes.
const TokenState kTokens{"device-7f3a91", "access-4c1d2e9b", "refresh-88e0aa51", 1760003600};

TEST_F(Tokens, SaveLoadRoundTripStoresNoPlainValue) {
  auto& s = Open();
  auto none = s.LoadTokens(ctx_);
  // A fresh database has no token row, so the load fails with the sentinel itself, not a wrapped
  // error.
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().SameAs(ErrNoTokensStored()));
  EXPECT_EQ(none.error().Text(), "no tokens stored");

  ASSERT_TRUE(s.SaveTokens(ctx_, kTokens));
  auto back = s.LoadTokens(ctx_);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, kTokens);

  RawDB raw(path_);
  auto row = raw.Query("select access_token, refresh_token, device_id, expires_at_unix"
                       " from tokens where id = 1");
  ASSERT_EQ(row.size(), 1u);
  // The first three columns (access, refresh, device) must each carry the protection prefix and
  // contain none of the three plain values.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(row[0][i].starts_with("dpapi:v1:")) << row[0][i];
    for (const auto& plain : {kTokens.AccessToken, kTokens.RefreshToken, kTokens.DeviceID})
      EXPECT_EQ(row[0][i].find(plain), std::string::npos);
  }
  // The expiry is not protected and stays a plain integer.
  EXPECT_EQ(row[0][3], "1760003600");
  const std::string bytes = FileBytes();
  for (const auto& plain : {kTokens.AccessToken, kTokens.RefreshToken, kTokens.DeviceID})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain;
}

TEST_F(Tokens, EmptyValuesStayEmpty) {
  auto& s = Open();
  // Only the access token is non-empty here.
  ASSERT_TRUE(s.SaveTokens(ctx_, {"", "a", "", 0}));
  RawDB raw(path_);
  // Empty texts are stored as empty, not wrapped in a protected envelope.
  EXPECT_EQ(raw.One("select device_id from tokens"), "");
  EXPECT_EQ(raw.One("select refresh_token from tokens"), "");
  const std::string stored = raw.One("select access_token from tokens");
  EXPECT_EQ(*s.LoadTokens(ctx_), (TokenState{"", "a", "", 0}));
  // Loading finds no plain value in need of protection, so the stored envelope is not rewritten.
  EXPECT_EQ(raw.One("select access_token from tokens"), stored) << "nothing legacy: no rewrite";
}

// Plain values left by an older version are read, then stored protected by the same load, and
// their old text is gone from the file and the log.
TEST_F(Tokens, LegacyPlainValuesAreReprotectedAndScrubbed) {
  // Opening once creates the schema; closing it lets the raw insert below write plain values as an
  // older version would.
  Open();
  CloseStore();
  {
    RawDB raw(path_);
    raw.Exec("insert into tokens values (1, '" + kTokens.AccessToken + "', '" +
             kTokens.RefreshToken + "', '" + kTokens.DeviceID + "', 1760003600)");
  }
  // A precondition: without the plain text in the file, the scrub check below would prove nothing.
  ASSERT_NE(FileBytes().find(kTokens.RefreshToken), std::string::npos) << "fixture in the clear";

  auto& s = Open();
  auto first = s.LoadTokens(ctx_);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, kTokens);
  RawDB raw(path_);
  auto stored = raw.Query("select access_token, refresh_token, device_id from tokens");
  ASSERT_EQ(stored.size(), 1u);
  // Every one of the three values is now protected after a single load.
  for (const auto& v : stored[0]) EXPECT_TRUE(v.starts_with("dpapi:v1:")) << v;
  const std::string bytes = FileBytes();
  for (const auto& plain : {kTokens.AccessToken, kTokens.RefreshToken, kTokens.DeviceID})
    EXPECT_EQ(bytes.find(plain), std::string::npos) << plain << " still readable in the file";

  EXPECT_EQ(*s.LoadTokens(ctx_), kTokens);
  EXPECT_EQ(raw.Query("select access_token, refresh_token, device_id from tokens"), stored)
      << "a second load finds nothing to rewrite";
}

TEST_F(Tokens, NullColumnsReadAsEmptyAndZero) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // device_id and expires_at_unix are left null, and they must read as "" and 0.
    raw.Exec("insert into tokens (id, access_token, refresh_token) values (1, '', '')");
  }
  auto t = s.LoadTokens(ctx_);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, TokenState{});
}

TEST_F(Tokens, ClearTwiceThenNoTokensAndNoTraceInTheFile) {
  auto& s = Open();
  ASSERT_TRUE(s.SaveTokens(ctx_, kTokens));
  RawDB raw(path_);
  const std::string envelope = raw.One("select refresh_token from tokens");
  ASSERT_TRUE(s.ClearTokens(ctx_));
  // A second clear with no row still succeeds.
  ASSERT_TRUE(s.ClearTokens(ctx_));
  EXPECT_TRUE(base::Is(s.LoadTokens(ctx_).error(), ErrNoTokensStored()));
  // The old envelope text is found neither in the file nor in the log, so the deleted row's bytes
  // did not survive.
  EXPECT_EQ(FileBytes().find(envelope), std::string::npos) << "deleted row zeroed";
}

TEST_F(Tokens, UnreadableValueFailsTheLoadInsteadOfLookingSignedOut) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // The access value carries the protection prefix but cannot be unprotected.
    raw.Exec("insert into tokens values (1, 'dpapi:v1:AAAAAAAAAAAAAAAAAAAAAA:AAAA', 'r', 'd', 1)");
  }
  auto t = s.LoadTokens(ctx_);
  ASSERT_FALSE(t);
  // A decoding failure must surface as an error, not as the signed-out sentinel.
  EXPECT_FALSE(base::Is(t.error(), ErrNoTokensStored()));
  EXPECT_TRUE(t.error().Text().starts_with("CryptUnprotectData failed: ")) << t.error().Text();
}

// Protection that fails writes nothing and keeps the previous row.
TEST_F(Tokens, FailedProtectionKeepsThePreviousRow) {
  // A protector that fails every call, used to make the save fail before anything is written.
  class Refusing final : public securestore::DataProtector {
   public:
    base::Result<std::string> ProtectBytes(std::string_view, std::string_view) override {
      return base::Fail("CryptProtectData failed: refused");
    }
    base::Result<std::string> UnprotectBytes(std::string_view, std::string_view) override {
      return base::Fail("CryptUnprotectData failed: refused");
    }
  };
  {
    auto& s = Open();
    ASSERT_TRUE(s.SaveTokens(ctx_, kTokens));
    CloseStore();
  }
  RawDB raw(path_);
  // A snapshot of the row written by the working protector.
  const auto before = raw.Query("select * from tokens");
  auto s = NewSQLiteStore(path_, {std::make_shared<Refusing>(), clock_});
  ASSERT_TRUE(s);
  auto st = (*s)->SaveTokens(ctx_, {"d2", "a2", "r2", 5});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "CryptProtectData failed: refused");
  // The failed save left the previous row byte for byte.
  EXPECT_EQ(raw.Query("select * from tokens"), before);
}

class Settings : public testing::StoreTest {};

TEST_F(Settings, NewDatabaseGivesTheZeroRecord) {
  auto& s = Open();
  auto v = s.LoadSettings(ctx_);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, SettingsState{});
}

TEST_F(Settings, SavedRecordComesBackExactly) {
  // The cases cover non-ASCII UTF-8 path bytes, all-empty and all-true records, and alternating
  // flags; each save overwrites the single row.
  const SettingsState cases[] = {
      {"https://svc.example", "C:\\Users\\\xc3\xa9\\Sync", "/Team", "cloud_only", true, true, true,
       true, true, true},
      {"", "", "", "", false, false, false, false, false, false},
      {"u", "l", "r", "mirror_local", false, true, false, true, false, true},
      {"u", "l", "r", "", true, false, true, false, true, false},
  };
  auto& s = Open();
  for (const auto& want : cases) {
    ASSERT_TRUE(s.SaveSettings(ctx_, want));
    EXPECT_EQ(*s.LoadSettings(ctx_), want) << want.StoragePolicy;
  }
  RawDB raw(path_);
  // The raw row is the last case, {true,false,true,false,true,false} in field order, read here in
  // column order: auto_sync 0, previews 1, duplicates 0, silent 1, login 1, onboarding 0.
  EXPECT_EQ(raw.Query("select auto_sync_on_start, download_image_previews,"
                      " delete_local_duplicate_conflicts, silent_startup, start_at_login,"
                      " onboarding_completed from settings"),
            (Rows{{"0", "1", "0", "1", "1", "0"}}))
      << "AutoSyncOnStartup lives in auto_sync_on_start; flags are 0 or 1";
  EXPECT_EQ(raw.One("select local_root from settings"), "l") << "settings are plain text";
}

TEST_F(Settings, NullColumnsReadAsEmptyAndFalse) {
  auto& s = Open();
  {
    RawDB raw(path_);
    // A null base_url reads as empty, and any non-zero start_at_login (here 7) reads as true.
    raw.Exec("insert into settings (id, base_url, start_at_login) values (1, null, 7)");
  }
  auto v = s.LoadSettings(ctx_);
  ASSERT_TRUE(v) << v.error().Text();
  SettingsState want;
  want.StartAtLogin = true;
  EXPECT_EQ(*v, want);
}

}  // namespace
}  // namespace brindlecove::state
