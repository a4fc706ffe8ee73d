// The packed primary-key set: keys behind LEB128 lengths in sorted chunks.
#include "index/pk_set.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "error.h"

namespace quarn {
namespace {

// Capacity for a chunk about to hold size bytes: a quarter spare, so that a run of inserts
// reallocates a few times, not on every one.
void reserve_for(Bytes& chunk, std::size_t size) {
  if (size > chunk.capacity()) chunk.reserve(size + size / 4);
}

// Gives back what a chunk has spare beyond half its size again (and a few bytes): a chunk that
// shrank, or the last of a set made whole, keeps no room it is not likely to fill.
void shrink_if_slack(Bytes& chunk) {
  if (chunk.capacity() - chunk.size() > chunk.size() / 2 + 16) chunk.shrink_to_fit();
}

}  // namespace

PkSet::PkSet(const PkSet& other)
    : first_(other.first_),
      rest_(other.rest_ == nullptr ? nullptr : std::make_unique<Rest>(*other.rest_)) {}

PkSet& PkSet::operator=(const PkSet& other) {
  if (this != &other) *this = PkSet(other);
  return *this;
}

std::uint8_t PkSet::uniform_width(ByteSpan chunk) {
  const std::uint8_t width = width_of(entry_at(chunk, 0).pk);
  for (std::size_t at = 0; at < chunk.size();) {
    const Entry e = entry_at(chunk, at);
    if (width_of(e.pk) != width) return kMixed;
    at = e.next;
  }
  return width;
}

namespace {

// How many of the ascending numbers at p are below key, by a bisection without branches: the
// numbers a search meets follow no pattern a branch predictor could learn.
std::size_t count_below(const std::uint64_t* p, std::size_t n, std::uint64_t key) {
  if (n == 0) return 0;
  const std::uint64_t* const start = p;
  while (n > 1) {
    const std::size_t half = n / 2;
    p = p[half] < key ? p + half : p;
    n -= half;
  }
  return static_cast<std::size_t>(p - start) + (*p < key ? 1 : 0);
}

}  // namespace

std::size_t PkSet::find_chunk(ByteSpan pk) const {
  // Counts the chunks after the first whose first key is not above pk: those whose first key's
  // prefix is below pk's, then, among those whose prefix is pk's, the ones not above it.
  const std::size_t count = rest_count();
  if (count == 0) return 0;
  const std::uint64_t prefix = pk_set_detail::ordered_prefix(pk);
  const std::uint64_t* const prefixes = rest_->head_prefixes.data();
  std::size_t lo = count_below(prefixes, count, prefix);
  if (lo == count || prefixes[lo] != prefix) return lo;
  std::size_t hi = lo + count_below(prefixes + lo, count - lo, prefix + 1);
  if (prefix == UINT64_MAX) hi = count;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(head(mid + 1), pk) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void PkSet::reset_head(std::size_t i) {
  const ByteSpan key = entry_at(chunk(i), 0).pk;
  const std::size_t start = i == 1 ? 0 : rest_->head_ends[i - 2];
  const std::size_t end = rest_->head_ends[i - 1];
  Bytes& heads = rest_->heads;
  const std::size_t old_size = end - start;
  if (key.size() > old_size) {
    heads.insert(heads.begin() + static_cast<std::ptrdiff_t>(end), key.size() - old_size,
                 std::uint8_t{0});
  } else {
    heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(start + key.size()),
                heads.begin() + static_cast<std::ptrdiff_t>(end));
  }
  std::copy(key.begin(), key.end(), heads.begin() + static_cast<std::ptrdiff_t>(start));
  for (std::size_t j = i - 1; j < rest_->head_ends.size(); ++j) {
    rest_->head_ends[j] = rest_->head_ends[j] - old_size + key.size();
  }
  rest_->head_prefixes[i - 1] = pk_set_detail::ordered_prefix(key);
}

bool PkSet::insert(ByteSpan pk) {
  const Leb128 length = encode_leb128(pk.size());
  const std::size_t length_size = length.size;
  const std::size_t i = empty() ? 0 : find_chunk(pk);
  const Position pos = position(i, pk);
  if (pos.found) return false;
  Bytes& bytes = chunk(i);
  if (rest_ != nullptr && rest_->widths[i] != width_of(pk)) rest_->widths[i] = kMixed;
  reserve_for(bytes, bytes.size() + length_size + pk.size());
  // One gap for the length and the key, so the bytes after them move once.
  const auto gap = bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(pos.at),
                                length_size + pk.size(), std::uint8_t{0});
  std::copy(pk.begin(), pk.end(), std::copy(length.begin(), length.end(), gap));
  if (bytes.size() > kMaxChunkBytes) {
    split_chunk(i, i + 1 == chunk_count() && pos.at + length_size + pk.size() == bytes.size());
  }
  return true;
}

