#include "tagged_slots.h"

#include <bit>
#include <random>

namespace quarn {
namespace {

std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return key;
}

}  // namespace

std::uint64_t TaggedSlots::mixed_hash_of(ByteSpan key) {
  return (ByteSpanHash{}(key) ^ process_hash_key()) * 0x9E3779B97F4A7C15ULL;
}

std::size_t TaggedSlots::slots_for(std::size_t keys) {
  std::size_t slots = 16;
  while (keys * 4 > slots * 3) slots *= 2;
  return slots;
}

void TaggedSlots::place(std::uint64_t slot) {
  std::size_t i = home_of(slot);
  while (slots_[i] != kFree) i = next(i);
  slots_[i] = slot;
}

void TaggedSlots::free_slot(std::size_t i) {
  // Backward-shift deletion: a later member of the run moves into the hole unless its home lies
  // cyclically in (hole, its slot], where a lookup for it never passes the hole.
  for (std::size_t j = next(i);; j = next(j)) {
    if (slots_[j] == kFree) break;
    const std::size_t home = home_of(slots_[j]);
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    slots_[i] = slots_[j];
    i = j;
  }
  slots_[i] = kFree;
}

void TaggedSlots::resize(std::size_t count) {
  std::vector<std::uint64_t> old(count, kFree);
  old.swap(slots_);
  shift_ = 64 - std::countr_zero(count);
  for (const std::uint64_t slot : old) {
    if (slot != kFree) place(slot);
  }
}

}  // namespace quarn
