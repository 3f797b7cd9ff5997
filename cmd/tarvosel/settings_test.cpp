/*
 * Table tests for healthProbeRequested and envOrDefault. Each runs against an in-memory
 * environment built by envOf, so the process environment is never read.
 */
#include "cmd/tarvosel/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tarvosel::app {
namespace {

// The map is moved into the lookup, so it outlives the caller's copy; a missing name gives
// nullopt, just like an unset variable.
EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Covers exact matching of both the variable and the flag, the program-name slot, an empty
// argument list, and a "0" in the variable not hiding the flag.
TEST(HealthProbeRequested, SwitchTable) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> env;
    bool want;
  };
  const Case cases[] = {
      {"nothing", {"tarvosel"}, std::nullopt, false},
      {"env 1", {"tarvosel"}, "1", true},
      {"env true", {"tarvosel"}, "true", false},
      {"env 01", {"tarvosel"}, "01", false},
      {"env blank then 1", {"tarvosel"}, " 1", false},
      {"env 1 and a blank", {"tarvosel"}, "1 ", false},
      {"env empty", {"tarvosel"}, "", false},
      {"flag first", {"tarvosel", "--health-probe"}, std::nullopt, true},
      {"flag later", {"tarvosel", "--other", "x", "--health-probe"}, std::nullopt, true},
      {"flag as program name", {"--health-probe"}, std::nullopt, false},
      {"flag as program name, others after", {"--health-probe", "--other"}, std::nullopt, false},
      {"flag with a value", {"tarvosel", "--health-probe=1"}, std::nullopt, false},
      {"flag in other case", {"tarvosel", "--Health-Probe"}, std::nullopt, false},
      {"no arguments at all", {}, std::nullopt, false},
      {"env off does not hide the flag", {"tarvosel", "--health-probe"}, "0", true},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // A case without env leaves the variable out entirely, unlike "env empty", which sets it to
    // the empty string.
    if (c.env) vars["TARVOSEL_HEALTH_PROBE"] = *c.env;
    EXPECT_EQ(healthProbeRequested(c.args, envOf(vars)), c.want) << c.name;
  }
}

// Runs the same four cases for both discovery variables. The UNRELATED entry is there so that a
// lookup returning any set variable would fail the unset case.
TEST(EnvOrDefault, OverridesTable) {
  struct Case {
    const char* name;
    std::optional<std::string> value;
    std::string want;
  };
  const Case cases[] = {
      {"unset keeps the built-in", std::nullopt, "built-in"},
      {"set but empty keeps the built-in", "", "built-in"},
      {"set replaces", "http://10.200.9.2:8080/tarvosel.json", "http://10.200.9.2:8080/tarvosel.json"},
      {"blanks are a value", " ", " "},
  };
  for (const char* var : {"TARVOSEL_DISCOVERY_URL", "TARVOSEL_DISCOVERY_PUBLIC_KEY"}) {
    for (const auto& c : cases) {
      std::map<std::string, std::string> vars{{"UNRELATED", "x"}};
      if (c.value) vars[var] = *c.value;
      EXPECT_EQ(envOrDefault(var, "built-in", envOf(vars)), c.want) << var << ": " << c.name;
    }
  }
}

}  // namespace
}  // namespace tarvosel::app
