// External sort: sort keys, run encoding, run generation, the private spill file and the merge.
//
// Run item layout (no header, no count; items back to back in sorted order):
//   [0, 1)          is_null, 0 or 1
//   [1, 5)          key length n, u32
//   [5, 5 + n)      key bytes
//   [5 + n, 9 + n)  primary-key length m, u32
//   [9 + n, 9 + n + m)  primary-key bytes
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "query/planner.h"
#include "segments/header.h"
#include "segments/writer.h"
#include "spill_internal.h"
#include "storage/system.h"

namespace quarn {
namespace {

constexpr std::uint64_t kSignBit = std::uint64_t{1} << 63;
// The kind bytes of the keys whose length varies.
constexpr auto kStringKind = static_cast<std::uint8_t>(ValueNumber::String);
constexpr auto kBytesKind = static_cast<std::uint8_t>(ValueNumber::Bytes);

// The key of a fixed-width value: its number, then ordered as unsigned big-endian bytes.
void append_fixed_key(Bytes& out, ValueNumber number, std::uint64_t ordered) {
  const std::size_t at = out.size();
  out.resize(at + 9);
  out[at] = static_cast<std::uint8_t>(number);
  for (std::size_t i = 0; i < 8; ++i) {
    out[at + 1 + i] = static_cast<std::uint8_t>(ordered >> (56 - 8 * i));
  }
}

// Signed numbers order as unsigned ones with the sign bit flipped; floats by their IEEE total
// order.
std::uint64_t signed_order(std::int64_t value) {
  return static_cast<std::uint64_t>(value) ^ kSignBit;
}
std::uint64_t float_order(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits & kSignBit) == 0 ? bits | kSignBit : ~bits;
}

// The key of a text, byte string or uuid: its number, then its bytes.
void append_raw_key(Bytes& out, ValueNumber number, ByteSpan bytes) {
  out.push_back(static_cast<std::uint8_t>(number));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Appends the sort key of a primitive value of a row image; false, appending nothing, for Null,
// List and Object, which have no key. Every sort key is built here.
bool append_sort_key(ValueView value, Bytes& out) {
  return value.visit(Overloaded{
      [&](ValueView::Bool v) {
        out.push_back(static_cast<std::uint8_t>(ValueNumber::Bool));
        out.push_back(v.value ? 1 : 0);
        return true;
      },
      [&](ValueView::Int64 v) {
        append_fixed_key(out, ValueNumber::Int64, signed_order(v.value));
        return true;
      },
      [&](ValueView::Uint64 v) {
        append_fixed_key(out, ValueNumber::Uint64, v.value);
        return true;
      },
      [&](ValueView::Float64 v) {
        append_fixed_key(out, ValueNumber::Float64, float_order(v.value));
        return true;
      },
      [&](ValueView::String v) {
        append_raw_key(out, ValueNumber::String, as_span(v.value));
        return true;
      },
      [&](ValueView::Bytes v) {
        append_raw_key(out, ValueNumber::Bytes, v.value);
        return true;
      },
      [&](ValueView::Uuid v) {
        append_raw_key(out, ValueNumber::Uuid, v.value);
        return true;
      },
      [&](ValueView::Timestamp v) {
        append_fixed_key(out, ValueNumber::Timestamp, signed_order(v.value));
        return true;
      },
      [](ValueView::Null) { return false; },
      [](const ValueView::List&) { return false; },
      [](const ValueView::Object&) { return false; },
  });
}

// Fills key with the row's sort key at path; false (key empty) when nothing orderable is there.
bool row_sort_key(RowView row, const FieldPath& path, Bytes& key) {
  key.clear();
  // A top-level field by name alone, as in a scan's filter: every row's key is read.
  const std::optional<ValueView> value =
      path.is_top_level() ? row.find(path.first()) : row.at_path(path);
  return value && append_sort_key(*value, key);
}

// Delivery order: the natural order, reversed for desc.
bool delivered_before(bool desc, bool a_null, ByteSpan a_key, ByteSpan a_pk, bool b_null,
                      ByteSpan b_key, ByteSpan b_pk) {
  const int c = compare_sort_items(a_null, a_key, a_pk, b_null, b_key, b_pk);
  return desc ? c > 0 : c < 0;
}

// The one writer of the run item layout.
void append_run_item(ByteWriter& w, bool is_null, ByteSpan key, ByteSpan pk) {
  w.put_u8(is_null ? 1 : 0);
  w.put_len_prefixed(key);
  w.put_len_prefixed(pk);
}

}  // namespace

Bytes sort_key(const ScalarValue& value) {
  Bytes image;
  packed_build::scalar(image, value);
  Bytes out;
  append_sort_key(ValueView(image.data()), out);
  return out;
}

SortHead SortHead::of(bool is_null, ByteSpan key, ByteSpan pk) {
  std::uint8_t form[16] = {};
  std::size_t length = 0;
  auto add = [&](ByteSpan bytes) {
    const std::size_t n = std::min(bytes.size(), sizeof form - length);
    // memcpy must not see the null pointer of an empty span.
    if (n != 0) std::memcpy(form + length, bytes.data(), n);
    length += n;
  };
  if (is_null) {
    form[0] = 0xff;
    length = 1;
  } else {
    add(key);
  }
  // Two forms of one width differ within it or not at all, so what follows them orders as the
  // primary key does; texts and byte strings end where they end, and the key must not run on.
  const bool one_width = is_null || (!key.empty() && key[0] != kStringKind && key[0] != kBytesKind);
  if (one_width) add(pk);
  return SortHead{load_ordered64(form), load_ordered64(form + 8)};
}

int compare_sort_items(bool a_null, ByteSpan a_key, ByteSpan a_pk, bool b_null, ByteSpan b_key,
                       ByteSpan b_pk) {
  if (a_null != b_null) return a_null ? 1 : -1;
  if (const int by_key = compare_bytes(a_key, b_key); by_key != 0) return by_key;
  return compare_bytes(a_pk, b_pk);
}

void sort_run_items(std::vector<SortItem>& items, bool desc) {
  std::stable_sort(items.begin(), items.end(), [desc](const SortItem& a, const SortItem& b) {
    return delivered_before(desc, a.is_null, a.key, a.pk, b.is_null, b.key, b.pk);
  });
}

Bytes encode_run(std::span<const SortItem> items) {
  std::size_t total = 0;
  for (const SortItem& item : items) total += 9 + item.key.size() + item.pk.size();
  Bytes out;
  out.reserve(total);
  ByteWriter w(out);
  for (const SortItem& item : items) {
    QUARN_CHECK(item.key.size() <= kMaxEncodedLength && item.pk.size() <= kMaxEncodedLength,
                "sort key or primary key too long for a spill run");
    append_run_item(w, item.is_null, item.key, item.pk);
  }
  return out;
}

// How far ahead of a run's next item its bytes, and its rows, are asked for.
constexpr std::size_t kReadAhead = 192;
constexpr std::size_t kRowsAhead = 8;

// Rows are copied into and out of spilled memory as bytes: it is a mapping, not an array.
static_assert(std::is_trivially_copyable_v<RowView>);

MappedBytes RunReader::spilled_memory(std::span<const RowView> rows, std::size_t payload_length) {
  MappedBytes memory(rows.size_bytes() + payload_length);
  if (!rows.empty()) std::memcpy(memory.data(), rows.data(), rows.size_bytes());
  return memory;
}

std::span<std::uint8_t> RunReader::payload_room(MappedBytes& memory, std::size_t row_count) {
  const std::size_t rows_bytes = row_count * sizeof(RowView);
  return std::span<std::uint8_t>(memory.data() + rows_bytes, memory.size() - rows_bytes);
}

ByteSpan RunReader::payload() const {
  if (spilled_.data() == nullptr) return data_;
  const std::size_t rows_bytes = spilled_rows_ * sizeof(RowView);
  return ByteSpan(spilled_.data() + rows_bytes, spilled_.size() - rows_bytes);
}

RowView RunReader::row_at(std::size_t index) const {
  if (index < rows_.size()) return rows_[index];
  RowView row;
  std::memcpy(&row, spilled_.data() + index * sizeof(RowView), sizeof(RowView));
  return row;
}

std::optional<RunReader::ItemView> RunReader::next_view() {
  const ByteSpan data = payload();
  ByteReader r(data.subspan(std::min(pos_, data.size())));
  std::uint8_t is_null = 0;
  std::uint32_t key_len = 0;
  std::uint32_t pk_len = 0;
  ItemView item;
  if (!r.get_u8(is_null) || !r.get_u32(key_len) || !r.get_span(key_len, item.key) ||
      !r.get_u32(pk_len) || !r.get_span(pk_len, item.pk)) {
    pos_ = data.size();
    return std::nullopt;
  }
  item.is_null = is_null != 0;
  if (items_read_ < row_count()) item.row = row_at(items_read_);
  ++items_read_;
  pos_ += r.position();
  // A merge reads its runs by turns, too many at once for the processor to see where each goes
  // on: the bytes a few items on are asked for now.
  if (pos_ + kReadAhead < data.size()) __builtin_prefetch(data.data() + pos_ + kReadAhead);
  if (items_read_ + kRowsAhead < spilled_rows_) {
    __builtin_prefetch(spilled_.data() + (items_read_ + kRowsAhead) * sizeof(RowView));
  }
  return item;
}

std::optional<RunReader::Item> RunReader::next_item() {
  const std::optional<ItemView> item = next_view();
  if (!item) return std::nullopt;
  return Item{Bytes(item->key.begin(), item->key.end()), item->is_null,
              Bytes(item->pk.begin(), item->pk.end())};
}

Result<TempSpillFile> TempSpillFile::create(const std::string& dir) {
  QUARN_TRY(check_no_nul(dir));
  const int fd = open_anonymous_temporary_file(dir, ".quarn-spill-");
  if (fd < 0) return io_error_from_errno(errno);
  return TempSpillFile(FileStore(RawFileStore(fd)));
}

std::string spill_temp_dir() { return temporary_directory(); }

Result<std::uint64_t> TempSpillFile::append_temp_segment(ByteSpan payload) {
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t end, store_.len());
  SegmentWriter<FileStore> writer(store_, end);
  return writer.append(SegmentType::TempSpill, payload);
}

