/*
 * Table tests pin down strategy choice, fallback eligibility, the fallback target and StatusError
 * text. Manager tests then use scripted fake uploaders that record, in order, which modes ran and
 * that succeed or fail as each case says. The cases fix the boundaries that maintainers most often
 * move: sizes equal to thresholds, exact backend spelling, and the order small, then direct, then
 * zip, then tus.
 */
#include "internal/upload/manager.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "internal/upload/errors.hpp"

namespace brindlecove::upload {
namespace {

// Builds an "s3" config with zip off. Cases change the backend or the zip fields on the returned
// copy.
StrategyConfig S3(bool small, std::int64_t maxSize, bool direct, std::int64_t minSize) {
  StrategyConfig c;
  c.StorageBackend = "s3";
  c.SmallEnabled = small;
  c.SmallMaxSize = maxSize;
  c.DirectEnabled = direct;
  c.DirectMinSize = minSize;
  return c;
}

TEST(DecideStrategy, Table) {
  StrategyConfig upper = S3(true, 100, true, 0);
  // Apart from the backend, upper and empty match the "small before direct" case. Their tus result
  // therefore shows that the backend must be exactly "s3".
  upper.StorageBackend = "S3";
  StrategyConfig empty = S3(true, 100, true, 0);
  empty.StorageBackend = "";
  StrategyConfig zip1;
  zip1.ZipEnabled = true;
  zip1.ZipThresholdFiles = 1;
  // The 1 << 30 byte threshold is far above the 10 bytes of its case, so the files threshold of 1
  // alone selects zip.
  zip1.ZipThresholdBytes = 1 << 30;
  StrategyConfig zip0;
  // With both thresholds left at 0, even 0 bytes selects zip: a zero threshold counts as reached.
  zip0.ZipEnabled = true;
  StrategyConfig zipHigh;
  zipHigh.ZipEnabled = true;
  zipHigh.ZipThresholdFiles = 5;
  zipHigh.ZipThresholdBytes = 1000;
  // Small is off and the direct minimum is 50, so 60 bytes take multipart and 40 bytes fall
  // through to zip.
  StrategyConfig directThenZip = S3(false, 0, true, 50);
  directThenZip.ZipEnabled = true;
  struct Case {
    const char* name;
    StrategyConfig cfg;
    std::int64_t files, bytes, size;
    std::string want;
  } cases[] = {
      {"upper-case S3 never direct", upper, 1, 10, 10, "tus"},
      {"empty backend never direct", empty, 1, 10, 10, "tus"},
      {"max_size equal to size", S3(true, 10, false, 0), 1, 10, 10, "small_direct"},
      {"one byte above max_size", S3(true, 10, false, 0), 1, 11, 11, "tus"},
      {"min_size equal to size", S3(true, 5, true, 10), 1, 10, 10, "direct_multipart"},
      {"below min_size", S3(false, 0, true, 10), 1, 9, 9, "tus"},
      {"small before direct", S3(true, 100, true, 0), 1, 10, 10, "small_direct"},
      {"zip with files threshold 1", zip1, 1, 10, 10, "zip_stream"},
      {"zip with both thresholds 0", zip0, 1, 0, 0, "zip_stream"},
      {"zip bytes threshold reached", zipHigh, 1, 1000, 1000, "zip_stream"},
      {"zip thresholds not reached", zipHigh, 4, 999, 999, "tus"},
      {"direct before zip", directThenZip, 1, 60, 60, "direct_multipart"},
      {"zip when below direct min", directThenZip, 1, 40, 40, "zip_stream"},
  };
  // The case name is streamed with each expectation so a failure says which row broke.
  for (const auto& c : cases) EXPECT_EQ(DecideStrategy(c.cfg, c.files, c.bytes, c.size), c.want) << c.name;
}

// Builds an error that carries an HTTP status that StatusCode can recover. The stage text plays no
// part in these tests.
base::Error StatusErr(int code) { return StatusError{code, "stage", "", std::nullopt}.ToError(); }

// The table fixes which statuses allow fallback per mode: zip on 413, 502 and 504 but not 400 or
// 403; small on 400, 403 and 503 but not 401 or 413; multipart on 403 but not 500; tus never.
TEST(ShouldFallbackFrom, Table) {
  struct Case {
    std::string mode;
    int code;
    bool want;
  } cases[] = {
      {"zip_stream", 413, true},        {"zip_stream", 502, true},        {"zip_stream", 504, true},
      {"zip_stream", 400, false},       {"zip_stream", 403, false},       {"small_direct", 400, true},
      {"small_direct", 403, true},      {"small_direct", 503, true},      {"small_direct", 401, false},
      {"small_direct", 413, false},     {"direct_multipart", 403, true},  {"direct_multipart", 500, false},
      {"tus", 503, false},              {"tus", 400, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldFallbackFrom(c.mode, StatusErr(c.code)), c.want) << c.mode << " " << c.code;
  }
  // An error without a status never allows fallback, whatever the mode.
  EXPECT_FALSE(ShouldFallbackFrom("small_direct", base::Error::New("session expired")));
}

// Fallback goes to multipart only when direct is enabled and size is at least DirectMinSize (100
// passes, 99 does not); otherwise it goes to tus. From multipart it always goes to tus.
TEST(FallbackMode, Table) {
  const StrategyConfig direct = S3(true, 10, true, 100);
  const StrategyConfig noDirect = S3(true, 10, false, 100);
  EXPECT_EQ(FallbackMode("small_direct", direct, 100), "direct_multipart");
  EXPECT_EQ(FallbackMode("small_direct", direct, 99), "tus");
  EXPECT_EQ(FallbackMode("small_direct", noDirect, 100), "tus");
  EXPECT_EQ(FallbackMode("zip_stream", direct, 100), "direct_multipart");
  EXPECT_EQ(FallbackMode("zip_stream", noDirect, 100), "tus");
  EXPECT_EQ(FallbackMode("direct_multipart", direct, 100), "tus");
}

TEST(StatusError, TextAndCode) {
  StatusError tus{409, "TUS patch /upload_file", "offset mismatch", std::nullopt};
  // With a stage and detail, the text reads "during <stage> with status N: <detail>"; with
  // neither, only the status is given.
  EXPECT_EQ(tus.Error(), "upload failed during TUS patch /upload_file with status 409: offset mismatch");
  EXPECT_EQ((StatusError{500, "", "", std::nullopt}.Error()), "upload failed with status 500");
  StatusError withErr{502, "x", "", base::Error::New("read failed")};
  // A wrapped error with an empty detail supplies its own text as the detail.
  EXPECT_EQ(withErr.Error(), "upload failed during x with status 502: read failed");

  base::Error wrapped = base::Errorf("upload a.txt: %w", base::Errorf("step: %w", tus.ToError()));
  // StatusCode finds the status through two layers of %w wrapping; a plain error gives 0.
  EXPECT_EQ(StatusCode(wrapped), 409);
  EXPECT_EQ(StatusCode(base::Error::New("plain")), 0);
}

// Scripted uploaders that record which modes ran.
struct Script {
  // Guards ran against Upload calls from several threads, since a Manager may be shared by
  // workers.
  std::mutex mu;
  std::vector<std::string> ran;
};

class FakeUploader : public Uploader {
 public:
  // s is not owned and must outlive the uploader. An empty err means the upload succeeds.
  FakeUploader(Script* s, std::string mode, std::optional<base::Error> err) : s_(s), mode_(std::move(mode)), err_(err) {}
  base::Result<Result> Upload(const base::Context&, const Request& req) const override {
    {
      std::lock_guard l(s_->mu);
      s_->ran.push_back(mode_);
    }
    // Both the first and the fallback attempt must see the batch count Manager set, so the
    // fallback is checked to use the same request.
    EXPECT_EQ(req.BatchFiles, 1);
    if (err_) return base::Fail(*err_);
    Result r;
    // The id names the mode, so the test can tell which attempt produced the result.
    r.RemoteID = "id-from-" + mode_;
    return r;
  }

