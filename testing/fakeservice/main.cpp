// fakeservice [--port N] [--url-file FILE] [--auto-approve] [--quiet]
//
// Serves the fake service on 127.0.0.1 until SIGTERM or SIGINT. The base URL goes to the first
// line of stdout and, when asked, to FILE (written whole, then renamed into place, so a reader
// never sees half a URL).
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "testing/fakeservice/fake_service.hpp"

namespace {

using brindlecove::fakeservice::FakeService;
using brindlecove::fakeservice::ServiceOptions;

struct Args {
  ServiceOptions opts;
  std::string urlFile;
};

int Usage() {
  std::fprintf(stderr, "usage: fakeservice [--port N] [--url-file FILE] [--auto-approve] [--quiet]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Args& a) {
  a.opts.quiet = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long p = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || p < 0 || p > 65535) return false;
      a.opts.port = static_cast<int>(p);
    } else if (arg == "--url-file" && i + 1 < argc) {
      a.urlFile = argv[++i];
    } else if (arg == "--auto-approve") {
      a.opts.autoApprove = true;
    } else if (arg == "--quiet") {
      a.opts.quiet = true;
    } else {
      return false;
    }
  }
  return true;
}

bool WriteURLFile(const std::string& path, const std::string& url) {
  std::string tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) return false;
  bool ok = std::fputs((url + "\n").c_str(), f) >= 0;
  ok = std::fclose(f) == 0 && ok;
  return ok && std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!ParseArgs(argc, argv, args)) return Usage();

  // Blocked before any thread starts, so every server thread inherits the mask and the
  // signals wait for sigwait below.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  FakeService svc(args.opts);
  if (auto st = svc.Start(); !st) {
    std::fprintf(stderr, "fakeservice: %s\n", st.error().Text().c_str());
    return 1;
  }
  std::string url = svc.BaseURL();
  // The file first: whoever reads the URL from stdout may look for the file next.
  if (!args.urlFile.empty() && !WriteURLFile(args.urlFile, url)) {
    std::fprintf(stderr, "fakeservice: cannot write %s: %s\n", args.urlFile.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("%s\n", url.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stopSignals, &sig);
  if (!args.opts.quiet) std::fprintf(stderr, "fakeservice: stopping on signal %d\n", sig);
  svc.Stop();
  return 0;
}
