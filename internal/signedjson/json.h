// A strict JSON reader and the canonical writer of signed documents.
//
// The reader keeps what a signature depends on: number literals exactly as
// written, member order and repeated members as they stand (the caller
// decides which occurrence wins), and string text decoded with invalid UTF-8
// and unpaired surrogate escapes turned into U+FFFD. The tree is flat (nodes
// refer to each other by index), and reading and writing use explicit stacks,
// so a hostile document nested 10,000 deep needs no deep recursion to parse,
// write or free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarvosel::signedjson {

// Deeper nesting than this is a syntax error.
inline constexpr std::size_t kMaxDepth = 10000;

enum class Kind : std::uint8_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };

// "null", "bool", "number", "string", "array", "object".
std::string_view KindName(Kind k);

using NodeIndex = std::uint32_t;

struct Member {
  std::string name;  // decoded
  NodeIndex value;
};

struct Node {
  Kind kind = Kind::kNull;
  std::string text;              // number literal or decoded string
  std::vector<NodeIndex> items;  // array elements in document order
  std::vector<Member> members;   // object members in document order, repeats kept
};

struct Document {
  std::vector<Node> nodes;  // nodes[0] is the value that was read
  const Node& root() const { return nodes[0]; }
  const Node& at(NodeIndex i) const { return nodes[i]; }
};

// Reads exactly one JSON value from the start of data; white space may stand
// before it. On success *consumed is the offset just past the value.
base::Result<Document> ReadValue(std::string_view data, std::size_t* consumed);

// True when s holds nothing but JSON white space (space, tab, CR, LF).
bool OnlyWhitespace(std::string_view s);

// Index of the member that counts for name (the last occurrence), or -1.
std::ptrdiff_t LastMember(const Node& object, std::string_view name);

// Writes node in canonical form: no white space, members of every object
// deduplicated (last occurrence wins) and sorted by their UTF-8 bytes,
// numbers as written, strings with the fixed escape table. skipTopLevel, when
// not empty, names a member of node itself (not of nested objects) to leave
// out. Fails only for text that is not valid UTF-8, which the reader never
// produces.
base::Result<std::string> WriteCanonical(const Document& doc, NodeIndex node,
                                         std::string_view skipTopLevel = {});

}  // namespace tarvosel::signedjson
