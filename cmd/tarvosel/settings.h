// What the program reads from its command line and environment, and the
// discovery source it was built with.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvosel::app {

// The built-in discovery source, set when the program is built
// (TARVOSEL_DISCOVERY_URL, TARVOSEL_DISCOVERY_PUBLIC_KEY in CMake). The key
// has no usable default: a build without one needs the environment's.
extern const std::string_view discoveryURL;
extern const std::string_view discoverySigningPublicKey;

// Reads one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
std::optional<std::string> processEnv(const std::string& name);

// The variable's value when it is set and not empty, else fallback.
std::string envOrDefault(const std::string& name, std::string_view fallback, const EnvLookup& env = processEnv);

// True when TARVOSEL_HEALTH_PROBE is exactly "1", or when an argument after
// the program name (args[0]) is exactly "--health-probe".
bool healthProbeRequested(std::span<const std::string> args, const EnvLookup& env = processEnv);

}  // namespace tarvosel::app
