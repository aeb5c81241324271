/*
 * Tests the transfer helpers and the batch runners against in-memory fakes: a store that logs each
 * write, a downloader and an uploader that record requests, and a fake clock. Each table case
 * swaps a fresh FakeStore into the engine, so the store log holds only that case's writes and can
 * be compared in order. The download and upload tables pin the sequence of stored statuses
 * ("syncing" first, then "clean", "error", "conflict" or a delete) and what the service's reply or
 * failure turns into. The remaining tests cover store-lock serialization, bulk versus one-by-one
 * writes, the content-match rules, conflict names, lookup maps, status rules and manifest commits.
 */
#include "internal/sync/transfers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/base/clock.hpp"
#include "internal/base/text.hpp"
#include "internal/config/config.hpp"
#include "internal/download/downloader.hpp"
#include "internal/platform/crypto.hpp"
#include "internal/platform/fs.hpp"
#include "internal/sync/conflict.hpp"
#include "internal/sync/download.hpp"
#include "internal/sync/engine_test_support.hpp"
#include "internal/sync/fingerprint.hpp"
#include "internal/sync/pool.hpp"
#include "internal/upload/manager.hpp"

namespace brindlecove::sync {
namespace {

using testing::FakeStore;

// Writes the configured content to the target, or fails.
class FakeDownloader : public download::Downloader {
 public:
  // The returned text is 13 bytes long, the same as the Size that target() gives each file.
  std::string content = "cloud content";
  // When set, Download returns this error without touching the disk.
  std::optional<base::Error> fail;
  // False makes Download report success without creating the file, so any later step that needs
  // the file on disk fails.
  bool createFile = true;
  // Download is const and runs on worker threads in the batch tests, so the recorded calls are
  // mutable and guarded by this mutex.
  mutable std::mutex mu;
  mutable std::vector<download::Request> calls;

  // The request is recorded before the failure check, so failed calls also count toward count().
  base::Status Download(const base::Context&, const download::Request& req) const override {
    {
      std::lock_guard lock(mu);
      calls.push_back(req);
    }
    if (fail) return base::Fail(*fail);
    if (createFile) return platform::WriteFile(req.LocalPath, content);
    return base::Ok();
  }
  // Takes the same lock as Download, so a count read while workers are running sees a consistent
  // size.
  size_t count() const {
    std::lock_guard lock(mu);
    return calls.size();
  }
};

// Records each upload request and answers with the configured reply, or with the configured error
// when fail is set; the lock is held for the whole call.
class FakeUploader : public upload::Uploader {
 public:
  upload::Result reply;
  std::optional<base::Error> fail;
  mutable std::mutex mu;
  mutable std::vector<upload::Request> calls;

  base::Result<upload::Result> Upload(const base::Context&, const upload::Request& req) const override {
    std::lock_guard lock(mu);
    calls.push_back(req);
    if (fail) return base::Fail(*fail);
    return reply;
  }
};

class TransfersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.Store = store;
    engine.Downloader = downloader;
    auto mgr = std::make_shared<upload::Manager>();
    // All four routes of the upload manager point at the same fake, so whichever route the manager
    // picks for a file, the request lands in uploader->calls.
    mgr->Small = mgr->Direct = mgr->TUS = mgr->Zip = uploader;
    engine.Uploader = mgr;
    // With the fake clock, "current time" is predictable and can be compared against the pass
    // time, as the download error case does.
    engine.Clock = clock;
  }

  // Builds a file description only; nothing is written to the scratch dir, so a download target is
  // absent unless a test writes it.
  LocalFile target(std::string rel) {
    LocalFile f;
    f.LocalPath = dir.Sub(rel);
    f.RelPath = rel;
    f.Size = 13;
    f.MTimeUnix = 1600000000;
    // The fingerprint is derived from the same size and time, so the description is internally
    // consistent.
    f.Fingerprint = Fingerprint(f.Size, f.MTimeUnix);
    return f;
  }
  // The fixed id, hash and ETag are what the success case expects to find copied into the stored
  // state.
  RemoteEntry cloud(std::string path) {
    RemoteEntry r;
    r.Path = std::move(path);
    r.RemoteID = "id-1";
    r.Hash = "h1";
    r.MetadataETag = "e1";
    r.Size = 13;
    r.MTimeUnix = 1600000000;
    return r;
  }

