// The index payload codec.
//
// Index payload, little-endian; "counted" is a u32 length and that many bytes:
//   [0, 2)   version, u16: 1 or 2 (written: 2)
//   [2, 6)   entry count n, u32
//   [6, ..)  n entries, nothing after the last:
//              collection id, u32
//              kind, u8: 1 Unique, 2 NonUnique
//              op, u8, version 2 only: 1 Insert, 2 Delete (a version 1 entry is an insert)
//              index name, counted UTF-8, at least 1 byte
//              key, counted
//              primary key, counted
#include "index/payload.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

namespace quarn {
namespace {

// Smallest encoded entry: id, kind, op, a one-byte name, two empty counted fields.
constexpr std::size_t kMinEntrySizeV2 = 4 + 1 + 1 + (4 + 1) + 4 + 4;
constexpr std::size_t kMinEntrySizeV1 = kMinEntrySizeV2 - 1;
// Version 1 knows no op byte: every entry is an insert.
constexpr std::uint16_t kIndexPayloadV1 = 1;

// The tags an entry's kind and op are written as. The numbers are on disk: frozen.
enum class IndexKindTag : std::uint8_t { Unique = 1, NonUnique = 2 };
enum class IndexOpTag : std::uint8_t { Insert = 1, Delete = 2 };

// Each tag is its enumerator's number plus one, so an entry is written without a lookup.
static_assert(static_cast<std::uint8_t>(IndexKindTag::Unique) ==
              static_cast<std::uint8_t>(IndexKind::Unique) + 1);
static_assert(static_cast<std::uint8_t>(IndexKindTag::NonUnique) ==
              static_cast<std::uint8_t>(IndexKind::NonUnique) + 1);
static_assert(static_cast<std::uint8_t>(IndexOpTag::Insert) ==
              static_cast<std::uint8_t>(IndexOp::Insert) + 1);
static_assert(static_cast<std::uint8_t>(IndexOpTag::Delete) ==
              static_cast<std::uint8_t>(IndexOp::Delete) + 1);

std::uint8_t tag_of(IndexKind kind) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
}
std::uint8_t tag_of(IndexOp op) {
  return static_cast<std::uint8_t>(static_cast<std::uint8_t>(op) + 1);
}
// The kind or op a tag read off the disk stands for; nothing for an unknown tag.
std::optional<IndexKind> kind_of_tag(std::uint8_t tag) {
  if (tag != static_cast<std::uint8_t>(IndexKindTag::Unique) &&
      tag != static_cast<std::uint8_t>(IndexKindTag::NonUnique)) {
    return std::nullopt;
  }
  return static_cast<IndexKind>(tag - 1);
}
std::optional<IndexOp> op_of_tag(std::uint8_t tag) {
  if (tag != static_cast<std::uint8_t>(IndexOpTag::Insert) &&
      tag != static_cast<std::uint8_t>(IndexOpTag::Delete)) {
    return std::nullopt;
  }
  return static_cast<IndexOp>(tag - 1);
}

FormatError invalid(std::string message) {
  return FormatError::InvalidCatalogPayload{std::move(message)};
}

// The index payload's reader: a length read off the data is checked against the remaining bytes
// before anything is allocated.
using Cursor = ByteCursor<PayloadEof>;

void put_counted(ByteWriter& w, ByteSpan bytes) {
  QUARN_CHECK(bytes.size() <= std::numeric_limits<std::uint32_t>::max(),
              "index payload field longer than 2^32 - 1 bytes");
  w.put_len_prefixed(bytes);
}

// The one writer of the payload, over IndexEntry or IndexEntryView.
template <class Entry>
void append_entries(std::span<const Entry> entries, Bytes& out) {
  QUARN_CHECK(entries.size() <= std::numeric_limits<std::uint32_t>::max(),
              "more than 2^32 - 1 index entries in one payload");
  // Sized up front: grown a field at a time, the buffer would be copied several times.
  std::size_t size = out.size() + 2 + 4;
  for (const Entry& e : entries)
    size += 4 + 1 + 1 + 3 * 4 + e.index_name.size() + e.key.size() + e.pk.size();
  out.reserve(size);
  ByteWriter w(out);
  w.put_u16(kIndexPayloadVersion);
  w.put_u32(static_cast<std::uint32_t>(entries.size()));
  for (const Entry& e : entries) {
    w.put_u32(e.collection_id);
    w.put_u8(tag_of(e.kind));
    w.put_u8(tag_of(e.op));
    put_counted(w, as_span(e.index_name));
    put_counted(w, e.key);
    put_counted(w, e.pk);
  }
}

// The common payload (version 2, every field well formed) read without a check result per
// field. False for anything else, which the checked reading below then reads, with its errors;
// so this need take only what that reading takes, and read it the same.
bool decode_plain_v2(ByteSpan payload, std::vector<IndexEntryView>& storage) {
  const std::size_t n = payload.size();
  if (n < 6 || load_le(payload, 0, 2) != kIndexPayloadVersion) return false;
  const auto count = static_cast<std::size_t>(load_le(payload, 2, 4));
  if (count > (n - 6) / kMinEntrySizeV2) return false;
  storage.reserve(std::min(count, kMaxIndexEntriesReserved));
  // Entries of one payload mostly name one index: its name is checked once.
  ByteSpan checked_name;
  std::size_t at = 6;
  auto counted = [&](ByteSpan& out) {
    if (n - at < 4) return false;
    const auto size = static_cast<std::size_t>(load_le(payload, at, 4));
    at += 4;
    if (n - at < size) return false;
    out = payload.subspan(at, size);
    at += size;
    return true;
  };
  for (std::size_t i = 0; i < count; ++i) {
    if (n - at < 6) return false;
    IndexEntryView e;
    e.collection_id = static_cast<std::uint32_t>(load_le(payload, at, 4));
    const std::optional<IndexKind> kind = kind_of_tag(payload[at + 4]);
    const std::optional<IndexOp> op = op_of_tag(payload[at + 5]);
    at += 6;
    if (!kind || !op) return false;
    e.kind = *kind;
    e.op = *op;
    ByteSpan name;
    if (!counted(name) || name.empty()) return false;
    if (!std::ranges::equal(name, checked_name)) {
      if (!is_valid_utf8(name)) return false;
      checked_name = name;
    }
    e.index_name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
    if (!counted(e.key) || !counted(e.pk)) return false;
    storage.push_back(e);
  }
  return at == n;
}

}  // namespace

