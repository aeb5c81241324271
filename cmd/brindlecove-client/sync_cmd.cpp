/*
 * Runs one headless sync pass. It checks -local-root, opens the state store into a shared pointer
 * handed to the sync runner and, under cloud_only, to the cloud-files manager, and normalizes the
 * storage policy. Under cloud_only it also creates the provider, registers its Close as a clean-up
 * and prepares the local root before the run. The run's counts are printed as a single key=value
 * line.
 */
#include "cmd/brindlecove-client/commands.hpp"
#include "internal/cloudfiles/manager.hpp"
#include "internal/sync/engine_types.hpp"
#include "internal/sync/runner.hpp"

namespace brindlecove::cli {

base::Status SyncCmd(Env& env) {
  const Flags& f = env.flags;
  if (f.localRoot.empty()) return base::Fail("-local-root is required for sync");
  auto opened = openStore();
  if (!opened) return base::Fail(opened.error());
  std::shared_ptr<state::Store> store(std::move(*opened));
  const sync::StoragePolicy policy = sync::NormalizeStoragePolicy(f.storagePolicy);
  // Transfers may run for a long time: no overall time-out, whatever -timeout says.
  platform::HttpClient http(platform::NewTransferTransport());

  sync::RunOptions opts;
  opts.StoragePolicy = policy;
  if (policy == sync::StoragePolicyCloudOnly) {
    // Built on the same store and transfer client that the run uses below.
    auto provider = cloudfiles::NewManager(f.baseURL, store, http);
    env.cleanups.push_back([provider] { provider->Close(); });
    if (auto st = provider->EnsureRoot(env.ctx, f.localRoot); !st) return st;
  }
  // Authenticates with -access-token only; stored tokens are not read here.
  sync::RunResult r = sync::RunWithClientOptions(env.ctx, f.baseURL, f.localRoot, f.remoteRoot, http,
                                                 f.accessToken, store, opts);
  // A failing Err becomes the command's status and nothing is printed.
  if (!r.Err) return r.Err;
  const sync::SyncReport& s = r.Report;
  env.out << base::Sprintf("scanned=%d uploaded=%d downloaded=%d remote_only=%d conflicts=%d skipped=%d\n",
                           s.Scanned, s.Uploaded, s.Downloaded, s.RemoteOnly, s.Conflicts, s.Skipped);
  return base::Ok();
}

}  // namespace brindlecove::cli