  testing::ScratchDir dir;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeDownloader> downloader = std::make_shared<FakeDownloader>();
  std::shared_ptr<FakeUploader> uploader = std::make_shared<FakeUploader>();
  std::shared_ptr<base::FakeClock> clock = std::make_shared<base::FakeClock>();
  Engine engine;
  config::Config cfg;
  base::Context ctx = base::Context::Background();
  // 2024-03-05 06:07:08 UTC.
  PassTime passTime = PassTime(std::chrono::seconds(1709618828));
};

TEST_F(TransfersTest, DownloadStates) {
  const base::Error otherErr = base::Error::New("connection reset");
  struct Case {
    const char* name;
    std::optional<base::Error> downloadErr;
    bool createFile;
    // The failUpsertAt and failDeleteAt values are passed straight to the store; 0 leaves every
    // write succeeding, and 1 fails the first call of that kind.
    int failUpsertAt;
    int failDeleteAt;
    // This error feeds the store's failWith, which is also the error the failing upsert returns in
    // the "syncing write fails" case.
    std::optional<base::Error> deleteErr;
    std::vector<std::string> log;  // store writes after the path prefix is removed
    // Compared with base::Is, so a wrapped error still matches.
    const base::Error* wantErr;    // nullptr: success
  };
  const base::Error& notFound = download::ErrRemoteFileNotFound();
  const base::Error& noState = state::ErrNoFileStateStored();
  const base::Error storeErr = base::Error::New("disk full");
  const std::vector<Case> cases = {
      {"success", std::nullopt, true, 0, 0, std::nullopt, {"upsert syncing", "upsert clean"}, nullptr},
      {"transfer failure", otherErr, true, 0, 0, std::nullopt, {"upsert syncing", "upsert error"},
       &otherErr},
      {"vanished cloud file", notFound, true, 0, 0, std::nullopt, {"upsert syncing", "delete"},
       &notFound},
      {"vanished, no state stored", notFound, true, 0, 1, noState, {"upsert syncing"}, &notFound},
      {"vanished, delete fails", notFound, true, 0, 1, storeErr, {"upsert syncing"}, &storeErr},
      {"syncing write fails", std::nullopt, true, 1, 0, storeErr, {}, &storeErr},
      {"time cannot be set", std::nullopt, false, 0, 0, std::nullopt,
       {"upsert syncing", "upsert error"}, nullptr},
  };
  for (const auto& c : cases) {
    // A fresh store per case keeps the log and failure counters from leaking between cases.
    store = std::make_shared<FakeStore>();
    store->failUpsertAt = c.failUpsertAt;
    store->failDeleteAt = c.failDeleteAt;
    if (c.deleteErr) store->failWith = *c.deleteErr;
    engine.Store = store;
    downloader->fail = c.downloadErr;
    downloader->createFile = c.createFile;
    size_t callsBefore = downloader->count();
    // The case's index, taken by pointer difference, gives each case its own file, for example
    // "dl-2.txt" for the third case.
    LocalFile local = target(std::string("dl-") + std::to_string(&c - cases.data()) + ".txt");
    auto got = downloadRemote(engine, ctx, "tok", passTime, local, cloud("/Docs/x.txt"), std::nullopt);

    // "upsert <path> <status>" becomes "upsert <status>", "delete <path>" becomes "delete".
    std::vector<std::string> log;
    // Example: "upsert /tmp/x/dl-0.txt clean" keeps "upsert" plus the text from the last space,
    // giving "upsert clean"; a delete keeps only its verb.
    for (auto& l : store->log) {
      std::string op = l.substr(0, l.find(' '));
      log.push_back(op == "upsert" ? op + l.substr(l.rfind(' ')) : op);
    }
    EXPECT_EQ(log, c.log) << c.name;
    // Only the case whose "syncing" write fails skips the downloader; every other case makes
    // exactly one download call.
    EXPECT_EQ(downloader->count() - callsBefore, c.failUpsertAt == 1 ? 0u : 1u) << c.name;
    // "vanished, no state stored" still reports the not-found error, so a delete with nothing
    // stored is not surfaced, while "delete fails" surfaces the store's error instead.
    if (c.wantErr) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(base::Is(got.error(), *c.wantErr)) << c.name << ": " << got.error().Text();
      continue;
    }
    // The download "succeeded" but left no file, so setting its time fails; the stored "error"
    // state carries the clock's time rather than the pass time.
    if (!c.createFile) {
      EXPECT_FALSE(got) << c.name;
      auto st = store->states.at(local.LocalPath);
      EXPECT_EQ(st.LastSyncUnix, clock->NowUnix()) << "errors carry the clock's time";
      continue;
    }
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->Status, "clean");
    EXPECT_EQ(got->RemotePath, "/Docs/x.txt");
    EXPECT_EQ(got->RemoteID, "id-1");
    EXPECT_EQ(got->RemoteHash, "h1");
    EXPECT_EQ(got->RemoteETag, "e1");
    // A successful download stamps the pass time in seconds, not the clock's time.
    EXPECT_EQ(got->LastSyncUnix, 1709618828);
    EXPECT_EQ(store->states.at(local.LocalPath), *got);
    auto info = platform::Lstat(local.LocalPath);
    ASSERT_TRUE(info);
    // The file's modification time on disk is set to the cloud entry's time.
    EXPECT_EQ(info->mtimeUnix, 1600000000);
    const auto& req = downloader->calls.back();
    EXPECT_EQ(req.AccessToken, "tok");
    EXPECT_EQ(req.RemotePath, "/Docs/x.txt");
    EXPECT_EQ(req.RemoteID, "id-1");
    EXPECT_EQ(req.LocalPath, local.LocalPath);
  }
}

