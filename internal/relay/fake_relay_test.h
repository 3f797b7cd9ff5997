// Test support: the relay's end of one multiplexer session over an
// in-memory pipe. It answers the capture-list request with a fixed answer
// (or never, when silent) and echoes every data stream after its
// destination header, remembering the headers it saw.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/stream.h"
#include "internal/relay/capture.h"
#include "internal/smux/frame.h"

namespace tarvosel::relay::test {

class FakeRelay {
 public:
  FakeRelay(std::unique_ptr<base::ReadWriteCloser> conn, std::string answer, bool silent = false)
      : conn_(std::move(conn)), answer_(std::move(answer)), silent_(silent) {
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeRelay() {
    (void)conn_->Close();
    thread_.join();
  }
  // Ends the relay's side of the transport, as a relay that went away.
  void Break() { (void)conn_->Close(); }
  // Destination headers of the data streams seen so far, in order.
  std::vector<std::string> Dests() {
    std::lock_guard lk(mu_);
    return dests_;
  }

 private:
  bool readFull(std::span<std::uint8_t> p) {
    for (std::size_t got = 0; got < p.size();) {
      auto r = conn_->Read(p.subspan(got));
      if (!r) return false;
      got += *r;
    }
    return true;
  }
  void send(std::uint8_t cmd, std::uint32_t sid, base::ByteSpan payload = {}) {
    auto h = smux::EncodeHeader({2, cmd, static_cast<std::uint16_t>(payload.size()), sid});
    base::Bytes b(h.begin(), h.end());
    b.insert(b.end(), payload.begin(), payload.end());
    (void)conn_->Write(b);
  }
  void loop() {
    std::map<std::uint32_t, base::Bytes> in;
    std::map<std::uint32_t, bool> headerDone;
    for (;;) {
      std::uint8_t h[8];
      if (!readFull(h)) return;
      std::uint32_t sid = base::LoadLE32(h + 4);
      base::Bytes payload(base::LoadLE16(h + 2));
      if (!readFull(payload)) return;
      if (h[1] != smux::kCmdPsh) continue;
      auto& buf = in[sid];
      buf.insert(buf.end(), payload.begin(), payload.end());
      if (!headerDone[sid]) {
        if (buf.empty() || buf.size() < 1u + buf[0]) continue;
        std::string dest(buf.begin() + 1, buf.begin() + 1 + buf[0]);
        buf.erase(buf.begin(), buf.begin() + 1 + buf[0]);
        headerDone[sid] = true;
        if (dest == kCaptureListRequest) {
          if (silent_) continue;
          // Frames carry at most 32 KiB.
          for (std::size_t off = 0; off < answer_.size(); off += 32768) {
            send(smux::kCmdPsh, sid, base::ToBytes(answer_.substr(off, 32768)));
          }
          send(smux::kCmdFin, sid);
          continue;
        }
        std::lock_guard lk(mu_);
        dests_.push_back(dest);
      }
      if (!buf.empty()) {
        send(smux::kCmdPsh, sid, buf);
        buf.clear();
      }
    }
  }
  std::unique_ptr<base::ReadWriteCloser> conn_;
  std::string answer_;
  bool silent_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> dests_;
};

}  // namespace tarvosel::relay::test