namespace {

// Whether file holds length payload bytes behind a segment header at offset.
Status payload_in_file(RawFileStore& file, std::uint64_t offset, std::uint64_t length) {
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t file_len, file.len());
  if (offset > file_len || kSegmentHeaderSize > file_len - offset ||
      length > file_len - offset - kSegmentHeaderSize) {
    return io_error(IoErrorKind::UnexpectedEof, "read past end of store");
  }
  return ok_status();
}

}  // namespace

Result<Bytes> TempSpillFile::read_temp_payload(std::uint64_t offset, std::uint64_t length) {
  // Read past the page cache in one call: each run is read once, whole.
  RawFileStore& file = store_.paged().inner();
  QUARN_TRY(payload_in_file(file, offset, length));
  Bytes payload(static_cast<std::size_t>(length));
  QUARN_TRY(file.read_exact_at(offset + kSegmentHeaderSize, payload));
  return payload;
}

Status TempSpillFile::read_temp_payload_into(std::uint64_t offset, std::span<std::uint8_t> out) {
  RawFileStore& file = store_.paged().inner();
  QUARN_TRY(payload_in_file(file, offset, out.size()));
  return file.read_exact_at(offset + kSegmentHeaderSize, out);
}

ExternalSortSource::ExternalSortSource(std::vector<RunReader> runs, std::uint32_t collection_id,
                                       bool desc, std::optional<std::size_t> limit)
    : runs_(std::move(runs)),
      collection_id_(collection_id),
      desc_(desc),
      remaining_(limit.value_or(std::numeric_limits<std::size_t>::max())) {
  QUARN_CHECK(runs_.size() <= UINT32_MAX, "too many runs to merge");
  heads_.reserve(runs_.size());
  heap_.reserve(runs_.size());
  for (std::size_t run = 0; run < runs_.size(); ++run) {
    if (std::optional<RunReader::ItemView> head = runs_[run].next_view()) {
      heap_.push_back(static_cast<std::uint32_t>(heads_.size()));
      heads_.push_back(HeapItem{head->key, head->pk, run, desc_, head->is_null, head->row});
    }
  }
  std::make_heap(heap_.begin(), heap_.end(),
                 [this](std::uint32_t a, std::uint32_t b) { return heap_less(a, b); });
}

