/*
 * Tests config decoding and fetching. They cover a full record with every group, empty and null
 * records, partial groups, mistyped members and malformed text. They also check the accessors that
 * merge top-level and group flags, and FetchWithAuth against a fake transport that records each
 * request and returns queued replies.
 */
#include "internal/config/config.hpp"

#include <gtest/gtest.h>

#include "internal/platform/http_fake.hpp"

namespace brindlecove::config {
namespace {

using platform::FakeReply;
using platform::FakeTransport;

TEST(ParseConfig, ReadsEveryGroupAndToleratesMissingMembers) {
  // zip_max_bytes is 9007199254740993, which is 2^53 + 1. It only compares equal when integers are
  // read exactly and not rounded through a double. "something_new" checks that unknown members,
  // even nested ones, are ignored.
  auto full = ParseConfig(R"({
    "storage_backend": "s3",
    "direct_upload": {"enabled": true, "min_size": 104857600, "part_size": 8388608, "max_parallel": 4},
    "small_upload": {"enabled": true, "max_size": 5242880, "max_parallel": 6},
    "phase1": {"cap_enabled": true, "max_active": 3, "virtual_list_enabled": true,
               "progress_throttle_enabled": true, "tus_tuning_enabled": true, "tus_chunk_size": 8388608},
    "phase2": {"routing_enabled": true, "tus_max_files": 10, "tus_max_bytes": 20, "warn_enabled": true,
               "warn_files": 30, "warn_bytes": 40, "force_direct_on_tus_disable": true, "log_batch_enabled": true},
    "phase3": {"zip_enabled": true, "zip_threshold_files": 50, "zip_threshold_bytes": 60, "zip_require_confirm": true,
               "zip_max_entries": 70, "zip_max_bytes": 9007199254740993, "zip_stream_chunk_bytes": 80},
    "admission": {"enabled": true, "max_active": 2},
    "file_operations": {"move_enabled": true, "rename_enabled": true, "delete_enabled": true,
                        "restore_enabled": true, "idempotency_key_enabled": true, "operation_status_enabled": true,
                        "batch_enabled": true, "retry_semantics_enabled": true, "folder_operations_enabled": true,
                        "folder_create_enabled": true, "folder_delete_enabled": true, "folder_move_enabled": true},
    "manifest": {"recursive_manifest_enabled": true, "manifest_etag_enabled": true,
                 "delta_manifest_enabled": true, "manifest_token_enabled": true},
    "recursive_manifest_enabled": true, "manifest_etag_enabled": true, "delta_manifest_enabled": true,
    "manifest_token_enabled": true, "folder_operations_enabled": true, "folder_create_enabled": true,
    "folder_delete_enabled": true, "folder_move_enabled": true,
    "something_new": {"nested": [1, 2, 3]}
  })");
  ASSERT_TRUE(full) << full.error().Text();
  Config want;
  want.StorageBackend = "s3";
  want.DirectUpload = {true, 104857600, 8388608, 4};
  want.SmallUpload = {true, 5242880, 6};
  want.Phase1 = {true, 3, true, true, true, 8388608};
  want.Phase2 = {true, 10, 20, true, 30, 40, true, true};
  want.Phase3 = {true, 50, 60, true, 70, 9007199254740993, 80};
  want.Admission = {true, 2};
  want.FileOperations = {true, true, true, true, true, true, true, true, true, true, true, true};
  want.Manifest = {true, true, true, true};
  want.RecursiveManifestEnabled = want.ManifestETagEnabled = want.DeltaManifestEnabled = true;
  want.ManifestTokenEnabled = want.FolderOperationsEnabled = want.FolderCreateEnabled = true;
  want.FolderDeleteEnabled = want.FolderMoveEnabled = true;
  EXPECT_EQ(*full, want);

  // An empty object, a null record, and explicit nulls beside an empty group must all equal the
  // default Config.
  for (const char* empty : {"{}", "null", R"({"phase1": null, "storage_backend": null, "admission": {}})"}) {
    SCOPED_TRACE(empty);
    auto c = ParseConfig(empty);
    ASSERT_TRUE(c) << c.error().Text();
    EXPECT_EQ(*c, Config{});
  }
  // Setting one member of a group leaves the rest of that group and every other group at zero.
  auto partial = ParseConfig(R"({"small_upload": {"enabled": true}})");
  ASSERT_TRUE(partial);
  EXPECT_TRUE(partial->SmallUpload.Enabled);
  EXPECT_EQ(partial->SmallUpload.MaxSize, 0);
  EXPECT_FALSE(partial->DirectUpload.Enabled);
}

TEST(ParseConfig, RejectsMistypedMembersAndMalformedText) {
  // The cases cover text for a number, a bool for a group, a fraction, an exponent and a value
  // above INT64_MAX. They also cover an integer or text where a bool is wanted, a top-level array,
  // two values, trailing text, empty input and HTML.
  const char* cases[] = {
      R"({"storage_backend": 3})",
      R"({"direct_upload": true})",
      R"({"phase1": {"tus_chunk_size": "8388608"}})",
      R"({"small_upload": {"max_parallel": 1.5}})",
      R"({"phase3": {"zip_max_bytes": 1e9}})",
      R"({"phase2": {"tus_max_bytes": 18446744073709551615}})",
      R"({"manifest": {"delta_manifest_enabled": 1}})",
      R"({"folder_create_enabled": "true"})",
      R"([])",
      R"({} {})",
      R"({"a": 1} trailing)",
      "",
      "<html>",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseConfig(text));
  }
}