TEST_F(TransfersTest, DownloadNeverReplacesAnUnplannedLocalFile) {
  struct Case {
    const char* name;
    bool exists;
    // Set together with scannedAny, the scan snapshot matches what is on disk; scannedAny alone
    // gives a snapshot with a different size.
    bool scannedSame;  // the scan saw exactly this file
    bool scannedAny;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"absent target", false, false, false, true},
      {"planned replacement", true, true, true, true},
      {"appeared after the scan", true, false, false, false},
      {"changed after the scan", true, false, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The store is shared across cases, so only its log is cleared to check that a refused
    // download writes nothing.
    store->log.clear();
    std::string rel = "t" + std::to_string(i++) + ".txt";
    LocalFile local = target(rel);
    std::optional<LocalFile> scanned;
    // "local edit" is 10 bytes, written with time 1650000000.
    if (c.exists) dir.Write(rel, "local edit", 1650000000);
    if (c.scannedAny) {
      LocalFile seen = local;
      // Size 10 matches the written file, so the snapshot equals the disk; 3 simulates a file that
      // changed after the scan.
      seen.Size = c.scannedSame ? 10 : 3;
      seen.MTimeUnix = 1650000000;
      scanned = seen;
    }
    size_t before = downloader->count();
    auto got = downloadRemote(engine, ctx, "tok", passTime, local, cloud("/" + rel), scanned);
    // Every case ends with a readable file: either the downloaded content or the untouched local
    // edit.
    auto content = platform::ReadFile(local.LocalPath);
    ASSERT_TRUE(content) << c.name;
    if (c.replaced) {
      EXPECT_TRUE(got) << c.name;
      EXPECT_EQ(*content, "cloud content") << c.name;
      continue;
    }
    // A refusal happens before the downloader is called and before the "syncing" write, so the log
    // stays empty.
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(isLocalTargetConflict(got.error())) << c.name;
    EXPECT_EQ(*content, "local edit") << c.name;
    EXPECT_EQ(downloader->count(), before) << c.name;
    EXPECT_TRUE(store->log.empty()) << c.name;
  }
}

