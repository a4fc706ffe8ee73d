// The packed, ordered set of primary keys that a non-unique index holds under each key.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "bytes.h"

namespace quarn {

namespace pk_set_detail {

// The first 8 bytes of key, zeros after a shorter one, as a number. Where two keys' numbers
// differ they order the keys as compare_bytes does: a zero standing for a missing byte sorts
// where the shorter key sorts, before any byte.
inline std::uint64_t ordered_prefix(ByteSpan key) {
  if (key.size() >= 8) return load_ordered64(key.data());
  std::uint8_t padded[8] = {};
  // memcpy must not see the null pointer of an empty span.
  if (!key.empty()) std::memcpy(padded, key.data(), key.size());
  return load_ordered64(padded);
}

}  // namespace pk_set_detail

// A set of primary keys in ascending byte order (std::vector<std::uint8_t>'s operator<:
// lexicographic, a prefix first), packed for memory: keys lie back to back behind a LEB128
// length in chunks of about kMaxChunkBytes, so a key costs its bytes and a length byte rather
// than a tree node and a buffer of its own. An insert or erase finds its chunk by binary search
// and moves at most that chunk's bytes, so a set of any size stays cheap to change one key at a
// time. In a set of several chunks, a chunk whose keys all have one length is searched by
// bisection rather than read key by key. A plain value: copies are deep.
class PkSet {
 public:
  // A chunk of two or more keys that grows past this many bytes splits in two.
  static constexpr std::size_t kMaxChunkBytes = 512;

  PkSet() = default;
  PkSet(const PkSet& other);
  PkSet& operator=(const PkSet& other);
  PkSet(PkSet&&) noexcept = default;
  PkSet& operator=(PkSet&&) noexcept = default;

  bool empty() const { return first_.empty(); }
  bool contains(ByteSpan pk) const {
    if (empty()) return false;
    return position(find_chunk(pk), pk).found;
  }
  // Adds pk; false, changing nothing, when it is already there.
  bool insert(ByteSpan pk);
  // Removes pk; false when it is not there.
  bool erase(ByteSpan pk);
  // Adds other's keys, leaving other empty. REQUIRES: no key is in both.
  void merge_disjoint(PkSet&& other);
  // Calls f(ByteSpan) for each key in ascending order; the spans live until the next change.
  template <class F>
  void for_each(F&& f) const;
  // Asks for the first cache line of the first chunk, for a change a little later. Changes
  // nothing.
  void prefetch() const {
    if (!first_.empty()) __builtin_prefetch(first_.data());
  }
  // How many chunks hold the keys; for tests of the chunking.
  std::size_t chunk_count() const { return empty() ? 0 : 1 + rest_count(); }

 private:
  struct Entry {
    ByteSpan pk;
    std::size_t next;  // offset of the following entry
  };
  // Where a key sits in a chunk: the offset of the first entry not below it, and whether that
  // entry is the key itself.
  struct Position {
    std::size_t at;
    bool found;
  };
  // The entry starting at offset at. REQUIRES: at < chunk.size().
  static Entry entry_at(ByteSpan chunk, std::size_t at) {
    const std::size_t length = read_leb128_at(chunk, at);
    return Entry{chunk.subspan(at, length), at + length};
  }
  // Inline with the lookups that call it from other files (the index state's).
  static Position position_in(ByteSpan chunk, ByteSpan pk);
  // The same in a chunk whose keys are all width bytes long, by bisection.
  static Position position_in_uniform(ByteSpan chunk, ByteSpan pk, std::size_t width);
  // Where pk sits in chunk i.
  Position position(std::size_t i, ByteSpan pk) const {
    const std::size_t width = rest_ == nullptr ? kMixed : rest_->widths[i];
    if (width == kMixed) return position_in(chunk(i), pk);
    return position_in_uniform(chunk(i), pk, width);
  }
  // A chunk's keys' one length, or kMixed: for lengths of one LEB128 byte only, so that the
  // keys lie a fixed stride apart.
  static constexpr std::uint8_t kMixed = 0xFF;
  static std::uint8_t width_of(ByteSpan pk) {
    return pk.size() < 0x80 ? static_cast<std::uint8_t>(pk.size()) : kMixed;
  }
  static std::uint8_t uniform_width(ByteSpan chunk);
  // The chunks after the first, with copies of their first keys back to back in one buffer:
  // the binary search for a key's chunk reads that buffer, not a chunk's block at each step.
  struct Rest {
    std::vector<Bytes> chunks;
    Bytes heads;
    // Where the first key of chunks[j] ends in heads; it starts where the one before ends.
    std::vector<std::size_t> head_ends;
    // The ordered_prefix of the first key of chunks[j], which settles most steps of the search.
    std::vector<std::uint64_t> head_prefixes;
    // Of every chunk, the first included: its keys' one length, or kMixed. A chunk marked with
    // a length holds only keys of it; a mixed one may hold keys of one length after erases.
    std::vector<std::uint8_t> widths;
  };
  std::size_t rest_count() const { return rest_ == nullptr ? 0 : rest_->chunks.size(); }
  const Bytes& chunk(std::size_t i) const { return i == 0 ? first_ : rest_->chunks[i - 1]; }
  Bytes& chunk(std::size_t i) { return i == 0 ? first_ : rest_->chunks[i - 1]; }
  // The copied first key of chunk i. REQUIRES: 0 < i < chunk_count().
  ByteSpan head(std::size_t i) const {
    const std::size_t start = i == 1 ? 0 : rest_->head_ends[i - 2];
    return ByteSpan(rest_->heads).subspan(start, rest_->head_ends[i - 1] - start);
  }
  // Copies the first key of chunk i again after it changed. REQUIRES: 0 < i < chunk_count().
  void reset_head(std::size_t i);
  // The last chunk whose first key is not above pk, else 0. REQUIRES: !empty().
  std::size_t find_chunk(ByteSpan pk) const;
  void insert_chunk(std::size_t i, Bytes bytes, std::uint8_t width);
  void erase_chunk(std::size_t i);
  void split_chunk(std::size_t i, bool appended_last);
  // The steps of merge_disjoint: reading each set in order, and writing the merged one.
  class EntryCursor;
  class ChunkWriter;

