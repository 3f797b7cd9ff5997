#include "internal/overlay/control_socket_linux.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "internal/base/fd_waiter_linux.h"
#include "internal/overlay/frame_layout.h"

namespace tarvosel::overlay {
namespace {

using namespace std::chrono_literals;

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(::getpid());

// Client connections that nobody accepts, made until the server's backlog
// takes no more: the next connect to path fails with EAGAIN.
std::vector<base::UniqueFd> FillBacklog(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  std::vector<base::UniqueFd> queued;
  for (int i = 0; i < 64; ++i) {
    base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      EXPECT_EQ(errno, EAGAIN) << std::strerror(errno);
      return queued;
    }
    queued.push_back(std::move(fd));
  }
  ADD_FAILURE() << "the backlog of " << path << " never filled";
  return queued;
}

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
  // With room in its backlog the connection is queued and the answer never
  // comes; with the backlog full the connection itself never gets in. A
  // renderer too busy to take the frame is the same to the sender either way.
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full backlog" : "room in the backlog");
    auto server = ControlSocketServer::Listen();
    ASSERT_TRUE(server) << server.error().Message();
    std::vector<base::UniqueFd> queued;
    if (full) queued = FillBacklog((*server)->Path());
    ASSERT_FALSE(HasFailure());
    const base::Bytes frame(64, 0);
    auto r = SendControlData(kOwnPid, ProtocolMagic, frame, 50ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrTimeout)) << r.error().Message();
  }
}

TEST(ControlSocket, FullBacklogWaitsForTheServer) {
  auto server = ControlSocketServer::Listen();
  ASSERT_TRUE(server) << server.error().Message();
  auto queued = FillBacklog((*server)->Path());
  ASSERT_FALSE(HasFailure());
  const std::size_t ahead = queued.size();
  bool handled = false;
  std::thread serve([&] {
    // The server comes back after a while and drains its backlog: the queued
    // connections hang up unheard, then the frame arrives.
    std::this_thread::sleep_for(50ms);
    queued.clear();
    for (std::size_t i = 0; i <= ahead && !handled; ++i) {
      auto r = (*server)->ServeOne(2000ms, [](const ControlMessage&) { return true; });
      ASSERT_TRUE(r) << r.error().Message();
      handled = *r;
    }
  });
  const base::Bytes frame = {'T', 'V', 'S', 'C', 2, 0, 1, 0};
  // The time limit only bounds a failure; success comes as soon as served.
  auto accepted = SendControlData(kOwnPid, ProtocolMagic, frame, 5000ms);
  serve.join();
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_TRUE(*accepted);
  EXPECT_TRUE(handled);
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
  // No socket at all is not a busy renderer: the send fails at once rather
  // than waiting for one to appear.
  auto r = SendControlData(0x7ffffff0u, ProtocolMagic, base::Bytes{1}, 50ms);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(base::ErrTimeout)) << r.error().Message();
}

// Without XDG_RUNTIME_DIR the sockets live under the user's config folder,
// here a scratch folder through XDG_CONFIG_HOME. The environment is put back
// afterwards.
class ControlSocketFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string name = (std::filesystem::temp_directory_path() / "control-socket-XXXXXX").string();
    ASSERT_NE(::mkdtemp(name.data()), nullptr) << std::strerror(errno);
    scratch_ = name;
    Set("XDG_RUNTIME_DIR", nullptr);
    Set("XDG_CONFIG_HOME", scratch_.c_str());
  }
  void TearDown() override {
    for (const auto& [name, old] : saved_) {
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
  }
  // Sets (or with nullptr removes) one variable, keeping its first value.
  void Set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::string OverlayFolder() const { return scratch_ + "/tarvosel/overlay"; }

  std::string scratch_;
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(ControlSocketFolder, WithoutRuntimeDirItIsAPrivateFolderUnderTheConfigFolder) {
  // A relative XDG_RUNTIME_DIR is no runtime folder either.
  for (const char* runtime : {static_cast<const char*>(nullptr), "run/user"}) {
    SCOPED_TRACE(runtime ? runtime : "XDG_RUNTIME_DIR unset");
    Set("XDG_RUNTIME_DIR", runtime);
    std::filesystem::remove_all(scratch_ + "/tarvosel");
    auto dir = ControlSocketDir(true);
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, OverlayFolder());
    struct stat st{};
    ASSERT_EQ(::lstat(OverlayFolder().c_str(), &st), 0) << std::strerror(errno);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    auto server = ControlSocketServer::Listen();
    ASSERT_TRUE(server) << server.error().Message();
    EXPECT_EQ((*server)->Path(), OverlayFolder() + "/" + std::to_string(kOwnPid) + ".sock");
    EXPECT_TRUE(ControlSocketServedBy(kOwnPid));
  }
}

TEST_F(ControlSocketFolder, WithoutAnyFolderVariableItIsAnError) {
  Set("XDG_CONFIG_HOME", nullptr);
  Set("HOME", nullptr);
  auto dir = ControlSocketDir(true);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Message(),
            "no control socket directory without $XDG_RUNTIME_DIR: "
            "neither $XDG_CONFIG_HOME nor $HOME is set");
  EXPECT_FALSE(ControlSocketServer::Listen());
}

TEST_F(ControlSocketFolder, FolderThatIsNotPrivateIsRefused) {
  const std::string path = OverlayFolder();
  const std::string elsewhere = scratch_ + "/elsewhere";
  struct Case {
    const char* name;
    // Puts something at path; false when this process cannot make it.
    bool (*make)(const std::string& path, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"folder open to everyone",
       [](const std::string& p, const std::string&) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0777) == 0;
       }},
      {"folder readable by the group",
       [](const std::string& p, const std::string&) {
         return ::mkdir(p.c_str(), 0700) == 0 && ::chmod(p.c_str(), 0750) == 0;
       }},
      {"link to a private folder",
       [](const std::string& p, const std::string& e) {
         return ::mkdir(e.c_str(), 0700) == 0 && ::symlink(e.c_str(), p.c_str()) == 0;
       }},
      {"private folder of another user",
       [](const std::string& p, const std::string&) {
         // Only root can give a folder away.
         return ::mkdir(p.c_str(), 0700) == 0 && ::chown(p.c_str(), ::getuid() + 1, -1) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    std::filesystem::remove_all(elsewhere);
    std::filesystem::create_directories(scratch_ + "/tarvosel");
    if (!c.make(path, elsewhere)) continue;
    for (bool create : {false, true}) {
      auto dir = ControlSocketDir(create);
      ASSERT_FALSE(dir) << *dir;
      EXPECT_EQ(dir.error().Message(),
                "control socket directory \"" + path + "\" is not private to this user");
    }
    EXPECT_FALSE(ControlSocketServer::Listen());
  }
}

}  // namespace
}  // namespace tarvosel::overlay