TEST_F(TransfersTest, UploadStates) {
  struct Case {
    const char* name;
    bool conflict;
    upload::Result reply;
    std::optional<base::Error> fail;
    std::string wantPath;
    std::string wantStatus;
    std::string wantHash;
  };
  // The expected conflict name is derived from the same pass time the upload receives.
  std::string conflictName = ConflictName("a.txt", passTime);
  // The reply's path and hash are used when present; the reply's size is not recorded.
  upload::Result full{"rid", "/R/photos/served.txt", "served-hash", "etag-9", 99, 5, false, false};
  // A whitespace-only path and an empty hash make the code fall back to remoteDir plus the file
  // name and to the local hash.
  upload::Result blank{"rid", "  ", "", "etag-9", 0, 0, false, false};
  upload::Result dup{"rid", "/R/photos/a.txt", "", "", 0, 0, true, false};
  // A skipped reply with an empty path still records remoteDir plus the conflict name, with status
  // "clean".
  upload::Result skipped{"rid", "", "", "", 0, 0, false, true};
  const base::Error failure = base::Error::New("413 too large");
  const std::vector<Case> cases = {
      {"normal, service path", false, full, std::nullopt, "/R/photos/served.txt", "clean", "served-hash"},
      {"normal, blank reply path", false, blank, std::nullopt, "/R/photos/a.txt", "clean", "local-hash"},
      {"conflict copy", true, blank, std::nullopt, "/R/photos/" + conflictName, "conflict", "local-hash"},
      {"conflict duplicate", true, dup, std::nullopt, "/R/photos/a.txt", "clean", "local-hash"},
      {"conflict skipped", true, skipped, std::nullopt, "/R/photos/" + conflictName, "clean", "local-hash"},
      {"failure", false, full, failure, "/R/photos/a.txt", "error", "local-hash"},
  };
  for (const auto& c : cases) {
    store = std::make_shared<FakeStore>();
    engine.Store = store;
    uploader->reply = c.reply;
    uploader->fail = c.fail;
    LocalFile local = target("photos/a.txt");
    local.Hash = "local-hash";
    auto st = c.conflict ? uploadConflict(engine, ctx, "tok", "/R/photos", "R", cfg, local, passTime)
                         : uploadNormal(engine, ctx, "tok", "/R/photos", "R", cfg, local, passTime);
    EXPECT_EQ(st.has_value(), !c.fail) << c.name;
    // Every case makes exactly two writes: "syncing" before the upload and the final status after
    // it.
    ASSERT_EQ(store->log.size(), 2u) << c.name;
    EXPECT_EQ(store->log[0], "upsert " + local.LocalPath + " syncing") << c.name;
    const auto& saved = store->states.at(local.LocalPath);
    EXPECT_EQ(saved.Status, c.wantStatus) << c.name;
    EXPECT_EQ(saved.RemotePath, c.wantPath) << c.name;
    EXPECT_EQ(saved.RemoteHash, c.wantHash) << c.name;
    EXPECT_EQ(saved.RemoteID, c.fail ? "" : "rid") << c.name;
    EXPECT_EQ(saved.Size, 13) << "the local size is recorded, not the reply's";
    const auto& req = uploader->calls.back();
    EXPECT_EQ(req.FileName, c.conflict ? conflictName : "a.txt") << c.name;
    // CurrentDir is remoteDir taken relative to the root segment: "/R/photos" under root "R" gives
    // "photos".
    EXPECT_EQ(req.CurrentDir, "photos") << c.name;
    EXPECT_EQ(req.Path, local.LocalPath);
    EXPECT_EQ(req.Size, 13);
    EXPECT_EQ(req.AccessToken, "tok");
  }
  // A failed "syncing" write sends nothing.
  store = std::make_shared<FakeStore>();
  // The first upsert is the "syncing" write; when it fails, the uploader is never called.
  store->failUpsertAt = 1;
  engine.Store = store;
  size_t before = uploader->calls.size();
  EXPECT_FALSE(uploadNormal(engine, ctx, "tok", "/R", "R", cfg, target("b.txt"), passTime));
  EXPECT_EQ(uploader->calls.size(), before);
}

TEST_F(TransfersTest, StoreWritesFromWorkersNeverOverlap) {
  // Each fake write yields this many times, which widens the window in which two unserialized
  // writes would overlap.
  store->writeYields = 200;
  {
    // The jthreads join when this block ends, so the checks below run after every worker has
    // finished.
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
      workers.emplace_back([&, w] {
        for (int i = 0; i < 20; ++i) {
          LocalFile f = target("w" + std::to_string(w) + "-" + std::to_string(i));
          (void)updateState(engine, ctx, "/x", "", "", f, "", "syncing", passTime);
          // A delete runs at i = 0, 5, 10 and 15, so each worker makes 4 deletes and 20 updates: 8
          // × 24 = 192 log entries.
          if (i % 5 == 0) (void)deleteFileState(engine, ctx, f.LocalPath);
        }
      });
    }
  }
  EXPECT_FALSE(store->overlapped.load());
  EXPECT_EQ(store->log.size(), 8u * 20u + 8u * 4u);
}

// A store that also writes whole lists at once.
class BulkStore : public FakeStore, public state::BulkFileStateStore, public state::BulkScanEntryStore {
 public:
  int bulkCalls = 0;
  base::Status UpsertFileStates(const base::Context&, const std::vector<state::FileState>& s) override {
    ++bulkCalls;
    for (auto& st : s) states[st.LocalPath] = st;
    return base::Ok();
  }
  base::Status UpsertScanEntries(const base::Context&, const std::vector<state::ScanEntry>& s) override {
    ++bulkCalls;
    for (auto& e : s) scans[e.LocalPath] = e;
    return base::Ok();
  }
};