TEST(Config, DerivedTestsAcceptEitherPlace) {
  struct Case {
    const char* json;
    ManifestCapabilities caps;
    bool folderCreate, folderDelete;
  };
  // In the folder_move case, a move flag in both places enables neither create nor delete. The
  // last case shows that a false top-level flag cannot hide a true group flag, because the
  // accessors OR the two places.
  const Case cases[] = {
      {R"({"manifest": {"delta_manifest_enabled": true}})", {false, false, true, false}, false, false},
      {R"({"recursive_manifest_enabled": true, "manifest": {"manifest_token_enabled": true}})",
       {true, false, false, true}, false, false},
      {R"({"manifest_etag_enabled": true})", {false, true, false, false}, false, false},
      {R"({"file_operations": {"folder_operations_enabled": true}})", {}, true, true},
      {R"({"folder_operations_enabled": true})", {}, true, true},
      {R"({"folder_create_enabled": true})", {}, true, false},
      {R"({"file_operations": {"folder_delete_enabled": true}})", {}, false, true},
      {R"({"folder_move_enabled": true, "file_operations": {"folder_move_enabled": true}})", {}, false, false},
      {R"({"folder_create_enabled": false, "file_operations": {"folder_create_enabled": true}})", {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = ParseConfig(c.json);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->ManifestCapabilities(), c.caps);
    EXPECT_EQ(cfg->FolderCreateSupported(), c.folderCreate);
    EXPECT_EQ(cfg->FolderDeleteSupported(), c.folderDelete);
  }
}

// Fetch queues one reply, builds a client on the given base URL and calls FetchWithAuth with no
// token manager. It keeps transport so each test can inspect what was sent.
struct Fetch {
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  base::Result<Config> Run(std::string_view base, FakeReply reply, std::string token = "tok") {
    transport->Enqueue(std::move(reply));
    auto c = client::New(base, platform::HttpClient(transport));
    EXPECT_TRUE(c);
    return NewService(*c).FetchWithAuth(base::Context::Background(), nullptr, token);
  }
};

TEST(FetchWithAuth, KeepsThePathPrefixAndSendsTheBearerToken) {
  // In the second base the trailing slashes collapse, so the config path is appended after /sub
  // with exactly one slash.
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:9", "http://127.0.0.1:9/api/clients/config"},
      {"http://127.0.0.1:9/sub///", "http://127.0.0.1:9/sub/api/clients/config"},
  };
  for (const auto& [base, url] : cases) {
    SCOPED_TRACE(base);
    Fetch f;
    auto cfg = f.Run(base, FakeReply::Json(200, R"({"storage_backend":"local"})"));
    ASSERT_TRUE(cfg) << cfg.error().Text();
    EXPECT_EQ(cfg->StorageBackend, "local");
    const auto req = f.transport->LastRequest();
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, url);
    EXPECT_EQ(req.headers.Get("Authorization"), "Bearer tok");
    // A GET for the config must carry no request body.
    EXPECT_FALSE(req.hasBody);
  }
}

TEST(FetchWithAuth, FailuresGiveTheZeroRecord) {
  struct Case {
    const char* name;
    FakeReply reply;
    std::string errText;  // exact when not empty
  };
  // Only the HTTP-status case checks its exact text. The decode failures are only required to
  // fail.
  const Case cases[] = {
      {"server error with a JSON body", FakeReply::Json(500, R"({"storage_backend":"s3"})"),
       "config fetch failed: 500 Internal Server Error"},
      {"not JSON", FakeReply::Text(200, "<html>"), ""},
      {"two values", FakeReply::Json(200, "{} {}"), ""},
      {"mistyped", FakeReply::Json(200, R"({"phase1":{"tus_chunk_size":"x"}})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f;
    auto cfg = f.Run("http://127.0.0.1:9", c.reply);
    ASSERT_FALSE(cfg);
    if (!c.errText.empty()) {
      EXPECT_EQ(cfg.error().Text(), c.errText);
    }
  }

  Fetch f;
  // A RequestCount of zero shows the token check runs before DoWithRefresh is ever called.
  auto cfg = f.Run("http://127.0.0.1:9", FakeReply::Json(200, "{}"), "");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Text(), "access token required");
  EXPECT_EQ(f.transport->RequestCount(), 0u);

  // Without a manager a 401 cannot be refreshed.
  Fetch g;
  // The 401 is recognised by identity with ErrSessionExpired through base::Is, not by matching its
  // text.
  auto expired = g.Run("http://127.0.0.1:9", FakeReply::Json(401, "{}"));
  ASSERT_FALSE(expired);
  EXPECT_TRUE(base::Is(expired.error(), auth::ErrSessionExpired()));
}

}  // namespace
}  // namespace brindlecove::config