// One set's entries in ascending order.
class PkSet::EntryCursor {
 public:
  explicit EntryCursor(const PkSet& set) : set_(set), chunks_(set.chunk_count()) {
    more_ = settle();
  }
  bool more() const { return more_; }
  ByteSpan pk() const { return entry_.pk; }
  // The entry as its chunk holds it: the key's length, then the key.
  ByteSpan raw() const { return bytes_.subspan(at_, entry_.next - at_); }
  void next() {
    at_ = entry_.next;
    more_ = settle();
  }

 private:
  // Reads the entry at at_, moving on to the next chunk from the end of one.
  bool settle() {
    while (at_ == bytes_.size()) {
      if (chunk_ == chunks_) return false;
      bytes_ = ByteSpan(set_.chunk(chunk_++));
      at_ = 0;
    }
    entry_ = entry_at(bytes_, at_);
    return true;
  }

  const PkSet& set_;
  std::size_t chunks_;
  std::size_t chunk_ = 0;
  ByteSpan bytes_;
  std::size_t at_ = 0;
  Entry entry_{};
  bool more_ = false;
};

// A set made from entries given in ascending order, into full chunks.
class PkSet::ChunkWriter {
 public:
  void append(ByteSpan entry, ByteSpan pk) {
    if (!chunk_.empty() && chunk_.size() + entry.size() > kMaxChunkBytes) close_chunk();
    if (chunk_.empty()) {
      chunk_.reserve(std::max(kMaxChunkBytes, entry.size()));
      width_ = width_of(pk);
    } else if (width_ != width_of(pk)) {
      width_ = kMixed;
    }
    const std::size_t at = chunk_.size();
    chunk_.resize(at + entry.size());
    std::memcpy(chunk_.data() + at, entry.data(), entry.size());
  }

  // The set, its last chunk closed. REQUIRES: an entry was appended.
  PkSet finish() && {
    close_chunk();
    shrink_if_slack(set_.first_);
    if (set_.rest_ != nullptr) shrink_if_slack(set_.rest_->chunks.back());
    return std::move(set_);
  }

 private:
  void close_chunk() {
    if (set_.empty()) {
      set_.first_ = std::move(chunk_);
    } else {
      set_.insert_chunk(set_.chunk_count(), std::move(chunk_), width_);
    }
    chunk_ = Bytes();
  }

  PkSet set_;
  Bytes chunk_;
  std::uint8_t width_ = kMixed;
};

void PkSet::merge_disjoint(PkSet&& other) {
  if (other.empty()) return;
  if (empty()) {
    *this = std::move(other);
    return;
  }
  // Both sets' keys in one pass over the two, into full chunks of a new set.
  ChunkWriter merged;
  EntryCursor a(*this);
  EntryCursor b(other);
  while (a.more() && b.more()) {
    const int order = compare_bytes(a.pk(), b.pk());
    EntryCursor& lower = order <= 0 ? a : b;
    merged.append(lower.raw(), lower.pk());
    lower.next();
    if (order == 0) b.next();  // a set holds a key once
  }
  for (EntryCursor* rest : {&a, &b}) {
    for (; rest->more(); rest->next()) merged.append(rest->raw(), rest->pk());
  }
  *this = std::move(merged).finish();
  other = PkSet();
}

bool PkSet::erase(ByteSpan pk) {
  if (empty()) return false;
  const std::size_t i = find_chunk(pk);
  const Position pos = position(i, pk);
  if (!pos.found) return false;
  Bytes& bytes = chunk(i);
  const std::size_t next = entry_at(bytes, pos.at).next;
  bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(pos.at),
              bytes.begin() + static_cast<std::ptrdiff_t>(next));
  if (bytes.empty()) {
    erase_chunk(i);
    return true;
  }
  if (pos.at == 0 && i > 0) reset_head(i);
  // Chunks thinned out by erases join a neighbour; a joined chunk is at most half full, so it
  // does not split again at once.
  std::size_t low = chunk_count();
  if (i + 1 < chunk_count() && bytes.size() + chunk(i + 1).size() <= kMaxChunkBytes / 2) {
    low = i;
  } else if (i > 0 && chunk(i - 1).size() + bytes.size() <= kMaxChunkBytes / 2) {
    low = i - 1;
  }
  if (low != chunk_count()) {
    Bytes& into = chunk(low);
    const Bytes& from = chunk(low + 1);
    std::uint8_t& width = rest_->widths[low];
    if (width != rest_->widths[low + 1]) width = kMixed;
    reserve_for(into, into.size() + from.size());
    into.insert(into.end(), from.begin(), from.end());
    erase_chunk(low + 1);
  } else {
    shrink_if_slack(bytes);
  }
  return true;
}

