// The two ways tunnelcat uses one tunnel session.
#pragma once

#include <string>

#include "internal/relay/holder.h"

namespace tarvosel::tunnelcat {

// Prints the relay's capture list, one address/length per line. Returns
// the process exit code.
int RunCaptureList(relay::sessionHolder& h);

// Carries standard input to dest and dest's bytes to standard output over
// one stream, like netcat. The tunnel has no half-close, so the end of
// standard input only stops the sending; the run ends when the relay ends
// the stream. Returns the process exit code.
int RunDest(relay::sessionHolder& h, const std::string& dest);

}  // namespace tarvosel::tunnelcat