  // The first chunk, inline because most sets fit in one; empty exactly when the set is.
  // No chunk is empty, and every key of a chunk lies below every key of the next.
  Bytes first_;
  // Null when the first chunk is the only one, so a one-chunk set costs no more than its bytes.
  std::unique_ptr<Rest> rest_;
};

inline PkSet::Position PkSet::position_in_uniform(ByteSpan chunk, ByteSpan pk, std::size_t width) {
  const std::size_t stride = width + 1;
  const std::uint8_t* const keys = chunk.data() + 1;
  std::size_t n = chunk.size() / stride;
  std::size_t lo = 0;
  if (width == pk.size() && width >= 8 && width <= 16) {
    // Keys of pk's length, most primary keys, compare as two overlapping words each, and the
    // bisection takes no branch on them: a predictor cannot learn where the keys go.
    const std::size_t second = width - 8;
    const std::uint64_t y0 = load_ordered64(pk.data());
    const std::uint64_t y1 = load_ordered64(pk.data() + second);
    const auto below = [&](std::size_t k) {
      const std::uint64_t x0 = load_ordered64(keys + k * stride);
      const std::uint64_t x1 = load_ordered64(keys + k * stride + second);
      return (x0 < y0) | ((x0 == y0) & (x1 < y1));
    };
    while (n > 1) {
      const std::size_t half = n / 2;
      lo = below(lo + half) ? lo + half : lo;
      n -= half;
    }
    if (n == 1 && below(lo)) ++lo;
  } else {
    while (n > 1) {
      const std::size_t half = n / 2;
      if (compare_bytes(ByteSpan(keys + (lo + half) * stride, width), pk) < 0) {
        lo += half;
      }
      n -= half;
    }
    if (n == 1 && compare_bytes(ByteSpan(keys + lo * stride, width), pk) < 0) ++lo;
  }
  const std::size_t at = lo * stride;
  return Position{at, at < chunk.size() && width == pk.size() &&
                          (width == 0 || std::memcmp(keys + at, pk.data(), width) == 0)};
}

inline PkSet::Position PkSet::position_in(ByteSpan chunk, ByteSpan pk) {
  std::size_t at = 0;
  while (at < chunk.size()) {
    const Entry e = entry_at(chunk, at);
    const int c = compare_bytes(e.pk, pk);
    if (c >= 0) return Position{at, c == 0};
    at = e.next;
  }
  return Position{at, false};
}

template <class F>
void PkSet::for_each(F&& f) const {
  for (std::size_t i = 0; i < chunk_count(); ++i) {
    const ByteSpan bytes = chunk(i);
    for (std::size_t at = 0; at < bytes.size();) {
      const Entry e = entry_at(bytes, at);
      f(e.pk);
      at = e.next;
    }
  }
}

}  // namespace quarn
