// The arena record's payload kinds, call tags, overwrite check and record table.
#include "velkor_protocol/arena.h"

#include <atomic>
#include <cstring>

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

namespace {

//! The seq of a slot that holds no record (a publisher never reaches it).
constexpr std::uint64_t kNoRecord = ~std::uint64_t{0};

std::atomic_ref<std::uint64_t> shared(std::uint64_t& word) noexcept {
  return std::atomic_ref<std::uint64_t>(word);
}

//! Mixes the slot's final version with its words: words that come from two different writes
//! (two publishers of one arena, or a reader's copy torn in a way the version did not show)
//! almost never match the check word of either.
std::uint64_t slot_check(std::uint64_t version, const std::uint64_t (&words)[4]) noexcept {
  std::uint64_t hash = version * 0x9E3779B97F4A7C15ull;
  for (const std::uint64_t word : words) {
    hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
    hash ^= hash >> 33;
  }
  return hash;
}

}  // namespace

void RecordTable::write(RecordSlot& slot, const std::uint64_t (&words)[4]) noexcept {
  const std::uint64_t before = shared(slot.version).load(std::memory_order_relaxed);
  // Odd while writing; a slot that a killed publisher left odd moves on to another odd value.
  const std::uint64_t writing = (before + 1) | 1;
  const std::uint64_t done = writing + 1;
  shared(slot.version).store(writing, std::memory_order_relaxed);
  // The odd version becomes visible before any of the words below.
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < 4; ++i) shared(slot.words[i]).store(words[i], std::memory_order_relaxed);
  shared(slot.check).store(slot_check(done, words), std::memory_order_relaxed);
  shared(slot.version).store(done, std::memory_order_release);
}

void RecordTable::clear() noexcept {
  const std::uint64_t empty[4] = {kNoRecord, 0, 0, 0};
  for (std::size_t i = 0; i < kRecordSlots; ++i) write(slots_[i], empty);
}

void RecordTable::put(const ArenaHeader& record) noexcept {
  std::uint64_t words[4];
  std::memcpy(words, &record, sizeof words);
  write(slots_[record.seq % kRecordSlots], words);
}

std::optional<ArenaHeader> RecordTable::find(CallTag call) const noexcept {
  std::optional<ArenaHeader> newest;
  for (std::size_t i = 0; i < kRecordSlots; ++i) {
    RecordSlot& slot = slots_[i];
    const std::uint64_t before = shared(slot.version).load(std::memory_order_acquire);
    if (before == 0 || (before & 1) != 0) continue;  // never written, or being written
    std::uint64_t words[4];
    for (int w = 0; w < 4; ++w) words[w] = shared(slot.words[w]).load(std::memory_order_relaxed);
    const std::uint64_t check = shared(slot.check).load(std::memory_order_relaxed);
    // Orders the copy before the second look at the version.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (shared(slot.version).load(std::memory_order_relaxed) != before) continue;  // torn
    if (check != slot_check(before, words)) continue;
    ArenaHeader record;
    std::memcpy(&record, words, sizeof record);
    if (record.seq == kNoRecord || record.tag() != call) continue;
    if (!newest || record.seq > newest->seq) newest = record;
  }
  return newest;
}

}  // namespace velkor::arena
