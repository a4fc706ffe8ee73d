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

// The first 8 bytes at p as a number whose order is theirs.
inline std::uint64_t load_ordered64(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// Negative, zero or positive as a sorts before, with or after b in Bytes' operator< order.
inline int compare_bytes(ByteSpan a, ByteSpan b) {
  const std::size_t common = std::min(a.size(), b.size());
  // Keys of 8 to 16 bytes, as most primary keys are, compare as two numbers without a call: the
  // second covers the last 8 common bytes, overlapping the first where those agree.
  if (common >= 8 && common <= 16) {
    for (const std::size_t at : {std::size_t{0}, common - 8}) {
      const std::uint64_t x = load_ordered64(a.data() + at);
      const std::uint64_t y = load_ordered64(b.data() + at);
      if (x != y) return x < y ? -1 : 1;
    }
  } else if (common != 0) {
    // memcmp must not see the null pointer of an empty span.
    if (a[0] != b[0]) return a[0] < b[0] ? -1 : 1;
    if (const int c = std::memcmp(a.data(), b.data(), common); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

}  // namespace pk_set_detail

// A set of primary keys in ascending byte order (std::vector<std::uint8_t>'s operator<:
// lexicographic, a prefix first), packed for memory: keys lie back to back behind a LEB128
// length in chunks of about kMaxChunkBytes, so a key costs its bytes and a length byte rather
// than a tree node and a buffer of its own. An insert or erase finds its chunk by binary search
// and moves at most that chunk's bytes, so a set of any size stays cheap to change one key at a
// time. A plain value: copies are deep.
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
    return position_in(chunk(find_chunk(pk)), pk).found;
  }
  // Adds pk; false, changing nothing, when it is already there.
  bool insert(ByteSpan pk);
  // Removes pk; false when it is not there.
  bool erase(ByteSpan pk);
  // Calls f(ByteSpan) for each key in ascending order; the spans live until the next change.
  template <class F>
  void for_each(F&& f) const;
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
  // The chunks after the first, with copies of their first keys back to back in one buffer:
  // the binary search for a key's chunk reads that buffer, not a chunk's block at each step.
  struct Rest {
    std::vector<Bytes> chunks;
    Bytes heads;
    // Where the first key of chunks[j] ends in heads; it starts where the one before ends.
    std::vector<std::size_t> head_ends;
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
  void insert_chunk(std::size_t i, Bytes bytes);
  void erase_chunk(std::size_t i);
  void split_chunk(std::size_t i, bool appended_last);

  // The first chunk, inline because most sets fit in one; empty exactly when the set is.
  // No chunk is empty, and every key of a chunk lies below every key of the next.
  Bytes first_;
  // Null when the first chunk is the only one, so a one-chunk set costs no more than its bytes.
  std::unique_ptr<Rest> rest_;
};

inline PkSet::Position PkSet::position_in(ByteSpan chunk, ByteSpan pk) {
  std::size_t at = 0;
  while (at < chunk.size()) {
    const Entry e = entry_at(chunk, at);
    const int c = pk_set_detail::compare_bytes(e.pk, pk);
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
