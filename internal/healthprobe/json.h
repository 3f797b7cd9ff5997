// The probe's own JSON writer: one object per record, members in the order
// they are added, no spaces, strings escaped the way the log's readers
// expect (HTML-safe <, >, & and U+2028/U+2029 as \u escapes, invalid UTF-8
// as \ufffd), float32 values in their shortest round-trip form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvosel::healthprobe {

void appendJSONString(std::string& out, std::string_view s);
// The shortest decimal that reads back as f: plain for 0 and for magnitudes
// in [1e-6, 1e21), otherwise with an exponent ("1e-7", "1.5e+21").
void appendJSONFloat32(std::string& out, float f);

class jsonObject {
 public:
  jsonObject() { out_ = "{"; }
  jsonObject& Str(std::string_view key, std::string_view v);
  jsonObject& Uint(std::string_view key, std::uint64_t v);
  jsonObject& Int(std::string_view key, std::int64_t v);
  jsonObject& Bool(std::string_view key, bool v);
  jsonObject& Float32(std::string_view key, float v);
  // v is already JSON text.
  jsonObject& Raw(std::string_view key, std::string_view v);
  std::string Done() &&;

 private:
  void key(std::string_view k);
  std::string out_;
  bool first_ = true;
};

}  // namespace tarvosel::healthprobe
