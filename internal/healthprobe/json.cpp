/*
 * Writes JSON text into a string. appendJSONString escapes one string and appendJSONFloat32 prints
 * one float. jsonObject builds a single object: the constructor writes the opening brace, each
 * typed setter appends one member through key(), and the rvalue-only Done closes the brace and
 * hands the text over.
 */
#include "internal/healthprobe/json.h"

#include <charconv>
#include <cmath>

#include "internal/base/utf8.h"

namespace tarvosel::healthprobe {

void appendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': case '>': case '&':
          out += "\\u00";
          out.push_back(hex[c >> 4]);
          out.push_back(hex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A byte at or above 0x80 starts a multi-byte sequence, decoded as one rune so that width is
    // how far to advance.
    auto [r, width] = base::utf8::Decode(s.substr(i));
    // An invalid byte yields an error of width 1. It is replaced and only that byte is skipped, so
    // decoding resumes at the next byte.
    if (r == base::utf8::kRuneError && width == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but they end lines in script contexts.
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Any other valid sequence is copied as its original bytes.
      out.append(s.substr(i, width));
    }
    i += width;
  }
  out.push_back('"');
}

void appendJSONFloat32(std::string& out, float f) {
  // Zero is handled first, keeping the sign of -0.
  if (f == 0) {
    out += std::signbit(f) ? "-0" : "0";
    return;
  }
  // The shortest digits that read back as f, from the scientific form; the
  // plain form is laid out from the same digits, so a large value reads
  // 100000000000000000000 rather than its exact binary expansion.
  char buf[64];
  // Without a precision, to_chars gives the shortest round-trip digits, e.g. 0.0015f gives
  // "1.5e-03".
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');
  std::string digits;
  // The mantissa without its point, e.g. "1.5" gives "15".
  for (char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = 0;
  // The '+' is skipped before from_chars, because from_chars does not accept a leading plus sign.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);

  if (negative) out.push_back('-');
  const float a = std::fabs(f);
  if (a < 1e-6f || a >= 1e21f) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    out += std::to_string(exp < 0 ? -exp : exp);
    return;
  }
  // e.g. 123.5f gives digits "1235" and exp 2, so intLen 3 yields "123.5". 1e20f gives "1" padded
  // with twenty zeros.
  if (exp >= 0) {
    const auto intLen = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= intLen) {
      out += digits;
      out.append(intLen - digits.size(), '0');
    } else {
      out.append(digits, 0, intLen);
      out.push_back('.');
      out.append(digits, intLen);
    }
  } else {
    // e.g. digits "15" with exp -3 give "0." then two zeros then "15", i.e. "0.0015".
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  }
}

// Places the comma before every member but the first, then writes the escaped key and the colon.
void jsonObject::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  appendJSONString(out_, k);
  out_.push_back(':');
}

jsonObject& jsonObject::Str(std::string_view k, std::string_view v) {
  key(k);
  appendJSONString(out_, v);
  return *this;
}

jsonObject& jsonObject::Uint(std::string_view k, std::uint64_t v) {
  key(k);
  out_ += std::to_string(v);
  return *this;
}

jsonObject& jsonObject::Int(std::string_view k, std::int64_t v) {
  key(k);
  out_ += std::to_string(v);
  return *this;
}

jsonObject& jsonObject::Bool(std::string_view k, bool v) {
  key(k);
  out_ += v ? "true" : "false";
  return *this;
}

jsonObject& jsonObject::Float32(std::string_view k, float v) {
  key(k);
  appendJSONFloat32(out_, v);
  return *this;
}

// v is appended unchecked, so the caller must pass well-formed JSON.
jsonObject& jsonObject::Raw(std::string_view k, std::string_view v) {
  key(k);
  out_.append(v);
  return *this;
}

// Moves out_ away, so the object is finished after this call.
std::string jsonObject::Done() && {
  out_.push_back('}');
  return std::move(out_);
}

}  // namespace tarvosel::healthprobe