std::optional<HeapItem> ExternalSortSource::pop() {
  if (remaining_ == 0 || heap_.empty()) return std::nullopt;
  --remaining_;
  const std::uint32_t at = heap_.front();
  // The views stay good: a run's payload is never changed while it is read.
  const HeapItem top = heads_[at];
  if (std::optional<RunReader::ItemView> next = runs_[top.run].next_view()) {
    heads_[at] = HeapItem{next->key, next->pk, top.run, desc_, next->is_null, next->row};
    sift_top();
  } else {
    std::pop_heap(heap_.begin(), heap_.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return heap_less(a, b); });
    heap_.pop_back();
  }
  return top;
}

void ExternalSortSource::sift_top() {
  // The hole left at the top sinks along the greater children to a leaf, and the top rises from
  // there: a run's next head mostly belongs near the leaves, so this takes about one comparison
  // a level where sinking it directly would take two.
  const std::uint32_t item = heap_.front();
  const std::size_t size = heap_.size();
  std::size_t hole = 0;
  std::size_t child = 1;
  for (; child + 1 < size; child = 2 * hole + 1) {
    child += heap_less(heap_[child], heap_[child + 1]) ? 1u : 0u;
    heap_[hole] = heap_[child];
    hole = child;
  }
  if (child < size) {
    heap_[hole] = heap_[child];
    hole = child;
  }
  while (hole > 0) {
    const std::size_t parent = (hole - 1) / 2;
    if (!heap_less(heap_[parent], item)) break;
    heap_[hole] = heap_[parent];
    hole = parent;
  }
  heap_[hole] = item;
}

