// A tiny HTTP server on loopback for the fetch tests: one connection at a
// time and one request per connection (so responses that the client may
// follow up on say "Connection: close"), each answered by a handler with
// raw response bytes. A handler that returns std::nullopt holds the
// connection open without answering until the server stops (a server that
// never answers). Optionally TLS.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvosel::trayrelay {

class TestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& head)>;

  // certFile and keyFile set: the server speaks TLS.
  explicit TestServer(Handler h, std::string certFile = "", std::string keyFile = "")
      : handler_(std::move(h)) {
    if (!certFile.empty()) {
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    if (tls_) SSL_CTX_free(tls_);
  }
  int Port() const { return port_; }
  std::string URL(const std::string& path, const std::string& host = "127.0.0.1") const {
    return std::string(tls_ ? "https" : "http") + "://" + host + ":" + std::to_string(port_) + path;
  }
  std::vector<std::string> Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  // Waits for fd to be readable; false when the server is stopping.
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    ::poll(p, 2, -1);
    return (p[1].revents & POLLIN) == 0;
  }
  void loop() {
    for (;;) {
      if (!waitReadable(fd_)) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      serve(c);
      ::close(c);
    }
  }
  void serve(int c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto recvSome = [&](char* buf, int n) -> int {
      if (ssl) return SSL_read(ssl, buf, n);
      if (!waitReadable(c)) return -1;
      return static_cast<int>(::read(c, buf, static_cast<std::size_t>(n)));
    };
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      int n = recvSome(buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lk(mu_);
      requests_.push_back(head);
    }
    auto resp = handler_(head);
    if (!resp) {
      // Silent until the client gives up or the server stops.
      for (;;) {
        if (!waitReadable(c)) break;
        char b[512];
        if (::read(c, b, sizeof b) <= 0) break;
      }
    } else {
      std::size_t done = 0;
      while (done < resp->size()) {
        int n = ssl ? SSL_write(ssl, resp->data() + done, static_cast<int>(resp->size() - done))
                    : static_cast<int>(::send(c, resp->data() + done, resp->size() - done, MSG_NOSIGNAL));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (ssl) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
  }

  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

inline std::string HttpResponse200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace tarvosel::trayrelay