Bytes encode_index_payload(const std::vector<IndexEntry>& entries) {
  Bytes out;
  append_entries(std::span<const IndexEntry>(entries), out);
  return out;
}

void append_index_payload(std::span<const IndexEntryView> entries, Bytes& out) {
  append_entries(entries, out);
}

Result<std::span<const IndexEntryView>> decode_index_payload_views(
    ByteSpan payload, std::vector<IndexEntryView>& storage) {
  storage.clear();
  if (decode_plain_v2(payload, storage)) return std::span<const IndexEntryView>(storage);
  storage.clear();
  Cursor in(payload);
  QUARN_ASSIGN_OR_RETURN(const std::uint16_t version, in.take_u16());
  if (version != kIndexPayloadV1 && version != kIndexPayloadVersion) {
    return FormatError::UnsupportedVersion{0, version};
  }
  const bool has_op = version != kIndexPayloadV1;

  QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, in.take_u32());
  // A forged count must not force a large allocation.
  const std::size_t fit = in.remaining() / (has_op ? kMinEntrySizeV2 : kMinEntrySizeV1);
  storage.reserve(std::min({static_cast<std::size_t>(count), kMaxIndexEntriesReserved, fit}));

  for (std::uint32_t i = 0; i < count; ++i) {
    IndexEntryView e;
    QUARN_ASSIGN_OR_RETURN(e.collection_id, in.take_u32());
    QUARN_ASSIGN_OR_RETURN(const std::uint8_t kind_tag, in.take_u8());
    const std::optional<IndexKind> kind = kind_of_tag(kind_tag);
    if (!kind) return invalid("unknown index kind tag " + std::to_string(kind_tag));
    e.kind = *kind;
    if (has_op) {
      QUARN_ASSIGN_OR_RETURN(const std::uint8_t op_tag, in.take_u8());
      const std::optional<IndexOp> op = op_of_tag(op_tag);
      if (!op) return invalid("unknown index op tag " + std::to_string(op_tag));
      e.op = *op;
    }
    QUARN_ASSIGN_OR_RETURN(const std::uint32_t name_len, in.take_u32());
    if (name_len == 0) return invalid("empty index name");
    QUARN_ASSIGN_OR_RETURN(const ByteSpan name, in.take_span(name_len));
    if (!is_valid_utf8(name)) return invalid("invalid utf-8 in index name");
    e.index_name = std::string_view(reinterpret_cast<const char*>(name.data()), name.size());
    QUARN_ASSIGN_OR_RETURN(e.key, in.take_len_prefixed());
    QUARN_ASSIGN_OR_RETURN(e.pk, in.take_len_prefixed());
    storage.push_back(e);
  }
  if (in.remaining() != 0) return invalid("trailing bytes in index payload");
  return std::span<const IndexEntryView>(storage);
}

Result<std::vector<IndexEntry>> decode_index_payload(ByteSpan payload) {
  std::vector<IndexEntryView> storage;
  QUARN_ASSIGN_OR_RETURN(const std::span<const IndexEntryView> views,
                         decode_index_payload_views(payload, storage));
  std::vector<IndexEntry> entries;
  entries.reserve(views.size());
  for (const IndexEntryView& v : views) {
    entries.push_back(IndexEntry{std::string(v.index_name), Bytes(v.key.begin(), v.key.end()),
                                 Bytes(v.pk.begin(), v.pk.end()), v.collection_id, v.kind, v.op});
  }
  return entries;
}

}  // namespace quarn
