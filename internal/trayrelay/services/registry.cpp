/*
 * Holds the switch rules that do not depend on the platform. DecodeDWORDValue and CheckDWORDRange
 * check raw values for both stores. The bool helpers work on any RegistryBoolStore and put the key
 * name in front of its errors.
 */
#include "internal/trayrelay/services/registry.h"

#include "internal/base/format.h"

namespace tarvosel::trayrelay {

const base::Error ErrRegistryValueNotFound = base::Error::New("registry value not found");

base::Result<std::int64_t> DecodeDWORDValue(std::string_view name, std::uint32_t type,
                                            base::ByteSpan data) {
  std::uint64_t v = 0;
  if (type == kRegDWORD) {
    if (data.size() != 4) return base::Fail(base::Error::New("DWORD value is not 4 bytes long"));
    v = base::LoadLE32(data.data());
  } else if (type == kRegQWORD) {
    if (data.size() != 8) return base::Fail(base::Error::New("QWORD value is not 8 bytes long"));
    v = base::LoadLE64(data.data());
  } else {
    return base::Fail(base::Error::New("unexpected key value type"));
  }
  // Only a QWORD of the right size gets here, so its size error is reported before its type error.
  if (type != kRegDWORD) {
    return base::Fail(base::Errorf("%s has registry type %d, want REG_DWORD", name, type));
  }
  // Any value with bit 31 set, such as 0x80000000, fails; 0x7FFFFFFF is the largest value
  // accepted.
  if (v > 0x7FFFFFFF) return base::Fail(base::Errorf("%s overflows int32", name));
  return static_cast<std::int64_t>(v);
}

base::Result<std::uint32_t> CheckDWORDRange(std::string_view name, std::int64_t value) {
  // A negative value wraps to a huge unsigned one, so -1 fails here just like 4294967296.
  if (static_cast<std::uint64_t>(value) > 0xFFFFFFFFu) {
    return base::Fail(base::Errorf("%s overflows uint32", name));
  }
  return static_cast<std::uint32_t>(value);
}

base::Result<bool> OptionalRegistryBoolDWORD(RegistryBoolStore& store, std::string_view name,
                                             bool defaultValue) {
  auto v = store.DWORDValue(name);
  if (!v) {
    // Only not-found falls back to defaultValue; any other read failure is passed on and never
    // hidden by the default.
    if (v.error().Is(ErrRegistryValueNotFound)) return defaultValue;
    return base::Fail(base::Errorf("%s: read %s: %w", kRegistryKeyName, name, v.error()));
  }
  if (*v == 0) return false;
  if (*v == 1) return true;
  return base::Fail(base::Errorf("%s: %s must be 0 or 1, got %d", kRegistryKeyName, name, *v));
}

base::Status SetRegistryBoolDWORD(RegistryBoolStore& store, std::string_view name, bool enabled) {
  auto r = store.SetDWORDValue(name, enabled ? 1 : 0);
  if (!r) return base::Fail(base::Errorf("%s: write %s: %w", kRegistryKeyName, name, r.error()));
  return {};
}

}  // namespace tarvosel::trayrelay
