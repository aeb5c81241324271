/*
 * Checks the run's arguments in a fixed order, signs in through a token manager backed by the
 * store, and fetches the service config. It then wires a lister, a downloader, a file operator and
 * an upload manager into an Engine for one pass; all of them share the same HTTP client, base URL
 * and token manager. Every failure before the engine runs returns through failed, so its report
 * keeps zero counters. The store is asked whether a local delete is queued before the lister is
 * configured, because a waiting delete switches off the lister's delta and ETag shortcuts.
 */
#include "internal/sync/runner.hpp"

#include <utility>

#include "internal/auth/auth.hpp"
#include "internal/auth/manager.hpp"
#include "internal/base/text.hpp"
#include "internal/client/http.hpp"
#include "internal/config/config.hpp"
#include "internal/download/downloader.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/http_client.hpp"
#include "internal/sync/http_file_ops.hpp"
#include "internal/sync/http_lister.hpp"
#include "internal/sync/progress.hpp"
#include "internal/sync/queued_deletes.hpp"
#include "internal/upload/direct_multipart.hpp"
#include "internal/upload/manager.hpp"
#include "internal/upload/small_direct.hpp"
#include "internal/upload/tus.hpp"
#include "internal/upload/zip_stream.hpp"

namespace brindlecove::sync {
namespace {

// Pairs the error with a default SyncReport; every early exit below reports zero counters through
// it.
RunResult failed(base::Error err) { return RunResult{SyncReport{}, base::Fail(std::move(err))}; }

base::Status checkLocalRoot(const std::string& localRoot) {
  auto info = platform::Stat(localRoot);
  // %w keeps the stat error as the cause, so callers can still match it, for example against
  // platform::ErrNotExist when the folder is absent.
  if (!info) return base::Fail(base::Errorf("local root is not accessible: %w", info.error()));
  if (!info->isDir) return base::Fail("local root must be a directory");
  return base::Ok();
}

// The service objects of one run, all over the one token manager.
struct RunServices {
  std::shared_ptr<auth::TokenManager> tokens;
  config::Config cfg;
};

base::Result<RunServices> signIn(const base::Context& ctx, const client::Client& svc,
                                 state::Store& store, const std::string& accessToken) {
  RunServices out;
  out.tokens = auth::NewTokenManager(&store, auth::NewService(svc));
  // Load must succeed first, so an access token passed by the caller never stands in for a missing
  // stored session.
  if (auto st = out.tokens->Load(ctx); !st) {
    // No stored tokens means no session, even when the caller brought an access token.
    if (base::Is(st.error(), state::ErrNoTokensStored())) {
      return base::Fail(auth::ErrSessionExpired());
    }
    return base::Fail(st.error());
  }
  if (!accessToken.empty()) out.tokens->OverrideAccessToken(accessToken);
  // The config fetch goes through the token manager, so it already uses the overriding access
  // token when one was given.
  auto cfg = config::NewService(svc).FetchWithAuth(ctx, out.tokens.get(), "");
  if (!cfg) return base::Fail(cfg.error());
  out.cfg = std::move(*cfg);
  return out;
}

std::shared_ptr<upload::Manager> newUploadManager(const platform::HttpClient& api,
                                                  const std::string& baseURL,
                                                  const std::shared_ptr<auth::TokenManager>& tm,
                                                  const config::Config& cfg) {
  // The four uploaders get the same client, base URL and token manager; only the TUS uploader
  // takes a config setting, its chunk size.
  auto small = std::make_shared<upload::SmallDirectUploader>();
  small->API = api;
  small->BaseURL = baseURL;
  small->TokenManager = tm;
  auto direct = std::make_shared<upload::DirectMultipartUploader>();
  direct->API = api;
  direct->BaseURL = baseURL;
  direct->TokenManager = tm;
  auto tus = std::make_shared<upload::TUSUploader>();
  tus->API = api;
  tus->BaseURL = baseURL;
  tus->TokenManager = tm;
  tus->ChunkSize = cfg.Phase1.TUSChunkSize;
  auto zip = std::make_shared<upload::ZipStreamUploader>();
  zip->API = api;
  zip->BaseURL = baseURL;
  zip->TokenManager = tm;
  auto m = std::make_shared<upload::Manager>();
  m->Small = small;
  m->Direct = direct;
  m->TUS = tus;
  m->Zip = zip;
  return m;
}

// The listing-progress forwarder: a "listing page" event straight to the callback.
std::function<void(const ListProgressEvent&)> forwardListingProgress(ProgressFunc onProgress) {
  return [onProgress = std::move(onProgress)](const ListProgressEvent& ev) {
    onProgress(listingPageEvent(ev.Path, ev.Pages, ev.Entries, ev.Total, ev.HasMore));
  };
}

}  // namespace

base::Result<bool> hasPendingLocalDeleteOperations(const base::Context& ctx, state::Store& store,
                                                   const std::string& localRoot) {
  // Only operations in these three states are listed; an operation in any other state does not
  // count as pending.
  auto ops = store.ListLocalOperations(
      ctx, localRoot,
      {std::string(state::LocalOperationQueued), std::string(state::LocalOperationRunning),
       std::string(state::LocalOperationRetrying)},
      0);
  if (!ops) return base::Fail(ops.error());
  for (const auto& op : *ops) {
    // Returns at the first delete-type operation; an empty list, or one holding only other kinds,
    // gives false.
    if (rules::isLocalDeleteOperation(op.Operation)) return true;
  }
  return false;
}

RunResult RunWithClientOptions(const base::Context& ctx, const std::string& baseURL,
                               const std::string& localRoot, const std::string& remoteRoot,
                               std::optional<platform::HttpClient> httpClient,
                               const std::string& accessToken,
                               std::shared_ptr<state::Store> store, RunOptions opts) {
  // These checks run before any network or sign-in work, and the first one that fails decides the
  // error text.
  if (baseURL.empty()) return failed(base::Error::New("base URL is required"));
  if (localRoot.empty()) return failed(base::Error::New("local root is required"));
  if (auto st = checkLocalRoot(localRoot); !st) return failed(st.error());
  if (!store) return failed(base::Error::New("store is required"));

  // The same api object is handed to every service below, whether it came from the caller or was
  // built here.
  platform::HttpClient api = httpClient ? *httpClient : NewTransferHTTPClient();
  auto svc = client::New(baseURL, api);
  if (!svc) return failed(svc.error());
  auto signedIn = signIn(ctx, *svc, *store, accessToken);
  if (!signedIn) return failed(signedIn.error());
  const auto& tokens = signedIn->tokens;
  const config::Config& cfg = signedIn->cfg;
  const auto caps = cfg.ManifestCapabilities();

  auto pendingDelete = hasPendingLocalDeleteOperations(ctx, *store, localRoot);
  if (!pendingDelete) return failed(pendingDelete.error());

  auto downloader = std::make_shared<download::HTTPDownloader>();
  downloader->API = api;
  downloader->BaseURL = baseURL;
  downloader->TokenManager = tokens;

  auto lister = std::make_shared<HTTPLister>();
  lister->BaseURL = baseURL;
  lister->API = api;
  lister->TokenManager = tokens;
  lister->PreferRecursive = caps.RecursiveManifestEnabled;
  // While a queued delete waits, the whole tree is listed afresh: no delta, no stored ETag.
  lister->PreferDelta =
      caps.DeltaManifestEnabled && caps.ManifestTokenEnabled && !*pendingDelete;
  lister->ManifestETagEnabled = caps.ManifestETagEnabled && !*pendingDelete;
  // The manifest token setting is not tied to a pending delete; only delta listing and the stored
  // ETag are.
  lister->ManifestTokenEnabled = caps.ManifestTokenEnabled;
  lister->Store = store;
  lister->LocalRoot = localRoot;
  // Listing progress is wired only when the caller gave a callback.
  if (opts.OnProgress) lister->OnProgress = forwardListingProgress(opts.OnProgress);

  auto fileOps = std::make_shared<HTTPFileOperator>();
  fileOps->API = api;
  fileOps->BaseURL = baseURL;
  fileOps->TokenManager = tokens;

  Engine engine;
  engine.Store = store;
  engine.Lister = lister;
  engine.Uploader = newUploadManager(api, baseURL, tokens, cfg);
  engine.Downloader = downloader;
  engine.FileOperator = fileOps;

  // The current access token is read after every service is built and is passed to the engine next
  // to the token manager the services hold.
  auto token = tokens->AccessToken(ctx);
  if (!token) return failed(token.error());
  // An empty remote root becomes "/". The engine's RunResult, report included, is returned as it
  // is.
  return engine.RunWithOptions(ctx, localRoot, remoteRoot.empty() ? "/" : remoteRoot, *token,
                               cfg, std::move(opts));
}

}  // namespace brindlecove::sync
