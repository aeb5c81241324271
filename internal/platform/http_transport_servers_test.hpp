// Tiny raw-socket HTTP servers for the transport cases the fake service cannot show (a status line
// without a reason phrase; watching the server side of a cancelled transfer). Host only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace brindlecove::platform::testservers {

// Listens on 127.0.0.1 and hands each connection to serve() on the server's one thread.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::function<void(int fd, const std::atomic<bool>& stop)> serve)
      : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { Loop(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  bool Listening() const { return fd_ >= 0; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  // Reads the request head (up to the blank line), or gives up when stopping.
  static bool ReadHead(int fd, const std::atomic<bool>& stop) {
    std::string head;
    char buf[4096];
    while (!stop && head.find("\r\n\r\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      head.append(buf, static_cast<size_t>(n));
    }
    return !stop;
  }

 private:
  void Loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve_(c, stop_);
      ::close(c);
    }
  }

  std::function<void(int, const std::atomic<bool>&)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

// Answers every request with the same raw bytes.
class RawServer {
 public:
  explicit RawServer(std::string reply)
      : server_([reply = std::move(reply)](int fd, const std::atomic<bool>& stop) {
          if (!LoopbackServer::ReadHead(fd, stop)) return;
          (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
        }) {}
  bool Listening() const { return server_.Listening(); }
  std::string URL() const { return server_.URL(); }

 private:
  LoopbackServer server_;
};

// Announces a huge body and sends it in small pieces until a write fails, then reports that it
// stopped.
class EndlessServer {
 public:
  EndlessServer()
      : server_([this](int fd, const std::atomic<bool>& stop) {
          if (!LoopbackServer::ReadHead(fd, stop)) return;
          std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n";
          if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
          std::string piece(16384, 'x');
          while (!stop) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          std::lock_guard lock(mu_);
          stopped_ = true;
          cv_.notify_all();
        }) {}
  bool Listening() const { return server_.Listening(); }
  std::string URL() const { return server_.URL(); }
  bool WaitStopped(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return stopped_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  LoopbackServer server_;  // last: its thread uses the members above
};

}  // namespace brindlecove::platform::testservers
