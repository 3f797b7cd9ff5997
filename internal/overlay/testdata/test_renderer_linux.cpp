// A stand-in renderer for the controller's process tests on Linux: serves
// the control socket of its own pid, accepts frames that carry the frame
// identifier and begin with the frame magic, and notes each accepted frame
// as "<pid> <sequence>" in the file named by TARVOSEL_TEST_RENDERER_OUT.
// Ends on a close message (exit 0) or when its parent is gone (exit 0).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/overlay/control_socket_linux.h"
#include "internal/overlay/frame_layout.h"

using namespace tarvosel::overlay;

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "--parent-pid") != 0) return 1;
  const pid_t parent = static_cast<pid_t>(std::atol(argv[2]));
  const char* out = std::getenv("TARVOSEL_TEST_RENDERER_OUT");
  auto server = ControlSocketServer::Listen();
  if (!server) {
    std::fprintf(stderr, "test renderer: %s\n", server.error().Message().c_str());
    return 4;
  }
  bool closing = false;
  while (!closing) {
    auto served = (*server)->ServeOne(std::chrono::milliseconds(500), [&](const ControlMessage& m) {
      if (m.kind == ControlMessage::Kind::kClose) {
        closing = true;
        return false;
      }
      if (m.data_id != ProtocolMagic || m.data.size() < HeaderSize ||
          frame::LoadU32(m.data.data()) != ProtocolMagic) {
        return false;
      }
      if (out != nullptr) {
        if (FILE* f = std::fopen(out, "a")) {
          std::fprintf(f, "%d %llu\n", static_cast<int>(::getpid()),
                       static_cast<unsigned long long>(frame::LoadU64(m.data.data() + 8)));
          std::fclose(f);
        }
      }
      return true;
    });
    if (!served) return 4;
    if (::getppid() != parent) return 0;
  }
  return 0;
}
