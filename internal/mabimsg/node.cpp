/*
 * Decodes a payload into a tree of messages by recursion. discoverPacketCandidate parses the
 * message at the start of its bytes and numbers it from the caller's counter. It then descends
 * into each non-empty bin and appends its own node only after all of its descendants.
 * DiscoverPacketNodes then sorts that list back into id order. The typed accessors return nullopt
 * on a type mismatch, and Cursor uses them to read elements in sequence, moving forward only when
 * a read succeeds.
 */
#include "internal/mabimsg/node.h"

#include <algorithm>

namespace tarvosel::mabimsg {

std::string String(Direction d) { return d == PeerToClient ? "peer_to_client" : "client_to_peer"; }

bool isInfOrNaNBits(std::uint32_t bits) { return (bits & 0x7F800000u) == 0x7F800000u; }

std::optional<std::uint64_t> discoverPacketCandidate(std::span<const std::uint8_t> bytes,
                                                     const candidateContext& ctx,
                                                     std::uint64_t& nextNodeID,
                                                     std::vector<PacketNode>& nodes) {
  // A bin at depth 8 is never parsed, so decoding stops at depth 7.
  if (ctx.nestingDepth >= maxRecursionDepth) return std::nullopt;
  auto parsed = parseMabinogiPacket(bytes);
  if (!parsed) return std::nullopt;  // not a message: contributes nothing
  // Taken before any nested message is read, so ids run in pre-order.
  const std::uint64_t id = nextNodeID++;

  PacketNode node;
  // The parse result is ours alone; its records become the node's elements.
  node.Elements = std::move(parsed->elements);

  for (const binPayload& bin : parsed->bins) {
    if (bin.binDataStart == bin.binDataEnd) continue;  // an empty bin holds nothing
    const auto start = static_cast<std::size_t>(bin.binDataStart);
    const auto len = static_cast<std::size_t>(bin.binDataEnd - bin.binDataStart);
    candidateContext child;
    child.direction = ctx.direction;
    child.sourceFrameRange = ctx.sourceFrameRange;
    // binDataStart is relative to bytes: a parent at stream offset 100 with bin data at 12 puts
    // the child at 112.
    child.packetStreamStart = ctx.packetStreamStart + start;
    child.packetRangeInParent = {0, len};
    child.parentNodeID = id;
    child.hasParent = true;
    child.nestingDepth = static_cast<std::uint8_t>(ctx.nestingDepth + 1);
    if (auto childID = discoverPacketCandidate(bytes.subspan(start, len), child, nextNodeID, nodes)) {
      node.ChildNodeIDs.push_back(*childID);
      // The id is stored on both the node and the element; AsBinChildID reads the element's copy.
      node.Elements[bin.index].NestedNodeIDs.push_back(*childID);
    }
  }

  const auto packetLen = static_cast<std::uint64_t>(parsed->packetLen);
  node.NodeID = id;
  node.StreamDirection = ctx.direction;
  node.SourceFrameRange = ctx.sourceFrameRange;
  // For a message at 112 of length 20 this gives {112, 132}.
  node.PacketRangeInStream = {ctx.packetStreamStart, ctx.packetStreamStart + packetLen};
  node.PacketRangeInParent = {ctx.packetRangeInParent.Start,
                              ctx.packetRangeInParent.Start + packetLen};
  node.ParentNodeID = ctx.parentNodeID;
  node.HasParent = ctx.hasParent;
  node.HeaderFormat = parsed->headerFormat;
  node.Opcode = parsed->opcode;
  node.MessageID = parsed->messageID;
  node.BodyLen = parsed->bodyLen;
  node.ElementCount = parsed->elementCount;
  node.NestingDepth = ctx.nestingDepth;
  // Pushed after its descendants, so a holder follows its children in the list.
  nodes.push_back(std::move(node));
  return id;
}

void sortNodesByID(std::vector<PacketNode>& nodes) {
  // Children are appended before their holder, so the list is nearly sorted;
  // an insertion sort keeps equal ids in order and moves little.
  for (std::size_t i = 1; i < nodes.size(); ++i) {
    // For example, appended ids [1, 2, 0] become [0, 1, 2]: the 0 is swapped back twice.
    for (std::size_t j = i; j > 0 && nodes[j - 1].NodeID > nodes[j].NodeID; --j) {
      std::swap(nodes[j - 1], nodes[j]);
    }
  }
}

std::vector<PacketNode> DiscoverPacketNodes(std::span<const std::uint8_t> payload,
                                            Direction direction, ByteRange sourceFrameRange,
                                            std::uint64_t packetStreamStart,
                                            std::uint64_t& nextNodeID) {
  candidateContext top;
  top.direction = direction;
  top.sourceFrameRange = sourceFrameRange;
  top.packetStreamStart = packetStreamStart;
  top.packetRangeInParent = {0, payload.size()};
  std::vector<PacketNode> nodes;
  // The id result is not needed: on a failed parse, nodes stays empty and the counter does not
  // move.
  discoverPacketCandidate(payload, top, nextNodeID, nodes);
  sortNodesByID(nodes);
  return nodes;
}

std::optional<std::int8_t> AsByte(const Element& e) {
  if (e.Value.Type != ElemByte) return std::nullopt;
  return e.Value.Byte;
}
std::optional<std::int16_t> AsShort(const Element& e) {
  if (e.Value.Type != ElemShort) return std::nullopt;
  return e.Value.Short;
}
std::optional<std::int32_t> AsInt(const Element& e) {
  if (e.Value.Type != ElemInt) return std::nullopt;
  return e.Value.Int;
}
std::optional<std::int64_t> AsLong(const Element& e) {
  if (e.Value.Type != ElemLong) return std::nullopt;
  return e.Value.Long;
}
std::optional<float> AsFloat(const Element& e) {
  // Tests the raw bits rather than the float value.
  if (e.Value.Type != ElemFloat || isInfOrNaNBits(e.Value.FloatBits)) return std::nullopt;
  return e.Value.Float;
}
std::optional<std::string_view> AsString(const Element& e) {
  if (e.Value.Type != ElemString) return std::nullopt;
  return std::string_view(e.Value.String);
}
std::optional<std::uint64_t> AsBinChildID(const Element& e) {
  // A bin with no nested message, or with several, gives nullopt.
  if (e.Value.Type != ElemBin || e.NestedNodeIDs.size() != 1) return std::nullopt;
  return e.NestedNodeIDs.front();
}

ElementType Cursor::PeekKind() const {
  const Element* e = current();
  return e ? e->Value.Type : ElemNone;
}

std::optional<ElementType> Cursor::KindAt(std::int64_t offset) const {
  const std::int64_t n = static_cast<std::int64_t>(elements_.size());
  // Offsets come from readers, so guard the sum against overflow as well.
  if (offset < -pos_ || offset >= n - pos_) return std::nullopt;
  return elements_[static_cast<std::size_t>(pos_ + offset)].Value.Type;
}

bool Cursor::MatchesSequence(std::span<const ElementType> kinds) const {
  const std::size_t p = static_cast<std::size_t>(pos_);
  // Comparing against size minus count avoids unsigned underflow; when fewer elements remain than
  // kinds, only an empty kinds list matches.
  if (kinds.size() > elements_.size() || p > elements_.size() - kinds.size()) {
    return kinds.empty();
  }
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    if (elements_[p + i].Value.Type != kinds[i]) return false;
  }
  return true;
}

namespace {
template <typename T, typename F>
std::optional<T> take(const Element* e, std::int64_t& pos, F accessor) {
  if (!e) return std::nullopt;
  auto v = accessor(*e);
  if (!v) return std::nullopt;
  ++pos;
  return static_cast<T>(*v);
}
}  // namespace

std::optional<std::uint8_t> Cursor::NextByteU8() { return take<std::uint8_t>(current(), pos_, AsByte); }
std::optional<std::uint16_t> Cursor::NextShortU16() { return take<std::uint16_t>(current(), pos_, AsShort); }
std::optional<std::int32_t> Cursor::NextInt() { return take<std::int32_t>(current(), pos_, AsInt); }
std::optional<std::uint64_t> Cursor::NextLongU64() { return take<std::uint64_t>(current(), pos_, AsLong); }
std::optional<float> Cursor::NextFloat() { return take<float>(current(), pos_, AsFloat); }
std::optional<std::string_view> Cursor::NextString() {
  return take<std::string_view>(current(), pos_, AsString);
}
std::optional<std::uint64_t> Cursor::NextBinChildID() {
  return take<std::uint64_t>(current(), pos_, AsBinChildID);
}

}  // namespace tarvosel::mabimsg
