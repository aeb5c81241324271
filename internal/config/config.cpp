/*
 * Decodes the service's capability record into Config and fetches it over HTTP. A list of Field
 * entries pairs each JSON key with a typed pointer into the Config. ReadFields sends each entry to
 * the matching client reader, and ReadGroup does the same for a nested object that may be absent.
 * ReadAll fills the top-level members and then every group, returning the first error.
 * DecodeConfig and ParseConfig wrap ReadAll, Service::FetchWithAuth sends the authenticated GET
 * and parses the body, and the accessors merge flags given at the top level or inside a group.
 */
#include "internal/config/config.hpp"

#include <variant>

#include "internal/auth/request.hpp"
#include "internal/client/json.hpp"

namespace brindlecove::config {

namespace json = boost::json;

namespace {

// One member of a record: its key and where it goes.
struct Field {
  std::string_view key;
  // The pointee type selects the reader: bool* goes to ReadBool, std::int64_t* to ReadInt64 and
  // std::string* to ReadText. The pointers refer into a Config that outlives the call, because
  // each Field list is built inline in the call that consumes it.
  std::variant<bool*, std::int64_t*, std::string*> target;
};

// Reads the listed keys from v in list order and stops at the first failing member, so members
// before it have already been written. The name in what labels the record in the error when v is
// neither an object nor null.
base::Status ReadFields(const json::value& v, std::string_view what, std::initializer_list<Field> fields) {
  auto o = client::ObjectOf(v, what);
  if (!o) return base::Fail(o.error());
  for (const Field& f : fields) {
    // The if constexpr chain is resolved for each pointer type at compile time, so the final
    // branch only ever instantiates for std::string*.
    base::Status st = std::visit(
        [&](auto* p) -> base::Status {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, bool>) {
            return client::ReadBool(**o, f.key, *p);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            return client::ReadInt64(**o, f.key, *p);
          } else {
            return client::ReadText(**o, f.key, *p);
          }
        },
        f.target);
    if (!st) return st;
  }
  return base::Ok();
}

// A group member: missing or null leaves the group at its zero value.
base::Status ReadGroup(const json::object& o, std::string_view key, std::initializer_list<Field> fields) {
  // An absent key and an explicit null both return Ok at once, so the group's fields keep their
  // defaults. Any other non-object, such as "direct_upload": true, reaches ObjectOf and fails with
  // the group key as the record name.
  const json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return base::Ok();
  return ReadFields(*v, key, fields);
}

base::Status ReadAll(const json::value& v, Config& c) {
  // top is needed for the group lookups below, because ReadFields reads only the fields it is
  // given. For a null reply top is an empty object, so every group counts as absent.
  auto o = client::ObjectOf(v, "config");
  if (!o) return base::Fail(o.error());
  const json::object& top = **o;
  // These top-level flags repeat names that also appear inside the manifest and file_operations
  // groups. They are stored in separate members and combined only in the accessors below.
  if (auto st = ReadFields(v, "config",
                           {{"storage_backend", &c.StorageBackend},
                            {"recursive_manifest_enabled", &c.RecursiveManifestEnabled},
                            {"manifest_etag_enabled", &c.ManifestETagEnabled},
                            {"delta_manifest_enabled", &c.DeltaManifestEnabled},
                            {"manifest_token_enabled", &c.ManifestTokenEnabled},
                            {"folder_operations_enabled", &c.FolderOperationsEnabled},
                            {"folder_create_enabled", &c.FolderCreateEnabled},
                            {"folder_delete_enabled", &c.FolderDeleteEnabled},
                            {"folder_move_enabled", &c.FolderMoveEnabled}});
      !st) {
    return st;
  }
  auto& du = c.DirectUpload;
  auto& su = c.SmallUpload;
  auto& p1 = c.Phase1;
  auto& p2 = c.Phase2;
  auto& p3 = c.Phase3;
  auto& ad = c.Admission;
  auto& fo = c.FileOperations;
  auto& mf = c.Manifest;
  // Every ReadGroup call in this braced list runs, left to right, before the loop starts, so all
  // groups are read even after an early failure. The loop then returns the first failure in list
  // order. The extra writes cannot be seen, because DecodeConfig discards c on any error.
  for (auto st : {
           ReadGroup(top, "direct_upload",
                     {{"enabled", &du.Enabled},
                      {"min_size", &du.MinSize},
                      {"part_size", &du.PartSize},
                      {"max_parallel", &du.MaxParallel}}),
           ReadGroup(top, "small_upload",
                     {{"enabled", &su.Enabled}, {"max_size", &su.MaxSize}, {"max_parallel", &su.MaxParallel}}),
           ReadGroup(top, "phase1",
                     {{"cap_enabled", &p1.CapEnabled},
                      {"max_active", &p1.MaxActive},
                      {"virtual_list_enabled", &p1.VirtualListEnabled},
                      {"progress_throttle_enabled", &p1.ProgressThrottleEnabled},
                      {"tus_tuning_enabled", &p1.TUSTuningEnabled},
                      {"tus_chunk_size", &p1.TUSChunkSize}}),
           ReadGroup(top, "phase2",
                     {{"routing_enabled", &p2.RoutingEnabled},
                      {"tus_max_files", &p2.TUSMaxFiles},
                      {"tus_max_bytes", &p2.TUSMaxBytes},
                      {"warn_enabled", &p2.WarnEnabled},
                      {"warn_files", &p2.WarnFiles},
                      {"warn_bytes", &p2.WarnBytes},
                      {"force_direct_on_tus_disable", &p2.ForceDirectOnTUSDisable},
                      {"log_batch_enabled", &p2.LogBatchEnabled}}),
           ReadGroup(top, "phase3",
                     {{"zip_enabled", &p3.ZipEnabled},
                      {"zip_threshold_files", &p3.ZipThresholdFiles},
                      {"zip_threshold_bytes", &p3.ZipThresholdBytes},
                      {"zip_require_confirm", &p3.ZipRequireConfirm},
                      {"zip_max_entries", &p3.ZipMaxEntries},
                      {"zip_max_bytes", &p3.ZipMaxBytes},
                      {"zip_stream_chunk_bytes", &p3.ZipStreamChunkBytes}}),
           ReadGroup(top, "admission", {{"enabled", &ad.Enabled}, {"max_active", &ad.MaxActive}}),
           ReadGroup(top, "file_operations",
                     {{"move_enabled", &fo.MoveEnabled},
                      {"rename_enabled", &fo.RenameEnabled},
                      {"delete_enabled", &fo.DeleteEnabled},
                      {"restore_enabled", &fo.RestoreEnabled},
                      {"idempotency_key_enabled", &fo.IdempotencyKeyEnabled},
                      {"operation_status_enabled", &fo.OperationStatusEnabled},
                      {"batch_enabled", &fo.BatchEnabled},
                      {"retry_semantics_enabled", &fo.RetrySemanticsEnabled},
                      {"folder_operations_enabled", &fo.FolderOperationsEnabled},
                      {"folder_create_enabled", &fo.FolderCreateEnabled},
                      {"folder_delete_enabled", &fo.FolderDeleteEnabled},
                      {"folder_move_enabled", &fo.FolderMoveEnabled}}),
           ReadGroup(top, "manifest",
                     {{"recursive_manifest_enabled", &mf.RecursiveManifestEnabled},
                      {"manifest_etag_enabled", &mf.ManifestETagEnabled},
                      {"delta_manifest_enabled", &mf.DeltaManifestEnabled},
                      {"manifest_token_enabled", &mf.ManifestTokenEnabled}}),
       }) {
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace

// Each capability ORs the top-level flag with its copy in the manifest group. For example,
// top-level recursive plus manifest-group token gives {true, false, false, true}.
config::ManifestCapabilities Config::ManifestCapabilities() const {
  return {RecursiveManifestEnabled || Manifest.RecursiveManifestEnabled,
          ManifestETagEnabled || Manifest.ManifestETagEnabled,
          DeltaManifestEnabled || Manifest.DeltaManifestEnabled,
          ManifestTokenEnabled || Manifest.ManifestTokenEnabled};
}

// True when the general folder-operations switch or the create flag is set, in either place.
// FolderMoveEnabled plays no part here or in FolderDeleteSupported.
bool Config::FolderCreateSupported() const {
  return FolderOperationsEnabled || FolderCreateEnabled || FileOperations.FolderOperationsEnabled ||
         FileOperations.FolderCreateEnabled;
}

bool Config::FolderDeleteSupported() const {
  return FolderOperationsEnabled || FolderDeleteEnabled || FileOperations.FolderOperationsEnabled ||
         FileOperations.FolderDeleteEnabled;
}

// A fresh default Config is filled in. On error the partly filled one is dropped, so callers get
// only the error and never a half-read record.
base::Result<Config> DecodeConfig(const json::value& v) {
  Config c;
  if (auto st = ReadAll(v, c); !st) return base::Fail(st.error());
  return c;
}

// DecodeJSON accepts exactly one value, so trailing text fails before any member is read.
base::Result<Config> ParseConfig(std::string_view text) {
  auto v = client::DecodeJSON(text);
  if (!v) return base::Fail(v.error());
  return DecodeConfig(*v);
}

Service NewService(client::Client c) { return Service(std::move(c)); }

base::Result<Config> Service::FetchWithAuth(const base::Context& ctx, auth::TokenManager* manager,
                                            const std::string& token) const {
  if (manager == nullptr && token.empty()) return base::Fail("access token required");
  const std::string url = client_.JoinURL(kPathConfig);
  // The lambda builds the GET from whichever token DoWithRefresh passes in. It captures url by
  // reference, which is valid because url lives until this function returns.
  auto resp = auth::DoWithRefresh(ctx, client_.HTTPClient(), manager, token,
                                  [&](const std::string& t) -> base::Result<platform::Request> {
                                    platform::Request req;
                                    req.method = "GET";
                                    req.url = url;
                                    req.headers.Set("Authorization", auth::BearerValue(t));
                                    return req;
                                  });
  if (!resp) return base::Fail(resp.error());
  // The body is read before the status check, so a body read error takes precedence over a bad
  // status. A non-2xx reply is rejected even when its body holds a valid record.
  auto body = platform::ReadBody(*resp);
  if (!body) return base::Fail(body.error());
  if (resp->statusCode < 200 || resp->statusCode > 299) {
    return base::Fail(base::Errorf("config fetch failed: %s", resp->status));
  }
  return ParseConfig(*body);
}

}  // namespace brindlecove::config
