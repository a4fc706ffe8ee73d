// One collection's stored rows in one buffer.
#include "db/state/row_table.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "error.h"

namespace quarn {

RowTable::Layout RowTable::long_layout_at(const std::uint8_t* at) {
  const std::uint8_t* next = at + 1;
  std::uint64_t pk_size = at[0] >> 2;
  if (pk_size == kLongKey) pk_size = read_leb128(next);
  std::uint64_t image_size = *next++;
  if (image_size == kLongImage) image_size = read_leb128(next);
  return Layout{next, static_cast<std::size_t>(pk_size), static_cast<std::size_t>(image_size)};
}

std::size_t RowTable::header_size(std::size_t pk_size, std::size_t image_size) {
  return 2 + (pk_size >= kLongKey ? encode_leb128(pk_size).size : 0) +
         (image_size >= kLongImage ? encode_leb128(image_size).size : 0);
}

std::uint8_t* RowTable::write_header(std::uint8_t* at, std::uint8_t state, std::size_t pk_size,
                                     std::size_t image_size) {
  const auto put = [&at](std::uint8_t byte) { *at++ = byte; };
  const std::size_t pk_code = std::min(pk_size, kLongKey);
  put(static_cast<std::uint8_t>(pk_code << 2 | state));
  if (pk_code == kLongKey) encode_leb128(pk_size, put);
  const std::size_t image_code = std::min(image_size, kLongImage);
  put(static_cast<std::uint8_t>(image_code));
  if (image_code == kLongImage) encode_leb128(image_size, put);
  return at;
}

RowTable::Probe RowTable::probe(ByteSpan pk, std::uint64_t mixed) const {
  Probe found{0, false, nullptr, {}};
  const auto [slot, held] = slots_.probe(mixed, [&](std::uint64_t word) {
    const std::uint8_t* at = arena_.data() + offset_of(word);
    const Layout layout = layout_at(at);
    if (!ByteSpanEq{}(ByteSpan(layout.pk, layout.pk_size), pk)) return false;
    found.at = at;
    found.layout = layout;
    return true;
  });
  found.slot = slot;
  found.found = held;
  return found;
}

std::size_t RowTable::find_slot(ByteSpan pk, std::uint64_t mixed) const {
  if (slots_.empty()) return kNoSlot;
  const Probe found = probe(pk, mixed);
  return found.found ? found.slot : kNoSlot;
}

void RowTable::reserve(std::size_t bytes, std::size_t keys) {
  arena_.reserve(arena_.size() + bytes);
  const std::size_t slots = TaggedSlots::slots_for(count_ + keys);
  if (slots > slots_.size()) slots_.resize(slots);
}

std::optional<RowTable::Entry> RowTable::find(ByteSpan pk) const {
  if (slots_.empty()) return std::nullopt;
  const Probe found = probe(pk, mixed_hash_of(pk));
  if (!found.found) return std::nullopt;
  return entry_of(found.at, found.layout);
}

std::uint64_t RowTable::append(ByteSpan pk, const ByteSpan* image) {
  QUARN_CHECK(pk.size() <= UINT32_MAX, "primary key too long to store");
  const std::uint64_t offset = arena_.size();
  QUARN_CHECK(offset < kOffsetLimit, "row table too large");
  const std::size_t image_size = image == nullptr ? 0 : image->size();
  // Written in place behind one check for room: resizing first would fill the room with zeros
  // only to overwrite it.
  std::uint8_t* at = arena_.extend(header_size(pk.size(), image_size) + pk.size() + image_size);
  at = write_header(at, image == nullptr ? kErased : kLive, pk.size(), image_size);
  if (!pk.empty()) std::memcpy(at, pk.data(), pk.size());
  if (image_size != 0) std::memcpy(at + pk.size(), image->data(), image_size);
  return offset;
}

void RowTable::kill(std::uint64_t offset) {
  std::uint8_t* at = arena_.data() + offset;
  const auto size = static_cast<std::uint64_t>(layout_at(at).end() - at);
  dead_bytes_ += static_cast<std::size_t>(size);
  at[0] = static_cast<std::uint8_t>((at[0] & ~kStateBits) | kDead);
  note_dead(offset, offset + size);
}

void RowTable::note_dead(std::uint64_t from, std::uint64_t to) {
  if (!dead_runs_known_) return;
  if (!dead_runs_.empty() && dead_runs_.back().to == from) {
    dead_runs_.back().to = to;
    return;
  }
  // At most a byte a key (a run is 16 bytes), so that scattered deaths cost next to nothing:
  // past that the runs are forgotten and packing finds them by walking the buffer.
  if (dead_runs_.size() < std::max<std::size_t>(64, count_ / 16)) {
    dead_runs_.push_back(DeadRun{from, to});
    return;
  }
  dead_runs_known_ = false;
  std::vector<DeadRun>().swap(dead_runs_);
}

RowTable::Replaced RowTable::put(ByteSpan pk, const ByteSpan* image) {
#ifndef NDEBUG
  // Views read a stored image unchecked; a writer that broke the image's grammar is caught here,
  // where it is stored, rather than where a later read goes astray.
  QUARN_CHECK(image == nullptr || is_valid_row_image(*image), "storing a malformed row image");
#endif
  const std::uint64_t mixed = mixed_hash_of(pk);
  QUARN_CHECK(later_.count == 0, "a row table stored into before it settled");
  // Grown first, so that the slot the probe ends on stays the key's until the new entry takes it.
  slots_.make_room_for_one(count_);
  const Probe found = probe(pk, mixed);
  Replaced replaced = Replaced::Nothing;
  std::uint64_t old = 0;
  if (found.found) {
    old = offset_of(slots_[found.slot]);
    replaced = state_at(arena_.data() + old) == kErased ? Replaced::Marker : Replaced::Stored;
  }
  const std::uint64_t offset = append_copied(pk, image);
  // A replaced key keeps its slot, now naming the new entry.
  slots_[found.slot] = TaggedSlots::word(mixed, offset);
  if (found.found) {
    kill(old);
  } else {
    ++count_;
  }
  compact_if_sparse();
  return replaced;
}

std::uint64_t RowTable::append_copied(ByteSpan pk, const ByteSpan* image) {
  const std::less<const std::uint8_t*> before;
  auto inside = [&](ByteSpan bytes) {
    return !bytes.empty() && !before(bytes.data(), arena_.data()) &&
           before(bytes.data(), arena_.data() + arena_.size());
  };
  Bytes copied_pk;
  if (inside(pk)) {
    copied_pk.assign(pk.begin(), pk.end());
    pk = copied_pk;
  }
  Bytes copied_image;
  ByteSpan own_image;
  if (image != nullptr && inside(*image)) {
    copied_image.assign(image->begin(), image->end());
    own_image = copied_image;
    image = &own_image;
  }
  return append(pk, image);
}

void RowTable::put_later(ByteSpan pk, const ByteSpan* image) {
#ifndef NDEBUG
  QUARN_CHECK(image == nullptr || is_valid_row_image(*image), "storing a malformed row image");
#endif
  // A set that stays in the cache is probed at once: sorting the keys first would cost more.
  if (!slots_.leaves_cache()) {
    settle();
    if (image != nullptr) {
      put(pk, image);
    } else {
      erase(pk);
    }
    return;
  }
  if (later_.pages.empty()) later_.pages = MappedPages(2 * kSettleEvery * sizeof(Later));
  const std::uint64_t mixed = mixed_hash_of(pk);
  // An erase stores a marker, so that settle() reads the key where it reads any other.
  const std::uint64_t offset = append_copied(pk, image);
  new (later_.stored() + later_.count++) Later{mixed, offset << 1 | (image == nullptr ? 1u : 0u)};
  // Few next to the slots, so that no region gets many more keys than the set's load leaves it
  // room for: those would pile up past it before the set grows.
  if (later_.count >= std::min(kSettleEvery, slots_.size() / 16)) settle_stored();
}

void RowTable::settle() {
  settle_stored();
  later_.pages = MappedPages();
}

void RowTable::settle_stored() {
  if (later_.count == 0) return;
  const std::span<const Later> stored(later_.stored(), later_.count);
  Later* const sorted = later_.sorted();
  // The entries in the order of their keys' homes, each region of the set taken in turn; those of
  // one home (and so of one key) stay in the order they were stored, which is what decides.
  const int region_bits = slots_.region_bits();
  std::vector<std::size_t> starts((std::size_t{1} << region_bits) + 1, 0);
  const auto region_of = [region_bits](std::uint64_t mixed) {
    return region_bits == 0 ? std::size_t{0}
                            : static_cast<std::size_t>(mixed >> (64 - region_bits));
  };
  for (const Later& one : stored) ++starts[region_of(one.mixed) + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  for (const Later& one : stored) new (sorted + starts[region_of(one.mixed)]++) Later(one);
  const std::size_t count = std::exchange(later_.count, 0);
  // Homes a few keys ahead are asked for while a key settles: they lie on the pages the walk is
  // on, so the asking does not wait for the address, and the memory comes meanwhile.
  constexpr std::size_t kAhead = 16;
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kAhead < count) slots_.prefetch_home(sorted[i + kAhead].mixed);
    const Later& one = sorted[i];
    settle_one(one.mixed, one.offset_and_erased >> 1, (one.offset_and_erased & 1) != 0);
  }
  compact_if_sparse();
}

