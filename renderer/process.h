// The renderer's process rules that do not depend on the system: how the
// parent's id is read from the command line and what each exit code means.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarvosel::overlay {

enum ExitCode : int {
  kExitNormal = 0,
  kExitNoParent = 1,
  kExitParentUnavailable = 2,
  kExitRegisterClass = 3,
  kExitControlWindow = 4,
  kExitGraphics = 5,
  // Reading the next message failed: the loop cannot go on, and a code of
  // its own tells that apart from a normal end.
  kExitMessageLoop = 6,
};

// The number after "--parent-pid" (anywhere in the command line, then any
// spaces and tabs), read like strtoul in base 10 but held to 32 bits: a
// value above 4294967295 gives 4294967295, a "-" negates modulo 2^32, and
// no digits give 0. Absent gives 0 too; 0 means "no parent".
std::uint32_t ParseParentPid(std::wstring_view command_line);
std::uint32_t ParseParentPid(std::string_view command_line);

}  // namespace tarvosel::overlay
