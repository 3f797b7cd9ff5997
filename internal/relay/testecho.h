// Test and benchmark support: a TCP echo server (on loopback unless told
// otherwise), the far end of relayed streams. It owns its connections and
// their threads and joins them when it goes.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/tcp.h"

namespace tarvosel::relay::test {

class EchoServer {
 public:
  static std::unique_ptr<EchoServer> Start(
      const base::SockAddr& at = {base::IpAddr::V4(127, 0, 0, 1), 0}) {
    auto l = base::TcpListener::Listen(at);
    if (!l) return nullptr;
    return std::unique_ptr<EchoServer>(new EchoServer(std::move(*l)));
  }
  ~EchoServer() {
    (void)listener_->Close();
    accept_.join();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) (void)c->Close();
    for (auto& t : threads_) t.join();
  }
  std::string Addr() const { return listener_->Addr().String(); }

 private:
  explicit EchoServer(std::unique_ptr<base::TcpListener> l) : listener_(std::move(l)) {
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->Accept();
        if (!c) {
          if (c.error().Is(base::ErrTemporary)) continue;
          return;
        }
        std::shared_ptr<base::TcpConn> conn = std::move(*c);
        (void)conn->SetNoDelay(true);
        std::lock_guard lk(mu_);
        conns_.push_back(conn);
        threads_.emplace_back([conn] {
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto n = conn->Read(buf);
            if (!n) break;
            if (!conn->Write({buf.data(), *n})) break;
          }
          (void)conn->Close();
        });
      }
    });
  }
  std::unique_ptr<base::TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<base::TcpConn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace tarvosel::relay::test
