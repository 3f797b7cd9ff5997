// noisecheck: one Noise handshake with a relay, to check keys and
// reachability by hand.
//
//   noisecheck --relay HOST:PORT --server-pub KEY --key-file FILE
//   noisecheck --genkey FILE
//
// The private key only ever comes from a file: a command line is visible to
// every user of the machine.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/netaddr.h"
#include "internal/base/udp.h"
#include "internal/noisetun/client.h"
#include "internal/noisetun/keys.h"
#include "tools/noisecheck/keyfile.h"

namespace tarvosel::noisecheck {
namespace {

// Printed after any argument error, and main then exits with status 2.
constexpr const char* usage =
    "usage: noisecheck --relay HOST:PORT --server-pub KEY --key-file FILE\n"
    "       noisecheck --genkey FILE\n";

struct options {
  std::string relay, serverPub, keyFile, genkey;
};

// Each option is accepted as "--name value" or "--name=value". A repeated option keeps its last
// value, and an empty value counts as not given. --genkey must stand alone; otherwise all three
// handshake options are required.
base::Result<options> parseArgs(const std::vector<std::string>& args) {
  options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], value;
    bool inline_ = false;
    // The split only happens for arguments starting with "--", so "--relay=h:1" gives name
    // "--relay" and value "h:1".
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      inline_ = true;
    }
    std::string* into = nullptr;
    if (name == "--relay") into = &o.relay;
    else if (name == "--server-pub") into = &o.serverPub;
    else if (name == "--key-file") into = &o.keyFile;
    else if (name == "--genkey") into = &o.genkey;
    else return base::Fail(base::Errorf("unknown argument %q", args[i]));
    if (!inline_) {
      // A trailing option with no following argument is an error rather than an empty value.
      if (i + 1 >= args.size()) return base::Fail(base::Errorf("%s needs a value", name));
      value = args[++i];
    }
    *into = value;
  }
  if (!o.genkey.empty()) {
    if (!o.relay.empty() || !o.serverPub.empty() || !o.keyFile.empty()) {
      return base::Fail(base::Error::New("--genkey takes no other arguments"));
    }
    return o;
  }
  if (o.relay.empty() || o.serverPub.empty() || o.keyFile.empty()) {
    return base::Fail(base::Error::New("--relay, --server-pub and --key-file are all needed"));
  }
  return o;
}

// Generates a keypair and writes only the encoded private key, plus a newline, to a new file. It
// then prints the public key. It returns 1 if the path already exists or any step fails.
int genkey(const std::string& path) {
  auto kp = noisetun::GenerateKeypair();
  if (!kp) {
    std::fprintf(stderr, "noisecheck: generate key: %s\n", kp.error().Message().c_str());
    return 1;
  }
  if (auto st = WriteNewSecretFile(path, noisetun::EncodeKey(kp->Private) + "\n"); !st) {
    std::fprintf(stderr, "noisecheck: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("private key written to %s\n", path.c_str());
  std::printf("client public key: %s\n", noisetun::EncodeKey(kp->Public).c_str());
  return 0;
}

// The relay's address the way the tunnel picks it: the first IPv4 address,
// unless the text is a bracketed IPv6 literal.
base::Result<base::SockAddr> resolve(const std::string& relay) {
  // If the text starts with "[", the first pure IPv6 address is returned; otherwise the first IPv4
  // or IPv4-mapped one. If none matches, the first address resolved is used.
  auto addrs = base::ResolveHostPort(relay);
  if (!addrs) return base::Fail(addrs.error());
  if (addrs->empty()) return base::Fail(base::Errorf("no address for %s", relay));
  const bool wantV6 = relay.starts_with("[");
  for (const auto& a : *addrs) {
    if (wantV6 ? a.ip.is6() && !a.ip.is4or4in6() : a.ip.is4or4in6()) return a;
  }
  return addrs->front();
}

// Loads the private key from the file, decodes the server key, resolves the relay and times one
// handshake. Key errors go to stderr; resolve, socket and handshake failures are printed on stdout
// as "handshake with ...: failed". It returns 0 only when the handshake succeeds.
int check(const options& o) {
  auto keyText = ReadFile(o.keyFile);
  if (!keyText) {
    std::fprintf(stderr, "noisecheck: %s\n", keyText.error().Message().c_str());
    return 1;
  }
  auto kp = noisetun::ParsePrivateKey(*keyText);
  if (!kp) {
    std::fprintf(stderr, "noisecheck: parse private-key: %s\n", kp.error().Message().c_str());
    return 1;
  }
  auto spub = noisetun::DecodeKey(o.serverPub);
  if (!spub) {
    std::fprintf(stderr, "noisecheck: parse server-pubkey: %s\n", spub.error().Message().c_str());
    return 1;
  }
  std::printf("client public key: %s\n", noisetun::EncodeKey(kp->Public).c_str());
  std::printf("server public key: %s\n", noisetun::EncodeKey(*spub).c_str());
  auto raddr = resolve(o.relay);
  if (!raddr) {
    std::printf("handshake with %s: failed: %s\n", o.relay.c_str(), raddr.error().Message().c_str());
    return 1;
  }
  // An IPv4 or mapped address is unmapped and gets an IPv4-only socket; IPv6 gets a dual-stack
  // one.
  const bool v4 = raddr->ip.is4or4in6();
  if (v4) raddr->ip = raddr->ip.Unmap();
  auto sock = base::UdpSocket::Open(v4 ? base::UdpSocket::Family::kIPv4Only
                                       : base::UdpSocket::Family::kDualStack);
  if (!sock) {
    std::printf("handshake with %s: failed: %s\n", raddr->String().c_str(), sock.error().Message().c_str());
    return 1;
  }
  // Flushes the key lines so they show before the handshake, which may take a while.
  std::fflush(stdout);
  const auto t0 = std::chrono::steady_clock::now();
  auto conn = noisetun::Client(*sock, *raddr, *kp, *spub);
  // The elapsed time covers only the Client call, and it is reported on success and on failure.
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  if (!conn) {
    (void)(*sock)->Close();
    std::printf("handshake with %s: failed after %s: %s\n", raddr->String().c_str(),
                base::FormatDuration(took).c_str(), conn.error().Message().c_str());
    return 1;
  }
  std::printf("handshake with %s: ok in %s\n", raddr->String().c_str(), base::FormatDuration(took).c_str());
  (void)(*conn)->Close();
  return 0;
}

}  // namespace
}  // namespace tarvosel::noisecheck

// Exit status is 2 for bad arguments, otherwise genkey's or check's 0 or 1.
int main(int argc, char** argv) {
  using namespace tarvosel::noisecheck;
  auto o = parseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!o) {
    std::fprintf(stderr, "noisecheck: %s\n%s", o.error().Message().c_str(), usage);
    return 2;
  }
  // A non-empty --genkey chooses key generation; parseArgs has ensured no other options came with
  // it.
  return o->genkey.empty() ? check(*o) : genkey(o->genkey);
}