Result<std::optional<RowKey>> ExternalSortSource::next_key() {
  const std::optional<HeapItem> top = pop();
  if (!top) return std::optional<RowKey>();
  return std::optional<RowKey>(RowKey{collection_id_, Bytes(top->pk.begin(), top->pk.end())});
}

Result<std::optional<RowView>> ExternalSortSource::next_row(const StateView& state) {
  while (const std::optional<HeapItem> top = pop()) {
    if (top->row) return top->row;
    if (std::optional<RowView> row = state.get(collection_id_, top->pk)) return row;
  }
  return std::optional<RowView>();
}

namespace {

// Byte b (0 the most significant) of a head.
std::uint8_t head_byte(const SortHead& head, std::size_t b) {
  const std::uint64_t word = b < 8 ? head.hi : head.lo;
  return static_cast<std::uint8_t>(word >> (56 - 8 * (b % 8)));
}

// Sorts ranked by the first `bytes` bytes of their heads, ascending and stably: a pass per byte
// from the last of them, skipping the bytes every item has alike (a kind, a small number's high
// bytes). scratch is room the sort may use. REQUIRES: bytes <= 16.
template <class Ranked>
void sort_by_heads(std::vector<Ranked>& ranked, std::vector<Ranked>& scratch, std::size_t bytes) {
  std::array<std::array<std::uint32_t, 256>, 16> counts{};
  for (const Ranked& r : ranked) {
    for (std::size_t b = 0; b < bytes; ++b) ++counts[b][head_byte(r.head, b)];
  }
  scratch.resize(ranked.size());
  for (std::size_t b = bytes; b-- > 0;) {
    std::array<std::uint32_t, 256>& count = counts[b];
    if (std::find(count.begin(), count.end(), ranked.size()) != count.end()) continue;
    std::uint32_t at = 0;
    for (std::uint32_t& c : count) at += std::exchange(c, at);
    for (const Ranked& r : ranked) scratch[count[head_byte(r.head, b)]++] = r;
    ranked.swap(scratch);
  }
}

// The head with its bytes from `bytes` on cleared. REQUIRES: bytes <= 16.
SortHead head_prefix(const SortHead& head, std::size_t bytes) {
  auto keep = [](std::uint64_t word, std::size_t n) {
    return n >= 8 ? word : (n == 0 ? 0 : word & ~(~std::uint64_t{0} >> (8 * n)));
  };
  return SortHead{keep(head.hi, bytes), keep(head.lo, bytes > 8 ? bytes - 8 : 0)};
}

// Items of one run during generation, their keys and primary keys side by side in one arena
// (no allocation per item), and the order they go in, sorted by head.
struct RunBuffer {
  struct Item {
    std::size_t at;  // key bytes, then primary-key bytes, in arena
    std::uint32_t key_len;
    std::uint32_t pk_len;
    bool is_null;
    RowView row;
  };
  // An item's place in items, under its head: what the sort moves.
  struct Ranked {
    SortHead head;
    std::uint32_t item;
  };
  Bytes arena;
  std::vector<Item> items;
  std::vector<Ranked> order;
  std::vector<Ranked> scratch;  // the sort's other half

