// The per-user store of the feature switches: REG_DWORD values 0 or 1 under
// HKCU\Software\tarvosel on Windows; on Linux a small file under the user's
// configuration folder that keeps each value's type and bytes the same way,
// so every rule below holds on both.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace tarvosel::trayrelay {

// How messages name the key.
inline constexpr std::string_view kRegistryKeyName = "HKCU\\Software\\tarvosel";

// Value types, numbered as the registry numbers them.
inline constexpr std::uint32_t kRegSZ = 1;
inline constexpr std::uint32_t kRegDWORD = 4;
inline constexpr std::uint32_t kRegQWORD = 11;

// The key or the value does not exist. Recognise it with Is.
extern const base::Error ErrRegistryValueNotFound;

class RegistryBoolStore {
 public:
  virtual ~RegistryBoolStore() = default;
  // The DWORD value name: 0 to 2,147,483,647. ErrRegistryValueNotFound when
  // the key or value is missing; a value of another type or size, or one
  // above int32, is an error; other failures (access denied) are returned
  // as the system reports them.
  virtual base::Result<std::int64_t> DWORDValue(std::string_view name) = 0;
  // Stores value (0 to 4,294,967,295) as a REG_DWORD, creating the key when
  // missing; anything outside that range is refused and nothing is written.
  virtual base::Status SetDWORDValue(std::string_view name, std::int64_t value) = 0;
};

// The stored flag, defaultValue when nothing is stored; 0 and 1 only.
base::Result<bool> OptionalRegistryBoolDWORD(RegistryBoolStore& store, std::string_view name,
                                             bool defaultValue);
// Stores 1 or 0.
base::Status SetRegistryBoolDWORD(RegistryBoolStore& store, std::string_view name, bool enabled);

// The read rules shared by the stores: type and size of a raw value, then
// the range of a DWORD.
base::Result<std::int64_t> DecodeDWORDValue(std::string_view name, std::uint32_t type,
                                            base::ByteSpan data);
// The write range check: "%s overflows uint32" outside 0 to 4,294,967,295.
base::Result<std::uint32_t> CheckDWORDRange(std::string_view name, std::int64_t value);

#ifdef _WIN32
// HKCU\Software\tarvosel. No state; every call opens and closes the key.
class WindowsRegistryStore final : public RegistryBoolStore {
 public:
  base::Result<std::int64_t> DWORDValue(std::string_view name) override;
  base::Status SetDWORDValue(std::string_view name, std::int64_t value) override;
};
#endif

// The Linux stand-in: one file ("registry" in the configuration folder),
// one line per value: name, type number and the data in hex, separated by
// tabs. The file exists only after the first write; reading never creates
// it. Every call reads the file anew.
class FileRegistryStore final : public RegistryBoolStore {
 public:
  explicit FileRegistryStore(std::string path) : path_(std::move(path)) {}
  base::Result<std::int64_t> DWORDValue(std::string_view name) override;
  base::Status SetDWORDValue(std::string_view name, std::int64_t value) override;
  // Stores a raw value of any type, as another program could.
  base::Status SetRaw(std::string_view name, std::uint32_t type, base::ByteSpan data);

 private:
  std::string path_;
};

// The store of the current user on this platform.
base::Result<std::unique_ptr<RegistryBoolStore>> NewUserRegistryStore();

}  // namespace tarvosel::trayrelay
