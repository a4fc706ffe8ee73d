// The flat key table: entries in one buffer, found through a set of tagged item numbers.
#include "index/key_table.h"

#include <cstring>

#include "error.h"

namespace quarn {
KeyTable::Entry KeyTable::entry_at(const std::uint8_t* at) const {
  const std::uint8_t* p = at;
  const auto key_size = static_cast<std::size_t>(read_leb128(p));
  const ByteSpan key(p, key_size);
  p += key_size;
  const auto value_size = static_cast<std::size_t>(read_leb128(p));
  return Entry{key, ByteSpan(p, value_size), static_cast<std::size_t>(p + value_size - at)};
}

std::pair<std::size_t, bool> KeyTable::probe(ByteSpan key, std::uint64_t mixed) const {
  return slots_.probe(
      mixed, [&](std::uint64_t slot) { return ByteSpanEq{}(entry(item_of(slot)).key, key); });
}

std::size_t KeyTable::find(ByteSpan key) const {
  if (slots_.empty()) return kNone;
  const auto [slot, found] = probe(key, TaggedSlots::mixed_hash_of(key));
  return found ? item_of(slots_[slot]) : kNone;
}

std::pair<std::size_t, bool> KeyTable::insert(ByteSpan key, ByteSpan value) {
  // Grown first, so that the slot the probe ends on is where the new item goes.
  slots_.make_room_for_one(size());
  const std::uint64_t mixed = TaggedSlots::mixed_hash_of(key);
  const auto [slot, found] = probe(key, mixed);
  if (found) return {item_of(slots_[slot]), false};
  const std::size_t item = size();
  QUARN_CHECK(item < TaggedSlots::kNumberMask, "index too large");
  const Leb128 key_size = encode_leb128(key.size());
  const Leb128 value_size = encode_leb128(value.size());
  std::uint8_t* at = arena_.extend(key_size.size + key.size() + value_size.size + value.size());
  offsets_.push_back(static_cast<std::uint64_t>(at - arena_.data()));
  const auto put = [&at](ByteSpan bytes) {
    // memcpy must not see the null pointer of an empty span.
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    at += bytes.size();
  };
  put(ByteSpan(key_size.begin(), key_size.end()));
  put(key);
  put(ByteSpan(value_size.begin(), value_size.end()));
  put(value);
  slots_[slot] = TaggedSlots::word(mixed, item);
  return {item, true};
}

void KeyTable::reserve(std::size_t keys, std::size_t bytes) {
  if (TaggedSlots::slots_for(keys) > slots_.size()) slots_.resize(TaggedSlots::slots_for(keys));
  offsets_.reserve(keys);
  arena_.reserve(arena_.size() + bytes);
}

std::size_t KeyTable::slot_of_item(std::size_t i) const {
  const std::uint64_t tagged = TaggedSlots::mixed_hash_of(key(i));
  const std::uint64_t wanted = TaggedSlots::word(tagged, i);
  std::size_t s = slots_.home_of(tagged);
  while (slots_[s] != wanted) s = slots_.next(s);
  return s;
}

void KeyTable::erase_at(std::size_t i) {
  const std::size_t last = size() - 1;
  slots_.free_slot(slot_of_item(i));
  dead_bytes_ += entry(i).size;
  if (i != last) {
    // The last item takes the number i: its slot is rewritten, its bytes stay where they are.
    const std::size_t s = slot_of_item(last);
    slots_[s] = TaggedSlots::word(slots_[s], i);
    offsets_[i] = offsets_[last];
  }
  offsets_.pop_back();
  compact_if_sparse();
}

void KeyTable::compact_if_sparse() {
  if (empty()) {
    // Nothing left to keep: the table returns to what a new one costs.
    *this = KeyTable();
    return;
  }
  if (!worth_packing(dead_bytes_, arena_.size())) return;
  EntryBuffer kept;
  kept.reserve(arena_.size() - dead_bytes_);
  for (std::uint64_t& offset : offsets_) {
    const std::uint8_t* at = arena_.data() + offset;
    offset = kept.size();
    kept.append(at, entry_at(at).size);
  }
  arena_ = std::move(kept);
  dead_bytes_ = 0;
  // Slots name items, not offsets: they stay, unless the set is now far larger than it needs.
  if (TaggedSlots::slots_for(size()) * 4 <= slots_.size())
    slots_.resize(TaggedSlots::slots_for(size()));
}

void KeyTable::swap(KeyTable& other) noexcept {
  std::swap(arena_, other.arena_);
  std::swap(dead_bytes_, other.dead_bytes_);
  offsets_.swap(other.offsets_);
  slots_.swap(other.slots_);
}

}  // namespace quarn
