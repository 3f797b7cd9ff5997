// The registry's stand-in on Linux, kept byte-compatible in meaning: a value
// has a type and raw data, so a wrong type or size fails as it would there.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>

#include "internal/base/format.h"
#include "internal/trayrelay/services/registry.h"
#include "internal/trayrelay/platform/sys.h"

namespace tarvosel::trayrelay {
namespace {

// One value as the file holds it: its type number and raw bytes, left undecoded so the type and
// size checks run at read time.
struct RawValue {
  std::uint32_t type = 0;
  base::Bytes data;
};
using Values = std::map<std::string, RawValue, std::less<>>;

base::Error fileError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return base::Errorf("%s %s: %s", op, path, ec.message());
}

// Only lowercase hex is accepted, which matches what store writes; -1 marks any other character.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Missing file: nullopt (the key does not exist).
base::Result<std::optional<Values>> load(const std::string& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  // A status error other than a missing entry is a read failure; a missing file is the normal
  // not-found case.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::Fail(fileError("read", path, ec));
  if (!std::filesystem::exists(st)) return std::optional<Values>();
  // A directory at the path is an error, never the not-found default.
  if (!std::filesystem::is_regular_file(st)) {
    return base::Fail(fileError("read", path, std::make_error_code(std::errc::is_a_directory)));
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(fileError("read", path, std::make_error_code(std::errc::permission_denied)));
  }
  Values values;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Each line is name, tab, type number, tab, hex. A missing first tab leaves t2 at npos as
    // well, so one check covers both cases.
    auto t1 = line.find('\t');
    auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string::npos) return base::Fail(base::Errorf("read %s: malformed line", path));
    RawValue v;
    try {
      // A type field that is not a number makes stoul throw, and that is reported as a malformed
      // type.
      v.type = static_cast<std::uint32_t>(std::stoul(line.substr(t1 + 1, t2 - t1 - 1)));
    } catch (...) {
      return base::Fail(base::Errorf("read %s: malformed type", path));
    }
    std::string_view hex = std::string_view(line).substr(t2 + 1);
    // Each byte takes two hex digits, so "01000000" gives bytes 01 00 00 00; an odd length cannot
    // be split into bytes.
    if (hex.size() % 2 != 0) return base::Fail(base::Errorf("read %s: malformed data", path));
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) return base::Fail(base::Errorf("read %s: malformed data", path));
      v.data.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    // When a name appears twice in the file, its last line wins.
    values[line.substr(0, t1)] = std::move(v);
  }
  return std::optional<Values>(std::move(values));
}

base::Status store(const std::string& path, const Values& values) {
  std::error_code ec;
  auto dir = std::filesystem::path(path).parent_path();
  // Creates the configuration folder on the first write; reading never does this.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(fileError("create", dir.string(), ec));
  std::ostringstream out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (const auto& [name, v] : values) {
    out << name << '\t' << v.type << '\t';
    // Writes the high nibble first, in lowercase, so byte 0x1f becomes "1f".
    for (auto b : v.data) out << kHex[b >> 4] << kHex[b & 15];
    out << '\n';
  }
  // Replace in one step so a crash never leaves half a file.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    f.flush();
    if (!f) {
      return base::Fail(fileError("write", tmp, std::make_error_code(std::errc::io_error)));
    }
  }
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    // Removes the temporary file so a failed rename leaves nothing behind next to the store.
    std::filesystem::remove(tmp, ec);
    return base::Fail(fileError("write", path, std::make_error_code(std::errc::io_error)));
  }
  return {};
}

base::Status checkName(std::string_view name) {
  // Tabs and line breaks would break the one-line-per-value format. Such names, and the empty
  // name, are refused before the file is read.
  if (name.empty() || name.find_first_of("\t\n\r") != std::string_view::npos) {
    return base::Fail(base::Errorf("invalid value name %q", name));
  }
  return {};
}

}  // namespace

base::Result<std::int64_t> FileRegistryStore::DWORDValue(std::string_view name) {
  auto values = load(path_);
  if (!values) return base::Fail(values.error());
  // No file means the key does not exist, which is reported the same way as a missing value.
  if (!*values) return base::Fail(ErrRegistryValueNotFound);
  auto it = (*values)->find(name);
  if (it == (*values)->end()) return base::Fail(ErrRegistryValueNotFound);
  return DecodeDWORDValue(name, it->second.type, it->second.data);
}

base::Status FileRegistryStore::SetDWORDValue(std::string_view name, std::int64_t value) {
  // The range is checked before anything is read or written, so a refused value leaves the file
  // untouched.
  auto v = CheckDWORDRange(name, value);
  if (!v) return base::Fail(v.error());
  std::uint8_t data[4];
  base::StoreLE32(data, *v);
  return SetRaw(name, kRegDWORD, data);
}

base::Status FileRegistryStore::SetRaw(std::string_view name, std::uint32_t type,
                                       base::ByteSpan data) {
  if (auto r = checkName(name); !r) return r;
  auto values = load(path_);
  if (!values) return base::Fail(values.error());
  // A missing file starts from an empty set. Every other value is kept, and the whole file is
  // written again.
  Values all = values->value_or(Values{});
  all[std::string(name)] = RawValue{type, base::Bytes(data.begin(), data.end())};
  return store(path_, all);
}

#ifndef _WIN32
base::Result<std::unique_ptr<RegistryBoolStore>> NewUserRegistryStore() {
  auto dir = UserConfigDir();
  if (!dir) return base::Fail(dir.error());
  return std::unique_ptr<RegistryBoolStore>(new FileRegistryStore(*dir + "/registry"));
}
#endif

}  // namespace tarvosel::trayrelay