TEST_F(TransfersTest, BulkWrites) {
  std::vector<state::FileState> states(3);
  std::vector<state::ScanEntry> scans(3);
  for (int i = 0; i < 3; ++i) {
    states[i].LocalPath = "/p" + std::to_string(i);
    scans[i].LocalPath = "/p" + std::to_string(i);
  }
  // On the one-by-one path the second write fails, so only "/p0" is stored and "/p2" is never
  // tried.
  store->failUpsertAt = 2;
  store->failScanUpsertAt = 2;
  EXPECT_FALSE(upsertFileStates(engine, ctx, states));
  EXPECT_FALSE(upsertScanEntries(engine, ctx, scans));
  EXPECT_EQ(store->states.size(), 1u);
  EXPECT_EQ(store->states.count("/p0"), 1u);
  EXPECT_EQ(store->scans.size(), 1u);
  // An empty list succeeds without a store call.
  EXPECT_TRUE(upsertFileStates(engine, ctx, {}));

  auto bulk = std::make_shared<BulkStore>();
  // Failing the first single write shows that each list went through one bulk call.
  bulk->failUpsertAt = 1;  // the single-record path would fail
  engine.Store = bulk;
  EXPECT_TRUE(upsertFileStates(engine, ctx, states));
  EXPECT_TRUE(upsertScanEntries(engine, ctx, scans));
  EXPECT_EQ(bulk->bulkCalls, 2);
  EXPECT_EQ(bulk->states.size(), 3u);
  EXPECT_EQ(bulk->scans.size(), 3u);
}

TEST_F(TransfersTest, ContentMatch) {
  // The file body is 100 bytes of 'z'; digest is its SHA-256 in hex, and upper is the same digest
  // in upper case.
  const std::string body(100, 'z');
  const std::string digest = platform::Sha256Hex(body);
  std::string upper = base::ToUpperASCII(digest);
  struct Case {
    const char* name;
    std::string localHash;
    bool placeholder;
    std::int64_t localTime, cloudTime, cloudSize;
    std::string cloudHash;
    bool equal;
    bool hashed;
    // A file's time changes only when the hashes matched and the cloud time differed, as in the
    // first row, which moves it from 1000 to 1003.
    std::int64_t alignedTime;  // the file's time afterwards
  };
  const std::vector<Case> cases = {
      {"upper-case cloud hash, times 3 s apart", "", false, 1000, 1003, 100, upper, true, true, 1003},
      {"times 2 s apart, no hashes", "", false, 1000, 1002, 100, "", true, false, 1000},
      {"times 3 s apart, no hashes", "", false, 1000, 1003, 100, "", false, false, 1000},
      {"hashes differ only by case", digest, false, 1000, 1000, 100, upper, true, true, 1000},
      {"placeholder never read", "", true, 1000, 1005, 100, digest, false, false, 1000},
      {"placeholder within tolerance", "", true, 1000, 1001, 100, digest, true, false, 1000},
      {"cloud time 0, no hashes: size alone", "", false, 1000, 0, 100, "", true, false, 1000},
      {"sizes differ", "", false, 1000, 1000, 101, digest, false, false, 1000},
      // A known cloud hash is never overruled by size and time.
      {"same time, cloud hash differs", "", false, 1000, 1000, 100, std::string(64, 'a'), false, true, 1000},
      {"cloud time 0, cloud hash differs", "", false, 1000, 0, 100, std::string(64, 'a'), false, true, 1000},
      {"same time, cloud hash equal", "", false, 1000, 1000, 100, digest, true, true, 1000},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string rel = "m" + std::to_string(i++);
    // The file is written with the case's local time so the on-disk time can be checked after
    // alignment.
    std::string path = dir.Write(rel, body, c.localTime);
    LocalFile local;
    local.LocalPath = path;
    local.RelPath = rel;
    local.Size = 100;
    local.MTimeUnix = c.localTime;
    local.Hash = c.localHash;
    local.CloudPlaceholder = c.placeholder;
    local.Fingerprint = Fingerprint(100, c.localTime);
    RemoteEntry remote;
    remote.Size = c.cloudSize;
    remote.MTimeUnix = c.cloudTime;
    remote.Hash = c.cloudHash;
    auto got = verifyRemoteContentMatch(local, remote);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->Equal, c.equal) << c.name;
    // Local.Hash is filled with the computed digest only when the file was read; otherwise the
    // given hash is left as it was.
    EXPECT_EQ(got->Local.Hash, c.hashed ? digest : c.localHash) << c.name;
    EXPECT_EQ(got->Local.MTimeUnix, c.alignedTime) << c.name;
    EXPECT_EQ(got->Local.Fingerprint, Fingerprint(100, c.alignedTime)) << c.name;
    // Alignment changes the file on disk, not just the returned record.
    EXPECT_EQ(platform::Lstat(path)->mtimeUnix, c.alignedTime) << c.name;
  }
  // A file that cannot be read fails with its path.
  LocalFile missing;
  missing.LocalPath = dir.Sub("missing");
  missing.Size = 5;
  RemoteEntry remote;
  remote.Size = 5;
  remote.Hash = digest;
  auto got = verifyRemoteContentMatch(missing, remote);
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::HasPrefix(got.error().Text(), "hash local file " + missing.LocalPath + ": "));
}

