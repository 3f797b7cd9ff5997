// The read and write deadlines of one socket, Go style: set from any thread,
// taken by each read or write as it starts. Shared by the TCP and UDP
// sockets on both platforms.
#pragma once

#include <mutex>
#include <optional>

#include "internal/base/context.h"

namespace tarvosel::base {

class Deadlines {
 public:
  void SetRead(std::optional<SteadyTime> t) {
    std::lock_guard lk(mu_);
    read_ = t;
  }
  void SetWrite(std::optional<SteadyTime> t) {
    std::lock_guard lk(mu_);
    write_ = t;
  }
  std::optional<SteadyTime> Read() const {
    std::lock_guard lk(mu_);
    return read_;
  }
  std::optional<SteadyTime> Write() const {
    std::lock_guard lk(mu_);
    return write_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<SteadyTime> read_, write_;
};

}  // namespace tarvosel::base
