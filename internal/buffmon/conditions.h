// The conditions the buff monitor knows: a label for the log and, for the
// tracked buffs, the key of the clip that announces their end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvosel::buffmon {

// The table label, or the id in decimal.
std::string conditionLabel(std::int32_t id);
// The clip key; empty for an untracked condition.
std::string_view soundFor(std::int32_t id);

}  // namespace tarvosel::buffmon
