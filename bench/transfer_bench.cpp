// Loopback throughput of a 1 GiB download and upload through the in-process fake service, next
// to curl's own throughput for the same requests. Prints figures; it is not a test.
//
//   transfer_bench [--mib N] [--dir DIR]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/base/text.hpp"
#include "internal/download/downloader.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/http.hpp"
#include "internal/upload/small_direct.hpp"
#include "testing/fakeservice/fake_service.hpp"

namespace bc = brindlecove;

namespace {

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

// Runs curl and returns its own average speed in bytes per second (from --write-out).
double CurlSpeed(const std::string& args, const char* var) {
  std::string cmd = "curl -s -S --fail --noproxy '*' " + args + " -w '%{" + var + "}'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[128] = {0};
  size_t n = fread(buf, 1, sizeof buf - 1, p);
  buf[n] = 0;
  int rc = pclose(p);
  if (rc != 0) {
    std::fprintf(stderr, "curl failed (%d): %s\n", rc, cmd.c_str());
    return 0;
  }
  return std::atof(buf);
}

void Report(const char* what, double ours, double curl) {
  constexpr double kMB = 1e6;
  std::printf("%-34s ours %8.1f MB/s   curl %8.1f MB/s   ratio %5.1f%%\n", what, ours / kMB, curl / kMB,
              curl > 0 ? 100.0 * ours / curl : 0.0);
}

// A presigned PUT target handed out by the service's small-upload announcement.
std::string PresignedTarget(const bc::platform::HttpClient& client, const std::string& base, std::int64_t size) {
  bc::platform::Request r;
  r.method = "POST";
  r.url = base + "/api/uploads/small/init-batch";
  std::string body = bc::base::Sprintf(R"({"files":[{"currentdir":"","name":"up.bin","size":%d}]})", size);
  r.headers.Set("Content-Type", "application/json");
  r.body = bc::platform::BodyFromString(body);
  auto resp = client.Do(bc::base::Context::Background(), r);
  if (!resp) return "";
  auto text = bc::platform::ReadBody(*resp);
  auto files = bc::upload::DefaultSmallInitParser(text.value_or(""));
  return files && !files->empty() ? files->front().URL : "";
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t mib = 1024;
  std::string dir = bc::platform::Stat("/dev/shm").has_value() ? "/dev/shm" : bc::platform::TempDir();
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--dir") == 0) dir = argv[i + 1];
  }
  const std::int64_t size = mib * 1024 * 1024;
  auto work = bc::platform::MkdirTemp(dir, "bc-transfer-bench-*");
  if (!work) {
    std::fprintf(stderr, "%s\n", work.error().Text().c_str());
    return 1;
  }

  bc::fakeservice::FakeService svc;
  if (auto s = svc.Start(); !s) {
    std::fprintf(stderr, "%s\n", s.error().Text().c_str());
    return 1;
  }
  bc::fakeservice::Settings settings;
  settings.authRequired = false;
  svc.ApplySettings(settings);
  {
    std::string content(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
    svc.WithState([&](bc::fakeservice::Model& m) { (void)m.AddFile("/bench.bin", std::move(content)); });
  }
  std::printf("transfer_bench: %lld MiB over loopback, files in %s\n", static_cast<long long>(mib), work->c_str());
  const bc::platform::HttpClient client(bc::platform::NewTransferTransport());

  // Download: the whole file to disk through a temporary file.
  bc::download::HTTPDownloader d;
  d.API = client;
  d.BaseURL = svc.BaseURL();
  const std::string target = *work + "/down.bin";
  auto t0 = std::chrono::steady_clock::now();
  auto st = d.Download(bc::base::Context::Background(), bc::download::Request{"tok", "/bench.bin", "", target});
  auto t1 = std::chrono::steady_clock::now();
  if (!st) {
    std::fprintf(stderr, "download: %s\n", st.error().Text().c_str());
    return 1;
  }
  const double oursDown = static_cast<double>(size) / Seconds(t0, t1);
  const double curlDown = CurlSpeed("-o " + *work + "/curl-down.bin '" + svc.BaseURL() +
                                        "/api/files/download?path=%2Fbench.bin'",
                                    "speed_download");
  Report("download 1 file", oursDown, curlDown);
  (void)bc::platform::Remove(*work + "/curl-down.bin");

  // Upload: the presigned PUT of the file (the part of a small direct upload that carries the
  // bytes), through the same file-section body the uploaders use, then curl's PUT.
  const std::string source = target;
  std::string url = PresignedTarget(client, svc.BaseURL(), size);
  auto file = bc::platform::File::Open(source);
  if (url.empty() || !file) {
    std::fprintf(stderr, "upload setup failed\n");
    return 1;
  }
  bc::platform::Request put;
  put.method = "PUT";
  put.url = url;
  put.body = *bc::platform::BodyFromFile(source);
  put.contentLength = size;
  t0 = std::chrono::steady_clock::now();
  auto resp = client.Do(bc::base::Context::Background(), put);
  if (resp) bc::platform::DrainBody(*resp);
  t1 = std::chrono::steady_clock::now();
  if (!resp || resp->statusCode != 200) {
    std::fprintf(stderr, "upload PUT failed\n");
    return 1;
  }
  const double oursUp = static_cast<double>(size) / Seconds(t0, t1);
  std::string curlURL = PresignedTarget(client, svc.BaseURL(), size);
  const double curlUp = CurlSpeed("-H 'Expect:' -o /dev/null -T " + source + " '" + curlURL + "'", "speed_upload");
  Report("upload (presigned PUT)", oursUp, curlUp);

  // The whole small direct upload (announce, PUT, confirm; the service hashes the file on
  // confirmation), for reference.
  bc::upload::SmallDirectUploader u;
  u.API = client;
  u.BaseURL = svc.BaseURL();
  bc::upload::Request req;
  req.Path = source;
  req.Size = size;
  req.AccessToken = "tok";
  req.FileName = "whole.bin";
  t0 = std::chrono::steady_clock::now();
  auto up = u.Upload(bc::base::Context::Background(), req);
  t1 = std::chrono::steady_clock::now();
  if (!up) {
    std::fprintf(stderr, "small direct upload: %s\n", up.error().Text().c_str());
    return 1;
  }
  std::printf("%-34s ours %8.1f MB/s   (announce + PUT + confirm)\n", "upload (small direct, whole)",
              static_cast<double>(size) / Seconds(t0, t1) / 1e6);
  (void)bc::platform::RemoveAll(*work);
  return 0;
}