void PkSet::insert_chunk(std::size_t i, Bytes bytes, std::uint8_t width) {
  QUARN_CHECK(i > 0, "inserting a chunk before the first");
  if (rest_ == nullptr) {
    rest_ = std::make_unique<Rest>();
    rest_->widths.push_back(uniform_width(first_));
  }
  const ByteSpan key = entry_at(bytes, 0).pk;
  const std::size_t start = i == 1 ? 0 : rest_->head_ends[i - 2];
  Bytes& heads = rest_->heads;
  heads.insert(heads.begin() + static_cast<std::ptrdiff_t>(start), key.begin(), key.end());
  std::vector<std::size_t>& ends = rest_->head_ends;
  for (std::size_t j = i - 1; j < ends.size(); ++j) ends[j] += key.size();
  ends.insert(ends.begin() + static_cast<std::ptrdiff_t>(i - 1), start + key.size());
  rest_->head_prefixes.insert(rest_->head_prefixes.begin() + static_cast<std::ptrdiff_t>(i - 1),
                              pk_set_detail::ordered_prefix(key));
  rest_->widths.insert(rest_->widths.begin() + static_cast<std::ptrdiff_t>(i), width);
  rest_->chunks.insert(rest_->chunks.begin() + static_cast<std::ptrdiff_t>(i - 1),
                       std::move(bytes));
}

void PkSet::erase_chunk(std::size_t i) {
  if (rest_ == nullptr) {
    first_ = Bytes();
    return;
  }
  if (i == 0) {
    first_ = std::move(rest_->chunks.front());
    rest_->widths[0] = rest_->widths[1];
    i = 1;
  }
  // Chunk i's place and its first key go; with i 0, chunk 1 now stands first and needs neither.
  const std::size_t start = i == 1 ? 0 : rest_->head_ends[i - 2];
  const std::size_t size = rest_->head_ends[i - 1] - start;
  Bytes& heads = rest_->heads;
  heads.erase(heads.begin() + static_cast<std::ptrdiff_t>(start),
              heads.begin() + static_cast<std::ptrdiff_t>(start + size));
  std::vector<std::size_t>& ends = rest_->head_ends;
  ends.erase(ends.begin() + static_cast<std::ptrdiff_t>(i - 1));
  for (std::size_t j = i - 1; j < ends.size(); ++j) ends[j] -= size;
  rest_->head_prefixes.erase(rest_->head_prefixes.begin() + static_cast<std::ptrdiff_t>(i - 1));
  rest_->widths.erase(rest_->widths.begin() + static_cast<std::ptrdiff_t>(i));
  rest_->chunks.erase(rest_->chunks.begin() + static_cast<std::ptrdiff_t>(i - 1));
  if (rest_->chunks.empty()) rest_.reset();
}

// A set filled in ascending order appends to its last chunk: that chunk then keeps all but
// the new key, so the chunks end full rather than half full.
void PkSet::split_chunk(std::size_t i, bool appended_last) {
  const Bytes& bytes = chunk(i);
  std::size_t cut = 0;
  std::size_t before = 0;
  while (cut < bytes.size() && (appended_last || cut < bytes.size() / 2)) {
    before = cut;
    cut = entry_at(bytes, cut).next;
  }
  if (cut == bytes.size()) cut = before;
  // One key larger than a chunk stays alone.
  if (cut == 0) return;
  Bytes upper(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end());
  Bytes& lower = chunk(i);
  lower.resize(cut);
  lower.shrink_to_fit();
  const std::uint8_t upper_width = uniform_width(upper);
  insert_chunk(i + 1, std::move(upper), upper_width);
  rest_->widths[i] = uniform_width(chunk(i));
}

}  // namespace quarn