void RowTable::settle_one(std::uint64_t mixed, std::uint64_t offset, bool erased) {
  // The entries' keys are read only where a tag matches: a new key's entry is not read at all.
  const auto same_key = [this, offset](std::uint64_t word) {
    const Layout held = layout_at(arena_.data() + offset_of(word));
    const Layout stored = layout_at(arena_.data() + offset);
    return ByteSpanEq{}(ByteSpan(held.pk, held.pk_size), ByteSpan(stored.pk, stored.pk_size));
  };
  if (erased) {
    if (!slots_.empty()) {
      const auto [slot, found] = slots_.probe(mixed, same_key);
      if (found) {
        const std::uint64_t old = offset_of(slots_[slot]);
        slots_.free_slot(slot);
        --count_;
        kill(old);
      }
    }
    kill(offset);
    return;
  }
  slots_.make_room_for_one(count_);
  const auto [slot, found] = slots_.probe(mixed, same_key);
  const std::uint64_t old = found ? offset_of(slots_[slot]) : 0;
  slots_[slot] = TaggedSlots::word(mixed, offset);
  if (found) {
    kill(old);
  } else {
    ++count_;
  }
}

bool RowTable::erase(ByteSpan pk) {
  QUARN_CHECK(later_.count == 0, "a row table erased from before it settled");
  const std::size_t i = find_slot(pk, mixed_hash_of(pk));
  if (i == kNoSlot) return false;
  const std::uint64_t old = offset_of(slots_[i]);
  slots_.free_slot(i);
  --count_;
  kill(old);
  compact_if_sparse();
  return true;
}

