/*
 * Maps a condition id to its log label and to the key of the clip that announces its end, using a
 * small fixed table searched linearly. An id missing from the table gets its decimal form as label
 * and an empty clip key.
 */
#include "internal/buffmon/conditions.h"

#include "internal/base/format.h"

namespace tarvosel::buffmon {
namespace {

struct condition {
  std::int32_t id;
  std::string_view label;
  std::string_view sound;
};

// An entry with an empty sound, such as 1124, has a name for the log but still counts as
// untracked, because the monitor only tracks conditions whose soundFor is not empty.
constexpr condition kConditions[] = {
    {63, "Power Potion", "powerpot"},
    {192, "Vivace", "viv"},
    {193, "March Song", "march"},
    {511, "Fateweaver - Aspect of Might", "fate"},
    {512, "Fateweaver - Aspect of Fortification", "fate"},
    {513, "Fateweaver - Aspect of Swiftness", "fate"},
    {515, "Fateweaver - Aspect of Reversal", "fate"},
    {680, "Battlefield Overture", "bfo"},
    {1124, "Song of Tuan", ""},
    {1186, "Hamster", "hamster"},
};

const condition* find(std::int32_t id) {
  for (const auto& c : kConditions) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

std::string conditionLabel(std::int32_t id) {
  if (const auto* c = find(id)) return std::string(c->label);
  return base::Sprintf("%d", id);
}

std::string_view soundFor(std::int32_t id) {
  const auto* c = find(id);
  return c ? c->sound : std::string_view{};
}

}  // namespace tarvosel::buffmon
