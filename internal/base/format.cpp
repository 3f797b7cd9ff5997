/*
 * Go-style printf formatting. FormatArgs walks the format string, parses each verb's flags, width
 * and precision into a Spec, and passes it with the next argument to formatOne, which picks the
 * text for that argument's kind and lets pad apply the width. Mismatches are written inline the
 * way Go writes them, as %!d(string=x), %!(MISSING) or %!(EXTRA ...), rather than failing. The
 * first %w argument is reported through wrapped so that a caller can keep that error as a cause.
 */
#include "internal/base/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "internal/base/utf8.h"

namespace tarvosel::base {
namespace {

// Go's fmtFrac: the fraction of v/10^prec without trailing zeros, and the
// integer part.
std::string fracDigits(std::uint64_t& v, int prec) {
  std::string out;
  bool print = false;
  // Consumes prec low digits of v, dropping zeros until the first nonzero digit appears. For
  // example v=2500000 with prec=6 returns ".5" and leaves v=2.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) out.insert(out.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) out.insert(out.begin(), '.');
  return out;
}

struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// Width counts runes rather than bytes. The minus flag pads on the right, the zero flag pads
// numeric bodies with zeros after any sign, and anything else gets spaces on the left. For example
// width 5 with zero on "-42" gives "-0042".
void pad(std::string& out, const Spec& sp, std::string body, bool numeric) {
  if (sp.width < 0 || static_cast<int>(utf8::RuneCount(body)) >= sp.width) {
    out += body;
    return;
  }
  std::size_t fill = static_cast<std::size_t>(sp.width) - utf8::RuneCount(body);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zero padding goes after the sign.
    std::size_t at = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    body.insert(at, fill, '0');
    out += body;
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Writes two digits per byte, high nibble first. The space flag puts a blank between bytes, so
// "AB" gives "41 42".
std::string hexOf(std::string_view bytes, bool upper, bool spaced) {
  static const char* lo = "0123456789abcdef";
  static const char* hi = "0123456789ABCDEF";
  const char* digits = upper ? hi : lo;
  std::string s;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (spaced && i > 0) s += ' ';
    auto b = static_cast<unsigned char>(bytes[i]);
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

std::string intText(bool negative, std::uint64_t mag, int base, bool upper, const Spec& sp) {
  char buf[72];
  // 72 bytes hold the longest case, the 64 binary digits of a uint64.
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper) {
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Precision adds leading zeros before the 0x prefix and the sign are attached, so %#.4x of 255
  // gives 0x00ff. For the sign, minus wins, then plus, then space.
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, static_cast<std::size_t>(sp.prec) - digits.size(), '0');
  }
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

// Go's %g (and %v of a float): the shortest digits that read back exactly,
// or prec significant digits, without trailing zeros.
std::string floatG(double v, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-Inf" : "+Inf";
  char buf[64];
  std::to_chars_result r;
  if (prec < 0) {
    // Without a precision, to_chars gives the shortest scientific form that reads back exactly.
    // With one, prec-1 digits after the point give prec significant digits.
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific,
                      prec == 0 ? 0 : prec - 1);
  }
  std::string sci(buf, r.ptr);
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.erase(0, 1);
  // Splits the text into bare mantissa digits and a decimal exponent, so 1234.5 gives digs "12345"
  // and exp 3.
  auto epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  int exp = std::atoi(sci.c_str() + epos + 1);
  std::string digs;
  for (char c : mant) {
    if (c != '.') digs += c;
  }
  // Only an explicit precision can leave trailing zeros, which %g drops.
  if (prec >= 0) {
    while (digs.size() > 1 && digs.back() == '0') digs.pop_back();
  }
  int nd = static_cast<int>(digs.size());
  // strconv's rule: the shortest form switches to an exponent at 1e+06 or
  // below 1e-04; an explicit precision switches at that many digits.
  int eprec = 6;
  if (prec >= 0) {
    eprec = prec == 0 ? 1 : prec;
    if (eprec > nd && nd >= exp + 1) eprec = nd;
  }
  std::string out;
  // Exponent form is used below exp -4 or at eprec and above. In shortest form 1e6 has exp 6 and
  // prints 1e+06, while 123456 has exp 5 and prints as it is.
  if (exp < -4 || exp >= eprec) {
    out = digs.substr(0, 1);
    if (nd > 1) {
      out += '.';
      out.append(digs, 1);
    }
    char eb[24];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
  } else if (exp < 0) {
    // 0.00123 has exp -3 and digs "123", which gives "0." followed by two zeros and then the
    // digits.
    out = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digs;
  } else {
    // If there are fewer digits than integer places, zeros are appended, so 1.5e3 with digs "15"
    // and exp 3 gives 1500. Otherwise the point goes after exp+1 digits.
    if (nd <= exp + 1) {
      out = digs + std::string(static_cast<std::size_t>(exp + 1 - nd), '0');
    } else {
      out = digs.substr(0, static_cast<std::size_t>(exp + 1)) + "." +
            digs.substr(static_cast<std::size_t>(exp + 1));
    }
  }
  return neg ? "-" + out : out;
}

std::string floatText(double v, const Spec& sp) {
  std::string body;
  // %f defaults to precision 6, and NaN and Inf are spelled as Go spells them before to_chars is
  // reached.
  if (sp.verb == 'f' || sp.verb == 'F') {
    if (std::isnan(v)) {
      body = "NaN";
    } else if (std::isinf(v)) {
      body = v < 0 ? "-Inf" : "+Inf";
    } else {
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed,
                             sp.prec < 0 ? 6 : sp.prec);
      body.assign(buf, r.ptr);
    }
  } else if (sp.verb == 'e') {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*e", sp.prec < 0 ? 6 : sp.prec, v);
    body = buf;
  } else {
    body = floatG(v, sp.prec);
  }
  // The plus and space flags add a sign only when the body has none.
  if (body[0] != '-' && body[0] != '+') {
    if (sp.plus) body = "+" + body;
    else if (sp.space) body = " " + body;
  }
  return body;
}

const char* kindName(FormatArg::Kind k) {
  switch (k) {
    case FormatArg::Kind::kInt: return "int";
    case FormatArg::Kind::kUint: return "uint";
    case FormatArg::Kind::kFloat: return "float64";
    case FormatArg::Kind::kBool: return "bool";
    case FormatArg::Kind::kString: return "string";
    case FormatArg::Kind::kBytes: return "[]uint8";
    case FormatArg::Kind::kError: return "error";
    case FormatArg::Kind::kDuration: return "time.Duration";
    case FormatArg::Kind::kPointer: return "pointer";
    case FormatArg::Kind::kNil: return "nil";
  }
  return "?";
}

// The %v text of each kind: bytes as a bracketed list of decimal values such as [104 105],
// durations through FormatDuration, and pointers as 0x-prefixed hex.
std::string defaultText(const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (a.kind()) {
    case K::kInt: return std::to_string(a.i());
    case K::kUint: return std::to_string(a.u());
    case K::kFloat: return floatG(a.f(), -1);
    case K::kBool: return a.u() ? "true" : "false";
    case K::kString: return std::string(a.s());
    case K::kBytes: {
      std::string s = "[";
      for (std::size_t i = 0; i < a.s().size(); ++i) {
        if (i) s += ' ';
        s += std::to_string(static_cast<unsigned char>(a.s()[i]));
      }
      return s + "]";
    }
    case K::kError: return a.err()->Message();
    case K::kDuration: return FormatDuration(std::chrono::nanoseconds(a.i()));
    case K::kPointer: {
      char b[24];
      std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(a.u()));
      return b;
    }
    case K::kNil: return "<nil>";
  }
  return "";
}

