// A TCP echo server in a process of its own, so the benchmark's CPU figures
// hold only the tunnel client. Prints its address, then serves until its
// standard input ends.
#include <cstdio>
#include <unistd.h>

#include "internal/relay/testecho.h"

int main() {
  auto echo = tarvosel::relay::test::EchoServer::Start();
  if (!echo) return 1;
  std::printf("%s\n", echo->Addr().c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