  ByteSpan key(const Item& item) const { return ByteSpan(arena).subspan(item.at, item.key_len); }
  ByteSpan pk(const Item& item) const {
    return ByteSpan(arena).subspan(item.at + item.key_len, item.pk_len);
  }
  void clear() {
    arena.clear();
    items.clear();
    order.clear();
  }
  // Sorts the items into delivery order: by the bytes of their heads that hold values, a byte at
  // a time from the last (a comparison sort would mispredict a branch at nearly every
  // comparison), then the few items alike in those by their whole heads and bytes. Their primary
  // keys are one collection's, so no two items are equal: the order is the one a stable sort
  // would give, and descending is its exact reverse.
  void sort(bool desc) {
    std::size_t value_bytes = 0;
    for (const Item& item : items) {
      value_bytes = std::max<std::size_t>(value_bytes, item.is_null ? 1 : item.key_len);
    }
    value_bytes = std::min<std::size_t>(value_bytes, 16);
    sort_by_heads(order, scratch, value_bytes);
    for (auto tie = order.begin(); tie != order.end();) {
      const SortHead value = head_prefix(tie->head, value_bytes);
      auto end = tie + 1;
      while (end != order.end() && compare_heads(head_prefix(end->head, value_bytes), value) == 0) {
        ++end;
      }
      if (end - tie > 1) {
        std::sort(tie, end, [&](const Ranked& a, const Ranked& b) {
          if (const int c = compare_heads(a.head, b.head); c != 0) return c < 0;
          const Item& x = items[a.item];
          const Item& y = items[b.item];
          return compare_sort_items(x.is_null, key(x), pk(x), y.is_null, key(y), pk(y)) < 0;
        });
      }
      tie = end;
    }
    if (desc) std::reverse(order.begin(), order.end());
  }
  // The run payload, items in their order.
  Bytes encode() const {
    Bytes out;
    out.reserve(arena.size() + 9 * items.size());
    ByteWriter w(out);
    for (const Ranked& ranked : order) {
      const Item& item = items[ranked.item];
      append_run_item(w, item.is_null, key(item), pk(item));
    }
    return out;
  }
  // The items' rows in their order.
  std::vector<RowView> rows() const {
    std::vector<RowView> out;
    out.reserve(order.size());
    for (const Ranked& ranked : order) out.push_back(items[ranked.item].row);
    return out;
  }
};

// The runs of one sort, each with the rows of its items: the items that fit in one run, sorted in
// memory; or every run spilled to spill (made in spill_dir on the first run) and read back whole.
// feed(add) calls add(pk, row) for every selected row and stops when add returns false; it
// returns its own error, if any.
template <class Feed>
Result<std::vector<RunReader>> generate_runs(const std::string& spill_dir,
                                             std::optional<TempSpillFile>& spill,
                                             const OrderBy& order_by, Feed feed) {
  const bool desc = order_by.direction == OrderDirection::Desc;
  struct RunRef {
    std::uint64_t offset;
    std::uint64_t length;
    MappedBytes memory;  // the run's rows, then room for its payload
    std::size_t rows;
  };
  std::vector<RunRef> runs;
  RunBuffer buffer;
  buffer.items.reserve(kSpillRunItems);
  buffer.order.reserve(kSpillRunItems);
  buffer.scratch.reserve(kSpillRunItems);
  auto write_run = [&]() -> Status {
    if (!spill) {
      QUARN_ASSIGN_OR_RETURN(TempSpillFile made, TempSpillFile::create(spill_dir));
      spill.emplace(std::move(made));
    }
    buffer.sort(desc);
    const Bytes payload = buffer.encode();
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t offset, spill->append_temp_segment(payload));
    runs.push_back(RunRef{offset, payload.size(),
                          RunReader::spilled_memory(buffer.rows(), payload.size()),
                          buffer.items.size()});
    buffer.clear();
    return ok_status();
  };
  Status failed = ok_status();
  QUARN_TRY(feed([&](ByteSpan pk, RowView row) {
    // A full buffer is spilled only once a further item proves the sort needs more than one run.
    if (buffer.items.size() == kSpillRunItems) {
      failed = write_run();
      if (!failed.ok()) return false;
    }
    QUARN_CHECK(pk.size() <= kMaxEncodedLength, "primary key too long for a spill run");
    const std::size_t at = buffer.arena.size();
    bool has_value = false;
    if (const std::optional<ValueView> value = order_by.path.is_top_level()
                                                   ? row.find(order_by.path.first())
                                                   : row.at_path(order_by.path)) {
      has_value = append_sort_key(*value, buffer.arena);
    }
    const std::size_t key_len = buffer.arena.size() - at;
    QUARN_CHECK(key_len <= kMaxEncodedLength, "sort key too long for a spill run");
    buffer.arena.insert(buffer.arena.end(), pk.begin(), pk.end());
    buffer.order.push_back(
        RunBuffer::Ranked{SortHead::of(!has_value, ByteSpan(buffer.arena).subspan(at, key_len), pk),
                          static_cast<std::uint32_t>(buffer.items.size())});
    buffer.items.push_back(RunBuffer::Item{at, static_cast<std::uint32_t>(key_len),
                                           static_cast<std::uint32_t>(pk.size()), !has_value, row});
    return true;
  }));
  QUARN_TRY(std::move(failed));
  std::vector<RunReader> out;
  if (runs.empty()) {
    if (!buffer.items.empty()) {
      buffer.sort(desc);
      out.emplace_back(buffer.encode(), buffer.rows());
    }
    return out;
  }
  if (!buffer.items.empty()) QUARN_TRY(write_run());
  out.reserve(runs.size());
  for (RunRef& run : runs) {
    const std::span<std::uint8_t> room = RunReader::payload_room(run.memory, run.rows);
    QUARN_CHECK(room.size() == run.length, "spilled run memory sized for another payload");
    QUARN_TRY(spill->read_temp_payload_into(run.offset, room));
    out.emplace_back(std::move(run.memory), run.rows);
  }
  return out;
}

