// The message tree of one transport frame: the top-level message and every
// message nested in its bin elements (to depth 7), each as a PacketNode, plus
// the read-only accessors and Cursor with which the handlers take a message
// apart.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mabimsg/packet.h"

namespace tarvosel::mabimsg {

enum class Direction : std::uint8_t {
  ClientToPeer = 0,  // bytes the game client sends to the server
  PeerToClient = 1,  // bytes the server sends to the game client
};
using enum Direction;

// "peer_to_client" for PeerToClient, "client_to_peer" for every other value.
std::string String(Direction d);

// Messages are decoded at nesting depths 0 to 7 only.
inline constexpr std::uint8_t maxRecursionDepth = 8;

// One decoded message. Plain value; a batch's nodes are shared read-only by
// every handler.
struct PacketNode {
  // Number within its direction of its connection: pre-order, from 0.
  std::uint64_t NodeID = 0;
  Direction StreamDirection = ClientToPeer;
  // The transport frame that carried it, header included, as stream offsets.
  ByteRange SourceFrameRange;
  // The message's own bytes, header included, as stream offsets.
  ByteRange PacketRangeInStream;
  // Relative to the area it was read from: always 0 to its length.
  ByteRange PacketRangeInParent;
  // 0 for a top-level message.
  std::uint64_t ParentNodeID = 0;
  bool HasParent = false;
  // The header form it was read with.
  mabimsg::HeaderFormat HeaderFormat = HeaderKr72;
  std::uint32_t Opcode = 0;
  std::uint64_t MessageID = 0;
  std::int64_t BodyLen = 0;
  std::int64_t ElementCount = 0;
  std::uint8_t NestingDepth = 0;
  std::vector<Element> Elements;
  // Ids of the messages held directly in this one's bin elements, in element
  // order.
  std::vector<std::uint64_t> ChildNodeIDs;
  bool operator==(const PacketNode&) const = default;
};

// Decodes the message at the start of payload and all messages nested in it,
// in ascending NodeID order; empty when payload does not begin with a
// message. nextNodeID is the caller's per-direction counter and advances by
// the number of nodes returned. packetStreamStart is the stream offset of
// payload's first byte.
std::vector<PacketNode> DiscoverPacketNodes(std::span<const std::uint8_t> payload,
                                            Direction direction, ByteRange sourceFrameRange,
                                            std::uint64_t packetStreamStart,
                                            std::uint64_t& nextNodeID);

// True when the 8 exponent bits of a single-precision float are all ones
// (an infinity or a NaN).
bool isInfOrNaNBits(std::uint32_t bits);

// Element accessors: the value when the element is of the accessor's type,
// nullopt otherwise.
std::optional<std::int8_t> AsByte(const Element& e);
std::optional<std::int16_t> AsShort(const Element& e);
std::optional<std::int32_t> AsInt(const Element& e);
std::optional<std::int64_t> AsLong(const Element& e);
// Also nullopt for an infinity or a NaN.
std::optional<float> AsFloat(const Element& e);
// A view into the element; valid as long as the element is.
std::optional<std::string_view> AsString(const Element& e);
// A bin whose NestedNodeIDs holds exactly one id.
std::optional<std::uint64_t> AsBinChildID(const Element& e);

// A read position over an element list. It never changes the elements; the
// list must outlive the cursor.
class Cursor {
 public:
  explicit Cursor(std::span<const Element> elements) : elements_(elements) {}

  bool IsEnd() const { return pos_ < 0 || static_cast<std::size_t>(pos_) >= elements_.size(); }
  // The type at the position, ElemNone at the end.
  ElementType PeekKind() const;
  // The type at pos + offset, nullopt when that index is outside the list.
  std::optional<ElementType> KindAt(std::int64_t offset) const;
  // True when the elements from the position have these types (true for an
  // empty list).
  bool MatchesSequence(std::span<const ElementType> kinds) const;
  bool MatchesSequence(std::initializer_list<ElementType> kinds) const {
    return MatchesSequence(std::span<const ElementType>(kinds.begin(), kinds.size()));
  }

  // Each Next takes the element at the position when it has the wanted type
  // and moves on; otherwise it returns nullopt and stays.
  std::optional<std::uint8_t> NextByteU8();
  std::optional<std::uint16_t> NextShortU16();
  std::optional<std::int32_t> NextInt();
  std::optional<std::uint64_t> NextLongU64();
  std::optional<float> NextFloat();
  std::optional<std::string_view> NextString();
  std::optional<std::uint64_t> NextBinChildID();

  std::int64_t Pos() const { return pos_; }

 private:
  const Element* current() const { return IsEnd() ? nullptr : &elements_[static_cast<std::size_t>(pos_)]; }
  std::span<const Element> elements_;
  std::int64_t pos_ = 0;
};

inline Cursor NewCursor(std::span<const Element> elements) { return Cursor(elements); }

// ---- Internal to the tree builder; declared for its tests.

struct candidateContext {
  Direction direction = ClientToPeer;
  ByteRange sourceFrameRange;
  std::uint64_t packetStreamStart = 0;
  ByteRange packetRangeInParent;
  std::uint64_t parentNodeID = 0;
  bool hasParent = false;
  std::uint8_t nestingDepth = 0;
};

// The id given to the message at the start of bytes, or nullopt when none was
// read; appends that node and its descendants to nodes.
std::optional<std::uint64_t> discoverPacketCandidate(std::span<const std::uint8_t> bytes,
                                                     const candidateContext& ctx,
                                                     std::uint64_t& nextNodeID,
                                                     std::vector<PacketNode>& nodes);
// Ascending NodeID, stable.
void sortNodesByID(std::vector<PacketNode>& nodes);

}  // namespace tarvosel::mabimsg