void RowTable::drop_dead() {
  if (dead_bytes_ == 0) return;
  std::uint8_t* const data = arena_.data();
  const std::uint64_t end = arena_.size();
  // Per run of dead entries: the offset just past it, and the dead bytes before that offset,
  // which is how far back every entry from there to the next run moves.
  struct Shift {
    std::uint64_t from;
    std::uint64_t by;
  };
  std::vector<Shift> shifts;
  std::uint64_t dropped = 0;
  // The live entries from live_from on move back by dropped as one block, once the run ends.
  std::uint64_t live_from = 0;
  const auto drop_run = [&](std::uint64_t from, std::uint64_t to) {
    if (dropped != 0 && from != live_from) {
      std::memmove(data + (live_from - dropped), data + live_from,
                   static_cast<std::size_t>(from - live_from));
    }
    dropped += to - from;
    if (!shifts.empty() && shifts.back().from == from) {
      shifts.back() = Shift{to, dropped};
    } else {
      shifts.push_back(Shift{to, dropped});
    }
    live_from = to;
  };
  if (dead_runs_known_) {
    // Runs noted apart may touch, and entries replaced out of storing order die out of order.
    const auto by_offset = [](const DeadRun& a, const DeadRun& b) { return a.from < b.from; };
    if (!std::is_sorted(dead_runs_.begin(), dead_runs_.end(), by_offset)) {
      std::sort(dead_runs_.begin(), dead_runs_.end(), by_offset);
    }
    for (const DeadRun& run : dead_runs_) drop_run(run.from, run.to);
  } else {
    for (std::uint64_t offset = 0; offset != end;) {
      // Entries from live_from on have not moved yet: their headers read as stored.
      const auto next = static_cast<std::uint64_t>(next_after(data + offset) - data);
      if (state_at(data + offset) == kDead) drop_run(offset, next);
      offset = next;
    }
  }
  if (dropped != 0 && live_from != end) {
    std::memmove(data + (live_from - dropped), data + live_from,
                 static_cast<std::size_t>(end - live_from));
  }
  QUARN_CHECK(dropped == dead_bytes_, "dead bytes miscounted");
  dead_runs_.clear();
  dead_runs_known_ = true;
  arena_.truncate(arena_.size() - static_cast<std::size_t>(dropped));
  dead_bytes_ = 0;
  // No slot holds a dead entry, so each offset lies behind some run or before them all.
  // The offset sits in a slot's low bits above the tag, and it stays at least one: taking the
  // shift off the whole word leaves the tag as it is. A slot's place follows from its tag alone,
  // so no slot moves and no key is hashed again.
  if (shifts.size() == 1) {
    // One run (the entries replaced in storing order, say): one comparison a slot.
    const Shift only = shifts.front();
    for (std::uint64_t& slot : slots_) {
      if (slot != kFree && offset_of(slot) >= only.from) slot -= only.by;
    }
    return;
  }
  for (std::uint64_t& slot : slots_) {
    if (slot == kFree) continue;
    const auto after = std::upper_bound(
        shifts.begin(), shifts.end(), offset_of(slot),
        [](std::uint64_t offset, const Shift& shift) { return offset < shift.from; });
    if (after != shifts.begin()) slot -= std::prev(after)->by;
  }
}

void RowTable::release_spare_pages() { arena_.release_room(arena_.size()); }

void RowTable::compact_if_sparse() {
  if (!worth_packing(dead_bytes_, arena_.size())) return;
  // Packed where it lies: a table whose rows are replaced over and over refills the pages it
  // filled before, instead of copying itself into new ones each time. The pages kept are those
  // the buffer fills again before its next packing, twice what it holds; a table that shrank
  // hands back the rest, as a copy of it would.
  drop_dead();
  arena_.release_room(arena_.size() * 2);  // sizes stay below kOffsetLimit
  // Erasures may have left the set larger than its keys now need.
  const std::size_t slots = TaggedSlots::slots_for(count_);
  if (slots < slots_.size()) slots_.resize(slots);
}

}  // namespace quarn
