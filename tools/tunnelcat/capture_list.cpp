/*
 * Fetches the capture prefixes from the session's relay and prints them one per line, or prints
 * the fetch error on standard error.
 */
#include <cstdio>

#include "internal/base/format.h"
#include "tools/tunnelcat/modes.h"

namespace tarvosel::tunnelcat {

int RunCaptureList(relay::sessionHolder& h) {
  auto prefixes = h.fetchCapturePrefixes();
  if (!prefixes) {
    std::fprintf(stderr, "tunnelcat: %s\n", prefixes.error().Message().c_str());
    return 1;
  }
  for (const auto& p : *prefixes) std::printf("%s\n", p.String().c_str());
  // A failed flush, for example to a closed pipe, still gives exit code 1 after every line was
  // printed.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tarvosel::tunnelcat
