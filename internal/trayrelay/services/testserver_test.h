// A tiny HTTP server on loopback for the fetch tests: one connection at a
// time and one request per connection (so responses that the client may
// follow up on say "Connection: close"), each answered by a handler with
// raw response bytes. A handler that returns std::nullopt holds the
// connection open without answering until the server stops (a server that
// never answers). Optionally TLS.
#pragma once

#ifdef _WIN32
// Without the crypto API's names, which clash with OpenSSL's (X509_NAME).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <openssl/ssl.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvosel::trayrelay {

// The few socket calls the server makes, on Winsock or POSIX.
namespace testsock {
#ifdef _WIN32
using Socket = SOCKET;
inline void closeSocket(Socket s) { ::closesocket(s); }
inline int pollIn(Socket s, int ms) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  return ::WSAPoll(&p, 1, ms) > 0 ? 1 : 0;
}
constexpr int kNoSignal = 0;
struct Startup {
  Startup() {
    WSADATA d;
    ::WSAStartup(MAKEWORD(2, 2), &d);
  }
  ~Startup() { ::WSACleanup(); }
};
#else
using Socket = int;
inline void closeSocket(Socket s) { ::close(s); }
inline int pollIn(Socket s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0 ? 1 : 0;
}
constexpr int kNoSignal = MSG_NOSIGNAL;
struct Startup {};
#endif
}  // namespace testsock

// True in a Windows build that runs under Wine (its ntdll says so).
inline bool RunningUnderWine() {
#ifdef _WIN32
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
  return false;
#endif
}

class TestServer {
 public:
  using Handler = std::function<std::optional<std::string>(const std::string& head)>;

  // certFile and keyFile set: the server speaks TLS.
  explicit TestServer(Handler h, std::string certFile = "", std::string keyFile = "")
      : handler_(std::move(h)) {
    if (!certFile.empty()) {
#ifndef _WIN32
      // OpenSSL writes to the socket with plain write(): a client that hangs
      // up after refusing the certificate would end the test process with
      // SIGPIPE instead of giving the write an error.
      ::signal(SIGPIPE, SIG_IGN);
#endif
      tls_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(tls_, certFile.c_str());
      SSL_CTX_use_PrivateKey_file(tls_, keyFile.c_str(), SSL_FILETYPE_PEM);
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~TestServer() {
    stopping_ = true;
    thread_.join();
    testsock::closeSocket(fd_);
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
  // Waits for s to be readable; false when the server is stopping. It looks
  // at the stop flag every 20 ms, which also works the same on Winsock.
  bool waitReadable(testsock::Socket s) {
    while (!stopping_) {
      if (testsock::pollIn(s, 20)) return true;
    }
    return false;
  }
  void loop() {
    for (;;) {
      if (!waitReadable(fd_)) return;
      testsock::Socket c = ::accept(fd_, nullptr, nullptr);
      if (c == static_cast<testsock::Socket>(-1)) continue;
      serve(c);
      testsock::closeSocket(c);
    }
  }
  void serve(testsock::Socket c) {
    SSL* ssl = nullptr;
    if (tls_) {
      ssl = SSL_new(tls_);
      SSL_set_fd(ssl, static_cast<int>(c));
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto recvSome = [&](char* buf, int n) -> int {
      if (ssl) return SSL_read(ssl, buf, n);
      if (!waitReadable(c)) return -1;
      return static_cast<int>(::recv(c, buf, n, 0));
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
        if (::recv(c, b, sizeof b, 0) <= 0) break;
      }
    } else {
      std::size_t done = 0;
      while (done < resp->size()) {
        int n = ssl ? SSL_write(ssl, resp->data() + done, static_cast<int>(resp->size() - done))
                    : static_cast<int>(::send(c, resp->data() + done, static_cast<int>(resp->size() - done),
                                              testsock::kNoSignal));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      if (ssl) SSL_shutdown(ssl);
    }
    if (ssl) SSL_free(ssl);
  }

  testsock::Startup startup_;  // first: Winsock is up before any socket
  Handler handler_;
  SSL_CTX* tls_ = nullptr;
  testsock::Socket fd_{};
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

inline std::string HttpResponse200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace tarvosel::trayrelay
