// The two ways tunnelcat uses one tunnel session.
#pragma once

#include <string>

#include "internal/relay/holder.h"

namespace tarvosel::tunnelcat {

// Prints the relay's capture list, one address/length per line. Returns
// the process exit code.
int RunCaptureList(relay::sessionHolder& h);

// Carries inFd (standard input) to dest and dest's bytes to outFd
// (standard output) over one stream, like netcat. The tunnel has no
// half-close, so the end of the input only stops the sending; the run ends
// when the relay ends the stream. When the input is still open then, the
// process ends at once if mayExit (a read of standard input cannot be
// woken), else the run waits for the input to end. Returns the exit code.
int RunDest(relay::sessionHolder& h, const std::string& dest, int inFd, int outFd, bool mayExit);

}  // namespace tarvosel::tunnelcat