 private:
  Script* s_;
  std::string mode_;
  std::optional<base::Error> err_;
};

// The "second failure" case shows the first status (503) is dropped and only the fallback's 500
// comes back.
TEST(Manager, FallbackOnceAndReportsOnlyTheSecondError) {
  struct Case {
    const char* name;
    StrategyConfig cfg;
    std::int64_t size;
    std::optional<base::Error> smallErr, directErr, tusErr;
    std::vector<std::string> wantRan;
    std::string wantID;  // "" when an error is expected
    int wantCode;
  } cases[] = {
      {"403 on small without direct goes to tus", S3(true, 100, false, 0), 10, StatusErr(403), {}, {},
       {"small_direct", "tus"}, "id-from-tus", 0},
      {"403 on small with direct goes to multipart", S3(true, 100, true, 5), 10, StatusErr(403), {}, {},
       {"small_direct", "direct_multipart"}, "id-from-direct_multipart", 0},
      {"second failure alone is reported", S3(true, 100, false, 0), 10, StatusErr(503), {}, StatusErr(500),
       {"small_direct", "tus"}, "", 500},
      {"session expired never falls back", S3(true, 100, false, 0), 10, base::Error::New("session expired"), {}, {},
       {"small_direct"}, "", 0},
      {"multipart 503 goes to tus", S3(false, 0, true, 0), 10, {}, StatusErr(503), {},
       {"direct_multipart", "tus"}, "id-from-tus", 0},
      {"tus 503 does not fall back", StrategyConfig{}, 10, {}, {}, StatusErr(503), {"tus"}, "", 503},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh script and Manager. Zip stays unset because no case selects it.
    Script s;
    Manager m;
    m.Small = std::make_shared<FakeUploader>(&s, "small_direct", c.smallErr);
    m.Direct = std::make_shared<FakeUploader>(&s, "direct_multipart", c.directErr);
    m.TUS = std::make_shared<FakeUploader>(&s, "tus", c.tusErr);
    Request req;
    req.Size = c.size;
    // files = 1 and bytes = size, as the engine passes them.
    auto got = m.Upload(base::Context::Background(), c.cfg, req, 1, c.size);
    EXPECT_EQ(s.ran, c.wantRan) << c.name;
    if (c.wantID.empty()) {
      ASSERT_FALSE(got.has_value()) << c.name;
      // A plain error such as "session expired" carries no status, so its wanted code is 0.
      EXPECT_EQ(StatusCode(got.error()), c.wantCode) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(got->RemoteID, c.wantID) << c.name;
    }
  }
}

TEST(Manager, UnsetUploaderIsNotConfigured) {
  Manager m;  // nothing set
  Request req;
  // An empty StrategyConfig selects tus. With TUS unset that fails with a plain error, which
  // allows no fallback.
  auto got = m.Upload(base::Context::Background(), StrategyConfig{}, req, 1, 0);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "uploader not configured");
  // An unknown mode name gives the same text as an unset uploader.
  EXPECT_EQ(m.UploadWithMode(base::Context::Background(), "ftp", req).error().Text(), "uploader not configured");
}

}  // namespace
}  // namespace brindlecove::upload
