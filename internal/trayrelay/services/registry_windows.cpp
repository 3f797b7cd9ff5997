/*
 * Reads and writes DWORD values under HKEY_CURRENT_USER, opening the key on each call. Raw bytes
 * go through DecodeDWORDValue and values through CheckDWORDRange, so both platforms follow the
 * same rules.
 */
#include <windows.h>

#include <algorithm>
#include <vector>

#include "internal/trayrelay/services/registry.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {
namespace {

constexpr wchar_t kSubKey[] = L"Software\\tarvosel";

// Closes the key on every return after a successful open or create.
struct KeyCloser {
  HKEY k;
  ~KeyCloser() { RegCloseKey(k); }
};

}  // namespace

base::Result<std::int64_t> WindowsRegistryStore::DWORDValue(std::string_view name) {
  auto wname = ToUTF16(name);
  if (!wname) return base::Fail(wname.error());
  HKEY key = nullptr;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kSubKey, 0, KEY_QUERY_VALUE, &key);
  // A missing key reads the same as a missing value.
  if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(ErrRegistryValueNotFound);
  if (rc != ERROR_SUCCESS) return base::Fail(SystemError("RegOpenKeyExW", static_cast<std::uint32_t>(rc)));
  KeyCloser closer{key};

  // Eight bytes fit a DWORD or a QWORD in one query; larger values take the retry path.
  std::vector<std::uint8_t> buf(8);
  DWORD type = 0;
  for (;;) {
    DWORD size = static_cast<DWORD>(buf.size());
    rc = RegQueryValueExW(key, WideCStr(*wname), nullptr, &type,
                          buf.data(), &size);
    if (rc == ERROR_MORE_DATA) {
      // The value may grow between calls; ask again with what it needs now.
      buf.resize(std::max<std::size_t>(size, buf.size() * 2));
      continue;
    }
    if (rc == ERROR_FILE_NOT_FOUND) return base::Fail(ErrRegistryValueNotFound);
    if (rc != ERROR_SUCCESS) {
      return base::Fail(SystemError("RegQueryValueExW", static_cast<std::uint32_t>(rc)));
    }
    // Trims to the real length, so a 2-byte REG_DWORD reaches DecodeDWORDValue as 2 bytes, not 8.
    buf.resize(size);
    break;
  }
  return DecodeDWORDValue(name, type, buf);
}

base::Status WindowsRegistryStore::SetDWORDValue(std::string_view name, std::int64_t value) {
  // The range is checked before the key is touched, so a refused value changes nothing.
  auto v = CheckDWORDRange(name, value);
  if (!v) return base::Fail(v.error());
  auto wname = ToUTF16(name);
  if (!wname) return base::Fail(wname.error());
  HKEY key = nullptr;
  // Opens the key with write access only, creating it if it is missing.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, kSubKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(SystemError("RegCreateKeyExW", static_cast<std::uint32_t>(rc)));
  }
  KeyCloser closer{key};
  BYTE data[4];
  base::StoreLE32(data, *v);
  rc = RegSetValueExW(key, WideCStr(*wname), 0, REG_DWORD, data,
                      sizeof data);
  if (rc != ERROR_SUCCESS) {
    return base::Fail(SystemError("RegSetValueExW", static_cast<std::uint32_t>(rc)));
  }
  return {};
}

base::Result<std::unique_ptr<RegistryBoolStore>> NewUserRegistryStore() {
  return std::unique_ptr<RegistryBoolStore>(new WindowsRegistryStore());
}

}  // namespace tarvosel::trayrelay
