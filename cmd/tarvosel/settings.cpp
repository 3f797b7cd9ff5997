/*
 * Defines the built-in discovery values and the readers for the environment and the command line.
 * Both readers take the lookup as a parameter, so tests can pass a map instead of the process
 * environment.
 */
#include "cmd/tarvosel/settings.h"

#include <algorithm>
#include <cstdlib>

#ifndef TARVOSEL_DISCOVERY_URL
#define TARVOSEL_DISCOVERY_URL ""
#endif
#ifndef TARVOSEL_DISCOVERY_PUBLIC_KEY
#define TARVOSEL_DISCOVERY_PUBLIC_KEY ""
#endif

namespace tarvosel::app {

const std::string_view discoveryURL = TARVOSEL_DISCOVERY_URL;
const std::string_view discoverySigningPublicKey = TARVOSEL_DISCOVERY_PUBLIC_KEY;

std::optional<std::string> processEnv(const std::string& name) {
  // The values we read (URLs, base64 keys, "1") are ASCII, so the narrow
  // environment serves on Windows too.
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string envOrDefault(const std::string& name, std::string_view fallback, const EnvLookup& env) {
  auto v = env(name);
  // An empty value counts as unset and keeps the fallback, while " " is returned as it is.
  if (v && !v->empty()) return *v;
  return std::string(fallback);
}

bool healthProbeRequested(std::span<const std::string> args, const EnvLookup& env) {
  // Only an exact match turns the probe on: "true", "01" and " 1" do not, and the variable can
  // never turn it off.
  if (env("TARVOSEL_HEALTH_PROBE") == "1") return true;
  // subspan(1) needs at least one element, so an empty argument list returns here first.
  if (args.empty()) return false;
  // args[0] is the program name, so "--health-probe" in that place is ignored.
  return std::ranges::any_of(args.subspan(1), [](const std::string& a) { return a == "--health-probe"; });
}

}  // namespace tarvosel::app
