#include "internal/overlay/control_socket_linux.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {
namespace {

using namespace std::chrono_literals;

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

TEST(ControlSocket, DirectoryIsPrivate) {
  auto dir = ControlSocketDir(true);
  ASSERT_TRUE(dir) << dir.error().Message();
  auto path = ControlSocketPath(kOwnPid);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, *dir + "/" + std::to_string(kOwnPid) + ".sock");
}

TEST(ControlSocket, FramesAreAnsweredAndCloseArrives) {
  auto server = ControlSocketServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  std::vector<ControlMessage> seen;
  std::thread serve([&] {
    for (int handled = 0; handled < 3;) {
      auto r = (*server)->ServeOne(2000ms, [&](const ControlMessage& m) {
        seen.push_back(m);
        return m.data_id == ProtocolMagic;
      });
      ASSERT_TRUE(r);
      if (*r) ++handled;
    }
  });
  EXPECT_TRUE(ControlSocketServedBy(kOwnPid));
  const base::Bytes frame = {'T', 'V', 'S', 'C', 2, 0, 1, 0};
  auto accepted = SendControlData(kOwnPid, ProtocolMagic, frame, 250ms);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_TRUE(*accepted);
  auto refused = SendControlData(kOwnPid, 0x1234, frame, 250ms);
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_FALSE(*refused);
  PostControlClose(kOwnPid);
  serve.join();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, ControlMessage::Kind::kCopyData);
  EXPECT_EQ(seen[0].data, frame);
  EXPECT_EQ(seen[1].data_id, 0x1234u);
  EXPECT_EQ(seen[2].kind, ControlMessage::Kind::kClose);
}

TEST(ControlSocket, SilentServerTimesOut) {
  auto server = ControlSocketServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  const base::Bytes frame(64, 0);
  auto r = SendControlData(kOwnPid, ProtocolMagic, frame, 50ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::ErrTimeout)) << r.error().Message();
}

TEST(ControlSocket, SocketOfAnotherProcessIsNeverTaken) {
  auto server = ControlSocketServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  // Our own socket placed at the path of another pid: whoever connects
  // there must see that the pid serving it is not the one it looks for.
  const std::uint32_t other = static_cast<std::uint32_t>(::getppid());
  auto other_path = ControlSocketPath(other);
  ASSERT_TRUE(other_path);
  ASSERT_EQ(std::rename((*server)->Path().c_str(), other_path->c_str()), 0);
  EXPECT_FALSE(ControlSocketServedBy(other));
  auto r = SendControlData(other, ProtocolMagic, base::Bytes{1}, 100ms);
  EXPECT_FALSE(r);
  std::remove(other_path->c_str());
}

TEST(ControlSocket, NoSocketNoServer) {
  // Far above any pid the kernel hands out.
  EXPECT_FALSE(ControlSocketServedBy(0x7ffffff0u));
  EXPECT_FALSE(SendControlData(0x7ffffff0u, ProtocolMagic, base::Bytes{1}, 50ms));
}

}  // namespace
}  // namespace tarvosel::overlay