TEST(TransferRules, ConflictNames) {
  struct Case {
    const char* name;
    const char* want;
  };
  // 2024-03-05 06:07:08 in a zone one hour east of UTC.
  const std::vector<Case> cases = {
      {"report.pdf", "report (conflict 20240305-070708).pdf"},
      {"a.tar.gz", "a.tar (conflict 20240305-070708).gz"},
      {"noext", "noext (conflict 20240305-070708)"},
      {".bashrc", " (conflict 20240305-070708).bashrc"},
      {"dir.d/file", "dir.d/file (conflict 20240305-070708)"},
  };
  for (const auto& c : cases) {
    std::string got = ConflictNameInZone(c.name, 1709618828, 3600);
    EXPECT_EQ(got, c.want);
    // Each generated name must strip back to the exact source name.
    auto [source, ok] = stripGeneratedConflictFileName(got);
    EXPECT_TRUE(ok) << got;
    EXPECT_EQ(source, c.name);
  }
  upload::Result r;
  // A default reply counts as a real conflict copy; only a duplicate turns it into "clean".
  EXPECT_EQ(uploadResultStatus(r), "conflict");
  r.Duplicate = true;
  EXPECT_EQ(uploadResultStatus(r), "clean");
}

// Builds a state with just the fields the lookup and status rules read.
state::FileState fs(std::string local, std::string remote, std::string status, std::string id = "") {
  state::FileState st;
  st.LocalPath = std::move(local);
  st.RemotePath = std::move(remote);
  st.Status = std::move(status);
  st.RemoteID = std::move(id);
  return st;
}

