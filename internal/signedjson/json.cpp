/*
 * Reads one JSON value into a flat Document and writes a node back in canonical form, with no
 * recursion in either direction. Reader::Read is a loop over an explicit stack of open containers:
 * it reads a value, and each completed value is attached to the container on top, which may close
 * that container and complete it in turn. Nodes are appended to Document::nodes as they are met,
 * and children refer to nodes by index, so the first node created is always the root at index 0.
 * WriteCanonical walks the same indices with its own frame stack, using canonicalMembers for
 * object order and writeString for escapes.
 */
#include "internal/signedjson/json.h"

#include <algorithm>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace tarvosel::signedjson {
namespace {

// Only the four JSON white space bytes. Used both by the reader and by OnlyWhitespace, so both
// agree on what white space is.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A byte as a quoted character for error texts: 'x', '\t', '\xef'.
std::string describe(char ch) {
  // Casting to unsigned char makes bytes from 0x80 upward print as hex: a leading 0xEF byte is
  // reported as '\xef', not as a negative value.
  auto c = static_cast<unsigned char>(ch);
  switch (c) {
    case '\t': return "'\\t'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  // Printable ASCII is quoted as itself; every other byte takes the \xNN form below.
  if (c >= 0x20 && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  return base::Sprintf("'\\x%02x'", c);
}

base::Error errUnexpectedEnd() { return base::Error::New("unexpected end of JSON input"); }

base::Error errInvalid(char c, std::string_view where) {
  return base::Errorf("invalid character %s %s", describe(c), where);
}

// Returns -1 for a non-hex character. readHex4 and firstNonHex both rely on that sentinel.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Single-use parser over a borrowed view: pos_ only moves forward, and the data must outlive the
// Reader.
class Reader {
 public:
  explicit Reader(std::string_view data) : d_(data) {}

  // Each pass of the outer loop reads one value. An opened container becomes a frame and loops
  // back for its first child; a scalar or empty container falls through to the attach loop.
  base::Result<Document> Read(std::size_t* consumed) {
    Document doc;
    // One frame per open array or object; values are attached to the frame
    // on top once complete.
    std::vector<NodeIndex> stack;
    // Kept parallel to stack, one entry per frame. Array frames leave their entry empty.
    std::vector<std::string> pendingNames;  // member name per object frame

    for (;;) {
      // Expect a value.
      skipSpace();
      if (eof()) return base::Fail(errUnexpectedEnd());
      char c = d_[pos_];
      NodeIndex complete;
      bool haveComplete = false;
      if (c == '{' || c == '[') {
        // The check runs before the push, so exactly kMaxDepth containers may be open. For
        // example, an object holding 9999 nested arrays has 10000 frames; the next '[' sees stack
        // size 10000 and fails.
        if (stack.size() >= kMaxDepth) {
          return base::Fail(base::Errorf("exceeded max depth of %d", kMaxDepth));
        }
        ++pos_;
        // The container node is created before its children, so its index is lower than theirs.
        NodeIndex idx = newNode(doc, c == '{' ? Kind::kObject : Kind::kArray);
        stack.push_back(idx);
        pendingNames.emplace_back();
        skipSpace();
        if (eof()) return base::Fail(errUnexpectedEnd());
        // An empty container closes at once and is handled as a completed value, like a scalar.
        if (d_[pos_] == (c == '{' ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          pendingNames.pop_back();
          complete = idx;
          haveComplete = true;
        } else if (c == '{') {
          auto name = readName();
          if (!name) return base::Fail(name.error());
          pendingNames.back() = std::move(*name);
          continue;
        } else {
          continue;
        }
      } else {
        auto s = readScalar(doc);
        if (!s) return base::Fail(s.error());
        complete = *s;
        haveComplete = true;
      }

      // Attach completed values and close frames as far as the input goes.
      while (haveComplete) {
        // No open frame, so this completed value is the root. Anything after pos_ is left for the
        // caller to check.
        if (stack.empty()) {
          *consumed = pos_;
          return doc;
        }
        NodeIndex top = stack.back();
        bool isObject = doc.nodes[top].kind == Kind::kObject;
        if (isObject) {
          // The pending name is moved out. It is refilled only after a comma, so it is never read
          // twice.
          doc.nodes[top].members.push_back(Member{std::move(pendingNames.back()), complete});
        } else {
          doc.nodes[top].items.push_back(complete);
        }
        skipSpace();
        if (eof()) return base::Fail(errUnexpectedEnd());
        char d = d_[pos_];
        // After a comma, a trailing comma fails on the next step. In "[1,]" the ']' reaches
        // readScalar ("looking for beginning of value"); in an object, readName rejects '}'.
        if (d == ',') {
          ++pos_;
          if (isObject) {
            skipSpace();
            auto name = readName();
            if (!name) return base::Fail(name.error());
            pendingNames.back() = std::move(*name);
          }
          haveComplete = false;  // next value
        } else if (d == (isObject ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          pendingNames.pop_back();
          complete = top;
        } else {
          return base::Fail(errInvalid(d, isObject ? "after object key:value pair"
                                                   : "after array element"));
        }
      }
    }
  }

 private:
  bool eof() const { return pos_ >= d_.size(); }
  void skipSpace() {
    while (pos_ < d_.size() && isSpace(d_[pos_])) ++pos_;
  }

  // emplace_back may reallocate nodes, so callers keep indices rather than references across this
  // call.
  static NodeIndex newNode(Document& doc, Kind k) {
    doc.nodes.emplace_back();
    doc.nodes.back().kind = k;
    return static_cast<NodeIndex>(doc.nodes.size() - 1);
  }

  // At a member name: the string, white space and the colon.
  base::Result<std::string> readName() {
    // Errors distinguish running out of input from a wrong character, matching the "unexpected
    // end" and "looking for beginning of object key string" texts.
    if (eof()) return base::Fail(errUnexpectedEnd());
    if (d_[pos_] != '"') {
      return base::Fail(errInvalid(d_[pos_], "looking for beginning of object key string"));
    }
    auto s = readString();
    if (!s) return s;
    skipSpace();
    if (eof()) return base::Fail(errUnexpectedEnd());
    if (d_[pos_] != ':') return base::Fail(errInvalid(d_[pos_], "after object key"));
    ++pos_;
    return s;
  }

  // The caller has already checked that pos_ is not at the end, so d_[pos_] is valid here.
  base::Result<NodeIndex> readScalar(Document& doc) {
    char c = d_[pos_];
    if (c == '"') {
      auto s = readString();
      if (!s) return base::Fail(s.error());
      NodeIndex idx = newNode(doc, Kind::kString);
      doc.nodes[idx].text = std::move(*s);
      return idx;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      auto n = readNumber();
      if (!n) return base::Fail(n.error());
      NodeIndex idx = newNode(doc, Kind::kNumber);
      doc.nodes[idx].text = std::move(*n);
      return idx;
    }
    static constexpr std::pair<std::string_view, Kind> kLiterals[] = {
        {"true", Kind::kTrue}, {"false", Kind::kFalse}, {"null", Kind::kNull}};
    // The first character picks the literal, then the rest must match. For "tru}", the '}' at
    // offset 3 fails with "expecting 'e'".
    for (const auto& [word, kind] : kLiterals) {
      if (c != word[0]) continue;
      for (std::size_t i = 1; i < word.size(); ++i) {
        if (pos_ + i >= d_.size()) return base::Fail(errUnexpectedEnd());
        if (d_[pos_ + i] != word[i]) {
          return base::Fail(errInvalid(d_[pos_ + i], base::Sprintf("in literal %s (expecting %s)",
                                                                   word, describe(word[i]))));
        }
      }
      pos_ += word.size();
      return newNode(doc, kind);
    }
    return base::Fail(errInvalid(c, "looking for beginning of value"));
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?, kept as written.
  base::Result<std::string> readNumber() {
    std::size_t start = pos_;
    auto digits = [&](std::string_view where) -> base::Status {
      if (eof()) return base::Fail(errUnexpectedEnd());
      if (d_[pos_] < '0' || d_[pos_] > '9') return base::Fail(errInvalid(d_[pos_], where));
      while (!eof() && d_[pos_] >= '0' && d_[pos_] <= '9') ++pos_;
      return {};
    };
    if (d_[pos_] == '-') ++pos_;
    // A lone '-' at the end of input is an unexpected end, not an invalid character.
    if (eof()) return base::Fail(errUnexpectedEnd());
    if (d_[pos_] == '0') {
      ++pos_;
    } else if (auto r = digits("in numeric literal"); !r) {
      return base::Fail(r.error());
    }
    if (!eof() && d_[pos_] == '.') {
      ++pos_;
      if (auto r = digits("after decimal point in numeric literal"); !r) return base::Fail(r.error());
    }
    if (!eof() && (d_[pos_] == 'e' || d_[pos_] == 'E')) {
      ++pos_;
      if (!eof() && (d_[pos_] == '+' || d_[pos_] == '-')) ++pos_;
      if (auto r = digits("in exponent of numeric literal"); !r) return base::Fail(r.error());
    }
    // The literal is stored byte for byte, so "1.0" and "1E+2" are written back unchanged.
    return std::string(d_.substr(start, pos_ - start));
  }

  // Four hex digits at pos_, or -1.
  int readHex4() {
    // Does not move pos_; each caller advances by 4 only on success.
    if (pos_ + 4 > d_.size()) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(d_[pos_ + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // At the opening quote; returns the decoded text, always valid UTF-8.
  base::Result<std::string> readString() {
    // Skips the opening quote that the caller has already matched.
    ++pos_;
    std::string out;
    for (;;) {
      if (eof()) return base::Fail(errUnexpectedEnd());
      auto b = static_cast<unsigned char>(d_[pos_]);
      if (b == '"') {
        ++pos_;
        return out;
      }
      // Raw control bytes must be escaped in a JSON string, so one that appears literally is
      // rejected.
      if (b < 0x20) return base::Fail(errInvalid(static_cast<char>(b), "in string literal"));
      if (b == '\\') {
        ++pos_;
        if (eof()) return base::Fail(errUnexpectedEnd());
        char e = d_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int v = readHex4();
            if (v < 0) {
              if (pos_ + 4 > d_.size()) return base::Fail(errUnexpectedEnd());
              return base::Fail(errInvalid(d_[firstNonHex()], "in \\u hexadecimal character escape"));
            }
            pos_ += 4;
            char32_t r = static_cast<char32_t>(v);
            if (r >= 0xD800 && r <= 0xDBFF) {
              // A high surrogate pairs only with an escaped low one right
              // after it; otherwise it stands alone and becomes U+FFFD.
              if (pos_ + 6 <= d_.size() && d_[pos_] == '\\' && d_[pos_ + 1] == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                int lo = readHex4();
                if (lo >= 0xDC00 && lo <= 0xDFFF) {
                  pos_ += 4;
                  r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00);
                } else {
                  pos_ = save;
                  r = base::utf8::kRuneError;
                }
              } else {
                r = base::utf8::kRuneError;
              }
            } else if (r >= 0xDC00 && r <= 0xDFFF) {
              // A low surrogate with no high one before it also becomes U+FFFD.
              r = base::utf8::kRuneError;
            }
            out += base::utf8::Encode(r);
            break;
          }
          default:
            return base::Fail(errInvalid(e, "in string escape code"));
        }
        continue;
      }
      // ASCII bytes are copied one at a time without going through the UTF-8 decoder.
      if (b < 0x80) {
        out += static_cast<char>(b);
        ++pos_;
        continue;
      }
      // Each byte Decode rejects (kRuneError with length 1) becomes one U+FFFD, so an overlong
      // two-byte sequence yields two. A literal U+FFFD in the input decodes with length 3 and is
      // copied as is.
      auto [r, n] = base::utf8::Decode(d_.substr(pos_));
      if (r == base::utf8::kRuneError && n == 1) {
        out += "\xEF\xBF\xBD";
        ++pos_;
      } else {
        out.append(d_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  // Only called after readHex4 failed with at least four bytes left, so the returned index falls
  // inside those four.
  std::size_t firstNonHex() const {
    std::size_t i = pos_;
    while (i < d_.size() && hexValue(d_[i]) >= 0) ++i;
    return i;
  }

  std::string_view d_;
  std::size_t pos_ = 0;
};

// Escapes only per the fixed table. '/' and 0x7F stay raw, and other bytes from 0x80 upward are
// copied unchanged, except the U+2028 and U+2029 sequences.
void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      default: break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // U+2028 and U+2029 end lines in some readers of JSON, so they are
      // always escaped.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      // Skips the two bytes already consumed by the escape.
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// The members that count, last occurrence per name, in canonical order.
std::vector<const Member*> canonicalMembers(const Node& obj, std::string_view skip) {
  std::vector<const Member*> ms;
  ms.reserve(obj.members.size());
  for (const auto& m : obj.members) {
    // An empty skip removes nothing, so a member whose name is empty is always kept.
    if (!skip.empty() && m.name == skip) continue;
    ms.push_back(&m);
  }
  // std::string compares with char_traits<char>, which orders bytes as
  // unsigned char, and a prefix sorts first: exactly the required order.
  // Stable, so among repeats the last in document order ends a run.
  std::stable_sort(ms.begin(), ms.end(),
                   [](const Member* a, const Member* b) { return a->name < b->name; });
  std::vector<const Member*> out;
  out.reserve(ms.size());
  for (std::size_t i = 0; i < ms.size(); ++i) {
    // Keeps only the last of each run of equal names. For example, "a":1,"a":2 sorts stably to
    // [a:1, a:2] and keeps a:2.
    if (i + 1 < ms.size() && ms[i + 1]->name == ms[i]->name) continue;
    out.push_back(ms[i]);
  }
  return out;
}

}  // namespace

// false and true both map to "bool". The final return covers values outside the enum.
std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "null";
    case Kind::kFalse:
    case Kind::kTrue: return "bool";
    case Kind::kNumber: return "number";
    case Kind::kString: return "string";
    case Kind::kArray: return "array";
    case Kind::kObject: return "object";
  }
  return "value";
}

// consumed may be null; the dummy absorbs the offset then.
base::Result<Document> ReadValue(std::string_view data, std::size_t* consumed) {
  std::size_t dummy = 0;
  return Reader(data).Read(consumed ? consumed : &dummy);
}

// True for an empty string as well.
bool OnlyWhitespace(std::string_view s) {
  return std::all_of(s.begin(), s.end(), isSpace);
}

// Scans from the back, so the first match is the last occurrence. The result is signed so that -1
// can mean absent.
std::ptrdiff_t LastMember(const Node& object, std::string_view name) {
  for (std::size_t i = object.members.size(); i-- > 0;) {
    if (object.members[i].name == name) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

base::Result<std::string> WriteCanonical(const Document& doc, NodeIndex node,
                                         std::string_view skipTopLevel) {
  // One frame per open container. For objects, members holds the deduplicated, sorted list,
  // computed once when the frame opens.
  struct Frame {
    const Node* n;
    std::vector<const Member*> members;  // objects only
    std::size_t next = 0;
  };
  std::string out;
  std::vector<Frame> stack;

  // Writes a scalar at once or opens a frame for a container.
  auto begin = [&](const Node& n, std::string_view skip) -> base::Status {
    switch (n.kind) {
      case Kind::kNull: out += "null"; break;
      case Kind::kTrue: out += "true"; break;
      case Kind::kFalse: out += "false"; break;
      case Kind::kNumber: out += n.text; break;
      case Kind::kString:
        // Fails rather than write invalid UTF-8 bytes into the output.
        if (!base::utf8::Valid(n.text)) return base::Fail(base::Error::New("string is not valid UTF-8"));
        writeString(out, n.text);
        break;
      case Kind::kArray:
        out += '[';
        stack.push_back(Frame{&n, {}, 0});
        break;
      case Kind::kObject:
        out += '{';
        // skip reaches canonicalMembers only for the top node. Every child is begun with an empty
        // skip, so nested "signature" members stay.
        stack.push_back(Frame{&n, canonicalMembers(n, skip), 0});
        break;
    }
    return {};
  };

  // A scalar top node is written entirely here, and the loop below never runs.
  if (auto r = begin(doc.at(node), skipTopLevel); !r) return base::Fail(r.error());
  while (!stack.empty()) {
    Frame& f = stack.back();
    const Node& n = *f.n;
    bool isObject = n.kind == Kind::kObject;
    std::size_t count = isObject ? f.members.size() : n.items.size();
    // All children are written: close the container and resume the parent frame.
    if (f.next == count) {
      out += isObject ? '}' : ']';
      stack.pop_back();
      continue;
    }
    // A comma goes before every child except the first.
    if (f.next > 0) out += ',';
    NodeIndex child;
    if (isObject) {
      const Member* m = f.members[f.next];
      if (!base::utf8::Valid(m->name)) {
        return base::Fail(base::Error::New("member name is not valid UTF-8"));
      }
      writeString(out, m->name);
      out += ':';
      child = m->value;
    } else {
      child = n.items[f.next];
    }
    // Advanced before begin, which may push a frame, reallocate the stack and invalidate f.
    ++f.next;
    // f may dangle after begin pushes a frame; it is not used again here.
    if (auto r = begin(doc.at(child), {}); !r) return base::Fail(r.error());
  }
  return out;
}

}  // namespace tarvosel::signedjson