// A feed over a row source: its keys whose rows are in state.
auto source_feed(RowSource& base, const StateView& state) {
  return [&base, &state](auto add) -> Status {
    while (true) {
      QUARN_ASSIGN_OR_RETURN(std::optional<RowKey> found, base.next_key());
      if (!found) return ok_status();
      const std::optional<RowView> row = state.get(found->collection_id, found->pk);
      if (row && !add(ByteSpan(found->pk), *row)) return ok_status();
    }
  };
}

// A feed over a plan's rows where the state holds them: no key copied, no row looked up.
auto plan_feed(const Plan& plan, const StateView& state) {
  return [&plan, &state](auto add) -> Status {
    for_each_plan_row(plan, state, add);
    return ok_status();
  };
}

// The first k items of the sort as one run, held in a bounded heap whose top is the last of
// them. A scan's rows are judged by their sort key before its filter: once the heap is full
// most rows lose on the key alone, and the key is the cheaper test. The heap takes the same rows
// in either order, as both tests must pass. REQUIRES: k > 0.
RunReader top_k(const Plan& plan, const StateView& state, const OrderBy& order_by, std::size_t k) {
  const bool desc = order_by.direction == OrderDirection::Desc;
  auto before = [desc](const SortItem& a, const SortItem& b) {
    return delivered_before(desc, a.is_null, a.key, a.pk, b.is_null, b.key, b.pk);
  };
  std::vector<SortItem> heap;
  heap.reserve(k);
  SortItem candidate;
  auto offer = [&](ByteSpan pk, RowView row, const Predicate* filter) {
    candidate.is_null = !row_sort_key(row, order_by.path, candidate.key);
    if (heap.size() == k) {
      // Most rows lose to the last kept one on the key alone: no primary key copied for them.
      const SortItem& last = heap.front();
      const int c =
          compare_sort_items(candidate.is_null, candidate.key, pk, last.is_null, last.key, last.pk);
      if (desc ? c <= 0 : c >= 0) return;
    }
    if (filter != nullptr && !eval_predicate(row, *filter)) return;
    candidate.pk.assign(pk.begin(), pk.end());
    candidate.row = row;
    if (heap.size() < k) {
      heap.push_back(candidate);
      std::push_heap(heap.begin(), heap.end(), before);
    } else {
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = candidate;
      std::push_heap(heap.begin(), heap.end(), before);
    }
  };
  if (const auto* scan = plan.get_if<Plan::CollectionScan>()) {
    const Predicate* filter = scan->predicate ? &*scan->predicate : nullptr;
    for (const StateView::RowEntry entry : state.rows_of(scan->collection_id)) {
      offer(entry.pk, entry.row, filter);
    }
  } else {
    for_each_plan_row(plan, state, [&](ByteSpan pk, RowView row) {
      offer(pk, row, nullptr);
      return true;
    });
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  std::vector<RowView> rows;
  rows.reserve(heap.size());
  for (const SortItem& item : heap) rows.push_back(item.row);
  return RunReader(encode_run(heap), std::move(rows));
}

}  // namespace