// Go's mismatch marker holds the verb, the Go kind name and the %v text, for example
// %!d(string=hi).
std::string badVerb(const Spec& sp, const FormatArg& a) {
  return std::string("%!") + sp.verb + "(" + kindName(a.kind()) + "=" + defaultText(a) + ")";
}

void formatOne(std::string& out, const Spec& sp, const FormatArg& a, const Error** wrapped) {
  using K = FormatArg::Kind;
  switch (sp.verb) {
    case 'v':
    case 's':
      // %s on numbers and bools is a mismatch, although %v prints them. Under %v, floats follow %g
      // rules with the caller's precision, and width is left to pad.
      if (sp.verb == 's' && (a.kind() == K::kInt || a.kind() == K::kUint ||
                             a.kind() == K::kFloat || a.kind() == K::kBool)) {
        out += badVerb(sp, a);
        return;
      }
      if (a.kind() == K::kFloat) {
        pad(out, sp, floatText(a.f(), Spec{sp.minus, sp.plus, sp.space, sp.zero, sp.sharp, -1, sp.prec, 'g'}), true);
        return;
      }
      if (a.kind() == K::kInt || a.kind() == K::kUint) {
        // A negative int's magnitude is taken in unsigned arithmetic, so the minimum int64 negates
        // without overflow.
        pad(out, sp, intText(a.kind() == K::kInt && a.i() < 0,
                             a.kind() == K::kInt ? (a.i() < 0 ? 0 - static_cast<std::uint64_t>(a.i()) : static_cast<std::uint64_t>(a.i())) : a.u(),
                             10, false, sp), true);
        return;
      }
      {
        // %s prints bytes as raw text where %v prints the list. A precision cuts strings and bytes
        // to that many runes.
        std::string t = a.kind() == K::kBytes && sp.verb == 's' ? std::string(a.s()) : defaultText(a);
        if (sp.prec >= 0 && (a.kind() == K::kString || a.kind() == K::kBytes)) t = utf8::TruncateRunes(t, static_cast<std::size_t>(sp.prec));
        pad(out, sp, std::move(t), false);
      }
      return;
    case 'w':
      if (a.kind() != K::kError) {
        out += badVerb(sp, a);
        return;
      }
      // Only the first %w argument is reported through wrapped, and later ones print just their
      // message.
      if (wrapped && !*wrapped) *wrapped = a.err();
      pad(out, sp, a.err()->Message(), false);
      return;
    case 'q':
      if (a.kind() == K::kString || a.kind() == K::kBytes) {
        pad(out, sp, Quote(a.s()), false);
      } else if (a.kind() == K::kError) {
        pad(out, sp, Quote(a.err()->Message()), false);
      } else {
        out += badVerb(sp, a);
      }
      return;
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b':
    case 'c': {
      int base = sp.verb == 'd' ? 10 : sp.verb == 'o' ? 8 : sp.verb == 'b' ? 2 : 16;
      bool upper = sp.verb == 'X';
      // Integer verbs accept ints, uints and durations, and a duration prints as its nanosecond
      // count.
      if (a.kind() == K::kInt || a.kind() == K::kUint || a.kind() == K::kDuration) {
        bool neg = (a.kind() != K::kUint) && a.i() < 0;
        std::uint64_t mag = a.kind() == K::kUint ? a.u()
                            : neg ? 0 - static_cast<std::uint64_t>(a.i())
                                  : static_cast<std::uint64_t>(a.i());
        if (sp.verb == 'c') {
          pad(out, sp, utf8::Encode(static_cast<char32_t>(mag)), false);
          return;
        }
        pad(out, sp, intText(neg, mag, base, upper, sp), true);
        return;
      }
      if ((sp.verb == 'x' || sp.verb == 'X') && (a.kind() == K::kString || a.kind() == K::kBytes)) {
        pad(out, sp, hexOf(a.s(), upper, sp.space), false);
        return;
      }
      if (a.kind() == K::kBool && sp.verb == 'd') {
        out += badVerb(sp, a);
        return;
      }
      out += badVerb(sp, a);
      return;
    }
    case 'f':
    case 'F':
    case 'g':
    case 'e':
      if (a.kind() == K::kFloat) {
        pad(out, sp, floatText(a.f(), sp), true);
      } else {
        out += badVerb(sp, a);
      }
      return;
    case 't':
      if (a.kind() == K::kBool) {
        pad(out, sp, a.u() ? "true" : "false", false);
      } else {
        out += badVerb(sp, a);
      }
      return;
    default:
      out += badVerb(sp, a);
  }
}

}  // namespace

