// The arena record's payload kinds, call tags and overwrite check.
#include "velkor_protocol/arena.h"

namespace velkor::arena {

std::string to_string(PayloadType type) {
  // A reader may meet any byte here; it is never used as an index.
  switch (type) {
    case PayloadType::JsonResult: return "JsonResult";
    case PayloadType::ArrowIpc: return "ArrowIpc";
    case PayloadType::CsvBytes: return "CsvBytes";
    case PayloadType::MemfdHandle: return "MemfdHandle";
  }
  return "Unknown(" + std::to_string(static_cast<unsigned>(type)) + ")";
}

CallTag CallTag::of(std::string_view sender, std::uint32_t serial) noexcept {
  // FNV-1a over the name, then the serial through an odd multiplier: two calls of one
  // connection never share a tag, and two connections share one only by a 1 in 2^32 chance.
  std::uint32_t hash = 2166136261u;
  for (const char c : sender) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 16777619u;
  }
  return {hash ^ (serial * 0x9E3779B1u)};
}

CallTag ArenaHeader::tag() const noexcept {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | call_tag[i];
  return {value};
}

void ArenaHeader::set_tag(CallTag tag) noexcept {
  for (int i = 0; i < 4; ++i) call_tag[i] = static_cast<std::uint8_t>(tag.value >> (8 * i));
}

std::uint32_t ArenaHeader::generation_low_bits() const noexcept {
  return generation[0] | (std::uint32_t{generation[1]} << 8) | (std::uint32_t{generation[2]} << 16);
}

void ArenaHeader::set_generation(std::uint64_t value) noexcept {
  for (int i = 0; i < 3; ++i) generation[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

bool record_intact(const ArenaHeader& record, std::uint64_t frontier) noexcept {
  if (record.len == 0) return true;  // no bytes to lose
  if (frontier == kFrontierRetired) return false;
  // The record's full generation: the latest one at or before the frontier's with the same
  // low 24 bits (the publisher cannot have run 2^24 generations ahead of a waiting reader).
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 24) - 1;
  const std::uint64_t current = frontier / kArenaSize;
  const std::uint64_t behind = (current - record.generation_low_bits()) & kMask;
  if (behind > current) return false;  // a generation from before this arena's count began
  const std::uint64_t generation = current - behind;
  // Later bytes of the same generation lie behind the record; those of the next generation
  // start again at 0 and reach the record once they pass its offset.
  return frontier <= frontier_of(generation + 1, record.offset);
}

}  // namespace velkor::arena
