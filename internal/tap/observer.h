// The observer interfaces: what the relay hands a copy of each game
// connection's bytes to. The game-traffic decoder implements them; the tee
// (tee.h) calls them from its pump tasks and never lets them slow relaying.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/base/stream.h"

namespace tarvosel::tap {

// One observed connection. Each writer is taken once, when the tee is made,
// and then used by one pump task only.
class Conn {
 public:
  virtual ~Conn() = default;
  // Receives the bytes the game client sent.
  virtual base::Writer& ClientToServer() = 0;
  // The connection ended; called once, after both pumps have stopped or
  // after the tee's grace period.
  virtual base::Status Close() = 0;
  // Receives the bytes sent to the game client.
  virtual base::Writer& ServerToClient() = 0;
};

class Factory {
 public:
  virtual ~Factory() = default;
  // dest is "a.b.c.d:port". nullptr means the connection is not observed.
  virtual std::unique_ptr<Conn> NewConn(const std::string& dest) = 0;
};

}  // namespace tarvosel::tap