// Below one second a single unit is used with its fraction, so 2500000ns prints 2.5ms. From one
// second up the text is hours, minutes and seconds, so 3723.5s prints 1h2m3.5s, and zero prints
// 0s.
std::string FormatDuration(std::chrono::nanoseconds d) {
  std::int64_t n = d.count();
  bool neg = n < 0;
  std::uint64_t u = neg ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  std::string out;
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    std::string unit;
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\xc2\xb5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracDigits(u, 9);
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto [r, len] = utf8::Decode(s.substr(i));
    if (r == utf8::kRuneError && len == 1) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += b;
      i += 1;
      continue;
    }
    std::string_view raw = s.substr(i, len);
    i += len;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (utf8::IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    char b[16];
    if (r < ' ' || r == 0x7f) {
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned>(r));
    } else if (r < 0x10000) {
      std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(b, sizeof b, "\\U%08x", static_cast<unsigned>(r));
    }
    out += b;
  }
  out += '"';
  return out;
}

std::string FormatArgs(std::string_view format, std::span<const FormatArg* const> args,
                       const Error** wrapped) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  std::size_t argi = 0;
  std::size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    // A trailing % with nothing after it, or flags with no verb following, ends the output with
    // %!(NOVERB).
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      // '0' has already been taken as a flag, so %05d sets zero padding and a width of 5.
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i] - '0');
      ++i;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A bare dot sets precision 0, so %.f prints no fraction.
      sp.prec = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        sp.prec = sp.prec * 10 + (format[i] - '0');
        ++i;
      }
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    // %% consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Each verb takes the next argument in order. When none is left, the MISSING marker is written
    // and parsing continues.
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    formatOne(out, sp, *args[argi++], wrapped);
  }
  // Arguments left over are listed at the end, for example %!(EXTRA int=1, string=x).
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += kindName(args[k]->kind());
      out += '=';
      out += defaultText(*args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace tarvosel::base