Result<std::unique_ptr<ExternalSortSource>> sort_with_spill(const std::string& spill_dir,
                                                            std::optional<TempSpillFile>& spill,
                                                            RowSource& base, const StateView& state,
                                                            const OrderBy& order_by,
                                                            std::uint32_t collection_id) {
  QUARN_ASSIGN_OR_RETURN(std::vector<RunReader> runs,
                         generate_runs(spill_dir, spill, order_by, source_feed(base, state)));
  return std::make_unique<ExternalSortSource>(std::move(runs), collection_id,
                                              order_by.direction == OrderDirection::Desc);
}

namespace {

// The sorted runs of an ordered query, with the plan they were made for.
struct SortedRuns {
  Plan plan;
  std::vector<RunReader> runs;
};

// REQUIRES: query.order_by.
Result<SortedRuns> sort_into_runs(const StateView& state, const Query& query,
                                  const std::string& spill_dir) {
  QUARN_ASSIGN_OR_RETURN(Plan plan, plan_catalog_query(state.catalog(), query));
  const OrderBy& order_by = *query.order_by;
  std::vector<RunReader> runs;
  if (query.limit && *query.limit <= kSpillRunItems) {
    // The order is total (ties go by primary key), so the first k of a bounded heap are the first
    // k of the whole sort; a heap that fits in one run needs no file.
    if (*query.limit > 0) runs.push_back(top_k(plan, state, order_by, *query.limit));
  } else {
    // Closed when this returns, on every path: the merge holds what it needs in memory.
    std::optional<TempSpillFile> spill;
    QUARN_ASSIGN_OR_RETURN(runs, generate_runs(spill_dir, spill, order_by, plan_feed(plan, state)));
  }
  return SortedRuns{std::move(plan), std::move(runs)};
}

}  // namespace

Result<QueryRowIter> execute_query_iter_with_spill_path(
    const StateView& state, const Query& query, const std::optional<std::string>& spill_dir) {
  if (!query.order_by) return execute_query_iter(state, query);
  if (!spill_dir) {
    QUARN_ASSIGN_OR_RETURN(std::vector<Row> rows, execute_query(state, query));
    return QueryRowIter::materialized(std::move(rows));
  }
  QUARN_ASSIGN_OR_RETURN(SortedRuns sorted, sort_into_runs(state, query, *spill_dir));
  return QueryRowIter::streaming(
      state, std::make_unique<ExternalSortSource>(
                 std::move(sorted.runs), sorted.plan.collection_id(),
                 query.order_by->direction == OrderDirection::Desc, query.limit));
}

Result<std::vector<RowView>> query_result_rows(const StateView& state, const Query& query,
                                               const std::string& spill_dir) {
  if (!query.order_by) return execute_query_refs(state, query);
  QUARN_ASSIGN_OR_RETURN(SortedRuns sorted, sort_into_runs(state, query, spill_dir));
  // Sized once: a result of many rows would otherwise leave the memory of every smaller buffer
  // it outgrew behind it while the sort's runs are still held.
  std::size_t count = 0;
  for (const RunReader& run : sorted.runs) count += run.row_count();
  if (query.limit) count = std::min(count, *query.limit);
  std::vector<RowView> rows;
  rows.reserve(count);
  ExternalSortSource merge(std::move(sorted.runs), sorted.plan.collection_id(),
                           query.order_by->direction == OrderDirection::Desc, query.limit);
  while (true) {
    QUARN_ASSIGN_OR_RETURN(const std::optional<RowView> row, merge.next_row(state));
    if (!row) return rows;
    rows.push_back(*row);
  }
}

}  // namespace quarn