TEST(TransferRules, LookupsAndStatusRules) {
  std::vector<state::FileState> states = {
      fs("C:\\s\\A.txt", "/a.txt", "clean", "1"),
      fs("C:\\s\\a.txt", "/a.txt/", "clean", "2"),
      fs("", "", "clean"),
      fs("C:\\s\\p.txt", "/p.txt", "remote_only", "3"),
      fs("C:\\s\\q.txt", "/q.txt", "remote_only", " "),
      fs("C:\\s\\h.txt", "/h.txt", "hydrating", "4"),
  };
  auto byRemote = fileStatesByRemote(states);
  // Four keys: "/a.txt" and "/a.txt/" collapse into one, and the blank state is skipped.
  EXPECT_EQ(byRemote.size(), 4u);
  EXPECT_EQ(byRemote.at("/a.txt").RemoteID, "2");  // the later state wins
  auto byLocal = fileStatesByLocalPath(states, base::PathStyle::kWindows);
  // Under Windows rules the key ignores case, so an all-capitals lookup finds the later of the two
  // states.
  EXPECT_EQ(byLocal.at(localPathKey("C:\\S\\A.TXT", base::PathStyle::kWindows)).RemoteID, "2");
  // POSIX keys keep case, so both a.txt paths stay separate: five states with a local path.
  EXPECT_EQ(fileStatesByLocalPath(states, base::PathStyle::kPosix).size(), 5u);
  // Any policy other than "cloud_only" gives no map at all, not an empty one.
  EXPECT_FALSE(fileStatesByLocalFromStates(states, "mirror_local"));
  auto cloudOnly = fileStatesByLocalFromStates(states, "cloud_only", base::PathStyle::kWindows);
  ASSERT_TRUE(cloudOnly);
  // p.txt and h.txt remain; q.txt's id is a single space, which counts as blank.
  EXPECT_EQ(cloudOnly->size(), 2u);  // q.txt has no identity
  EXPECT_TRUE(isInvalidCachedRemoteOnlyState(states[4]));

  RemoteEntry entry;
  entry.Hash = "entry-hash";
  state::FileState st;
  st.RemoteHash = "state-hash";
  // Each following step adds a source of higher priority and checks that it takes over.
  EXPECT_EQ(remoteVersionETag(entry, st), "entry-hash");
  st.RemoteETag = "state-etag";
  EXPECT_EQ(remoteVersionETag(entry, st), "state-etag");
  entry.MetadataETag = "entry-etag";
  EXPECT_EQ(remoteVersionETag(entry, st), "entry-etag");
  EXPECT_EQ(remoteVersionETag(RemoteEntry{}, state::FileState{}), "");

  struct Case {
    bool cloudOnly, listed, placeholderFlag;
    state::FileState st;
    bool want;
  };
  // Rows: listed remote_only without an id passes, unlisted needs an id, an unlisted hydrating
  // state without an id fails, and the local placeholder flag passes only when listed or when
  // cloudOnly is off.
  const std::vector<Case> cases = {
      {true, true, false, fs("x", "/x", "remote_only"), true},
      {true, false, false, fs("x", "/x", "remote_only", "id"), true},
      {true, false, false, fs("x", "/x", "hydrating"), false},
      {true, true, true, fs("x", "/x", "clean"), true},
      {true, false, true, fs("x", "/x", "clean"), false},
      {false, true, false, fs("x", "/x", "remote_only"), false},
      {false, true, true, fs("x", "/x", "remote_only"), true},
  };
  for (const auto& c : cases) {
    LocalFile l;
    l.CloudPlaceholder = c.placeholderFlag;
    EXPECT_EQ(shouldTreatAsCloudOnlyLocalPlaceholder(c.cloudOnly, c.listed, l, c.st), c.want)
        << c.st.Status << " listed=" << c.listed;
  }
  // Blank entries are skipped by their trimmed form, but the winner is returned with its spaces.
  EXPECT_EQ(firstNonEmpty({" ", "", " a ", "b"}), " a ");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

TEST_F(TransfersTest, MatchedStatusAndHydratedPlaceholder) {
  LocalFile l = target("m.txt");
  EXPECT_EQ(*matchedLocalStatus(engine, ctx, "mirror_local", l), "clean");
  // With no stored state, "cloud_only" also gives "clean".
  EXPECT_EQ(*matchedLocalStatus(engine, ctx, "cloud_only", l), "clean");
  store->states[l.LocalPath] = fs(l.LocalPath, "/m.txt", "hydrating");
  EXPECT_EQ(*matchedLocalStatus(engine, ctx, "cloud_only", l), "hydrating");
  // A stored cloud-only status is ignored under any other policy.
  EXPECT_EQ(*matchedLocalStatus(engine, ctx, "mirror_local", l), "clean");

  // Implements both interfaces so the test can see which of the two methods is chosen.
  struct Recording : PlaceholderManager, HydratedPlaceholderManager {
    int single = 0, hydrated = 0;
    base::Status EnsurePlaceholder(const base::Context&, const std::string&, const state::FileState&) override {
      ++single;
      return base::Ok();
    }
    base::Status EnsureHydratedPlaceholder(const base::Context&, const std::string&,
                                           const state::FileState&) override {
      ++hydrated;
      return base::Ok();
    }
  };
  struct OnlySingle : PlaceholderManager {
    base::Status EnsurePlaceholder(const base::Context&, const std::string&, const state::FileState&) override {
      // Fails if called, so a passing call below shows the base interface alone is not used.
      return base::Fail(base::Error::New("must not be called"));
    }
  };
  RunOptions opts;
  // Without a placeholder manager the call is a no-op that succeeds.
  EXPECT_TRUE(ensureHydratedPlaceholder(ctx, "/s", opts, state::FileState{}));
  opts.Placeholders = std::make_shared<OnlySingle>();
  EXPECT_TRUE(ensureHydratedPlaceholder(ctx, "/s", opts, state::FileState{}));
  auto rec = std::make_shared<Recording>();
  opts.Placeholders = rec;
  EXPECT_TRUE(ensureHydratedPlaceholder(ctx, "/s", opts, state::FileState{}));
  EXPECT_EQ(rec->hydrated, 1);
  EXPECT_EQ(rec->single, 0);
}

TEST_F(TransfersTest, DownloadBatchGoesOnPastStaleAndChangedTargets) {
  std::vector<syncDownloadTask> tasks;
  for (int i = 0; i < 6; ++i) {
    syncDownloadTask t;
    t.Local = target("b" + std::to_string(i) + ".txt");
    t.RemoteEntry = cloud("/b" + std::to_string(i) + ".txt");
    // Processed identifies each task, so results are checked by it rather than by position.
    t.Processed = i;
    tasks.push_back(t);
  }
  // The task carries no scan snapshot for b2, so an existing file there is an unplanned target and
  // is kept.
  dir.Write("b2.txt", "user file");  // not planned: kept
  struct StaleFor4 : FakeDownloader {
    base::Status Download(const base::Context& c, const download::Request& req) const override {
      // Only b4 reports the cloud file as gone, which the batch treats as a stale task.
      if (base::HasSuffix(req.LocalPath, "b4.txt")) return base::Fail(download::ErrRemoteFileNotFound());
      return FakeDownloader::Download(c, req);
    }
  };
  engine.Downloader = std::make_shared<StaleFor4>();
  auto out = runDownloadTasks(engine, ctx, tasks, 3, "tok", passTime, nullptr);
  // Stopped holds a value after a run that went through every task, and is empty after one halted
  // by a failure, as the second half checks.
  EXPECT_TRUE(out.Stopped.has_value());
  ASSERT_EQ(out.Results.size(), 6u);
  int stale = 0, conflict = 0, ok = 0;
  for (auto& r : out.Results) {
    // Stale and conflicting targets are per-task outcomes, not errors, so the batch goes on past
    // them.
    EXPECT_FALSE(r.Err.has_value());
    if (r.Stale) {
      ++stale;
      EXPECT_EQ(r.Task.Processed, 4);
    } else if (r.Conflict) {
      ++conflict;
      EXPECT_EQ(r.Task.Processed, 2);
    } else {
      ++ok;
    }
  }
  EXPECT_EQ(stale, 1);
  EXPECT_EQ(conflict, 1);
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(*platform::ReadFile(dir.Sub("b2.txt")), "user file");

  // Any other failure stops the batch and is reported.
  for (auto& t : tasks) t.Local = target("c" + std::to_string(t.Processed) + ".txt");
  downloader->fail = base::Error::New("500");
  engine.Downloader = downloader;
  // With one worker, the first failure halts the batch after a single result.
  out = runDownloadTasks(engine, ctx, tasks, 1, "tok", passTime, nullptr);
  ASSERT_EQ(out.Results.size(), 1u);
  ASSERT_TRUE(out.Results[0].Err.has_value());
  EXPECT_FALSE(out.Stopped.has_value());
}

TEST_F(TransfersTest, UploadBatchStopsAtFirstFailure) {
  std::vector<syncUploadTask> tasks;
  for (int i = 0; i < 5; ++i) {
    syncUploadTask t;
    t.Local = target("u" + std::to_string(i) + ".txt");
    t.RemoteDir = "/R";
    // Task 1 uploads under its conflict name; the reply is not a duplicate, so its state ends as
    // "conflict".
    t.Conflict = i == 1;
    tasks.push_back(t);
  }
  uploader->reply.RemoteID = "rid";
  auto out = runUploadTasks(engine, ctx, tasks, 2, "tok", cfg, "R", passTime, nullptr);
  EXPECT_EQ(out.Results.size(), 5u);
  EXPECT_TRUE(out.Stopped.has_value());
  EXPECT_EQ(store->states.at(tasks[1].Local.LocalPath).Status, "conflict");
  uploader->fail = base::Error::New("401");
  // A failure with one worker halts the batch after a single result and leaves Stopped empty.
  out = runUploadTasks(engine, ctx, tasks, 1, "tok", cfg, "R", passTime, nullptr);
  ASSERT_EQ(out.Results.size(), 1u);
  EXPECT_FALSE(out.Stopped.has_value());
}

TEST(TransferRules, CommitManifestState) {
  // A lister without the committer interface makes commitManifestState a no-op that succeeds.
  struct PlainLister : Lister {
    base::Result<std::vector<RemoteEntry>> List(const base::Context&, const std::string&,
                                                const std::string&) override {
      return std::vector<RemoteEntry>{};
    }
  };
  // The committer's error is returned as is, and the commit is tried exactly once.
  struct CommittingLister : PlainLister, manifestCommitter {
    int commits = 0;
    base::Status CommitManifestState(const base::Context&) override {
      ++commits;
      return base::Fail(base::Error::New("commit failed"));
    }
  };
  Engine e;
  e.Lister = std::make_shared<PlainLister>();
  EXPECT_TRUE(commitManifestState(e, base::Context::Background()));
  auto committing = std::make_shared<CommittingLister>();
  e.Lister = committing;
  auto st = commitManifestState(e, base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "commit failed");
  EXPECT_EQ(committing->commits, 1);
}

}  // namespace
}  // namespace brindlecove::sync
