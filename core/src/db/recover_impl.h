// The store-generic body of tail recovery. recover.cc instantiates it for the engine's stores; a
// test instantiates it for its own.
#pragma once

#include <array>
#include <limits>
#include <optional>
#include <vector>

#include "checksum.h"
#include "db/recover.h"
#include "file_format.h"
#include "manifest.h"
#include "pager.h"
#include "segments/header.h"
#include "segments/reader.h"
#include "superblock.h"
#include "txn.h"

namespace quarn {
namespace recover_detail {

inline constexpr TxnFraming::Messages kRecoveryFraming{
    "nested TxnBegin before TxnCommit",
    "TxnCommit outside transaction",
    "TxnCommit txn_id does not match TxnBegin",
};

inline std::uint64_t segment_end(const SegmentMeta& meta) {
  return meta.offset + kSegmentHeaderSize + meta.header.payload_len;
}

// Where the durable log ends, given the complete segments a walk from data_start found. A marker
// at lenient_from or past it that does not decode or breaks the framing ends the log there.
template <Store S>
Result<std::uint64_t> durable_end(S& store, std::uint64_t data_start, std::uint16_t format_minor,
                                  std::uint64_t len, const std::vector<SegmentMeta>& segments,
                                  std::uint64_t lenient_from) {
  std::uint64_t candidate = data_start;
  if (format_minor < kFormatMinorFramed) {
    if (!segments.empty()) candidate = segment_end(segments.back());
    return candidate >= len ? len : candidate;
  }

  TxnFraming framing(kRecoveryFraming);
  for (const SegmentMeta& meta : segments) {
    if (!is_txn_marker(meta.header.segment_type)) {
      if (!framing.open()) candidate = segment_end(meta);
      continue;
    }
    Result<TxnFraming::Step> step = framing.step(store, meta);
    if (!step.ok()) {
      // The candidate is the begin of the transaction open here, else this marker's offset.
      if (meta.offset >= lenient_from && step.error().is<FormatError>()) break;
      return std::move(step).error();
    }
    // While a transaction is open the candidate stays at its begin marker: an unfinished one is
    // cut back to there.
    candidate = step.value() == TxnFraming::Step::Began ? meta.offset : segment_end(meta);
  }
  return candidate >= len ? len : candidate;
}

// Whether the manifest segment a superblock names at offset is there whole and names itself.
template <Store S>
Result<bool> manifest_checks_out(S& store, std::uint64_t len, std::uint64_t offset) {
  if (offset < kDataStart || offset > len || len - offset < kManifestSegmentLen) return false;
  std::array<std::uint8_t, kManifestSegmentLen> bytes;
  QUARN_TRY(store.read_exact_at(offset, bytes));
  const ByteSpan segment(bytes);
  const Result<SegmentHeader> header = decode_segment_header(segment.first(kSegmentHeaderSize));
  if (!header.ok() || header.value().segment_type != SegmentType::Manifest ||
      header.value().payload_len != kManifestV0Size) {
    return false;
  }
  const ByteSpan payload = segment.subspan(kSegmentHeaderSize);
  if (crc32c(payload) != header.value().payload_crc) return false;
  const Result<ManifestV0> manifest = decode_manifest_v0(payload);
  return manifest.ok() && manifest.value().segment_offset == offset &&
         manifest.value().segment_len == kManifestSegmentLen;
}

}  // namespace recover_detail

template <Store S>
Result<std::uint64_t> truncate_end_for_recovery(S& store, std::uint64_t data_start,
                                                std::uint16_t format_minor) {
  std::vector<SegmentMeta> kept;
  return truncate_end_for_recovery(store, data_start, format_minor, kept);
}

template <Store S>
Result<std::uint64_t> truncate_end_for_recovery(S& store, std::uint64_t data_start,
                                                std::uint16_t format_minor,
                                                std::vector<SegmentMeta>& kept,
                                                std::optional<std::uint64_t> acknowledged) {
  const std::uint64_t lenient_from =
      acknowledged.value_or(std::numeric_limits<std::uint64_t>::max());
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t len, store.len());
  QUARN_ASSIGN_OR_RETURN(kept, scan_complete_segments(store, data_start, len, lenient_from));
  QUARN_ASSIGN_OR_RETURN(
      const std::uint64_t end,
      recover_detail::durable_end(store, data_start, format_minor, len, kept, lenient_from));
  // The end is a segment boundary: what starts before it lies wholly before it.
  while (!kept.empty() && kept.back().offset >= end) kept.pop_back();
  return end;
}

template <Store S>
Result<std::optional<std::uint64_t>> acknowledged_end(S& store) {
  QUARN_ASSIGN_OR_RETURN(const SuperblockSlots slots, read_superblock_slots(store));
  const std::optional<SelectedSuperblock> newest = newest_superblock(slots);
  if (!newest) return std::optional<std::uint64_t>();
  const std::optional<Superblock>& other = newest->slot == SuperblockSlot::A ? slots.b : slots.a;
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t len, store.len());
  for (const std::optional<Superblock>& superblock :
       {std::optional<Superblock>(newest->superblock), other}) {
    if (!superblock) continue;
    const std::uint64_t offset = superblock->manifest_offset;
    QUARN_ASSIGN_OR_RETURN(const bool named,
                           recover_detail::manifest_checks_out(store, len, offset));
    if (named) return std::optional<std::uint64_t>(offset + kManifestSegmentLen);
  }
  return std::optional<std::uint64_t>();
}

}  // namespace quarn

// The explicit instantiations of the templates above for store type S.
#define QUARN_INSTANTIATE_DB_RECOVER(S)                                                           \
  template Result<std::uint64_t> truncate_end_for_recovery<S>(S&, std::uint64_t, std::uint16_t);  \
  template Result<std::uint64_t> truncate_end_for_recovery<S>(                                    \
      S&, std::uint64_t, std::uint16_t, std::vector<SegmentMeta>&, std::optional<std::uint64_t>); \
  template Result<std::optional<std::uint64_t>> acknowledged_end<S>(S&);
