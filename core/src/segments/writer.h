// Appending checksummed segments to the log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bytes.h"
#include "result.h"
#include "segments/header.h"
#include "storage.h"
#include "storage/raw_file.h"

namespace quarn {

// One segment to append: a view of a payload owned by the caller.
struct SegmentView {
  SegmentType type;
  ByteSpan payload;
};

// The header of a segment holding payload, its CRC-32C included.
SegmentHeader segment_header_for(SegmentType type, ByteSpan payload);
// Appends the segment to out as the log holds it: that header, then the payload.
void append_encoded_segment(SegmentType type, ByteSpan payload, Bytes& out);

// Segments encoded as the log holds them (each header, then its payload), back to back in a few
// large pieces: a transaction stages its writes here, so that a large one costs its bytes and
// not an allocation per segment, and its commit writes the pieces as they are. Once more than
// kHeldSpillFrom bytes are held, every piece but the last goes to an unnamed temporary file: a
// transaction of a million rows would otherwise hold its whole log image in memory, beside its
// staged rows, until it commits. Move-only.
class EncodedSegments {
 public:
  EncodedSegments() = default;
  EncodedSegments(EncodedSegments&&) noexcept = default;
  EncodedSegments& operator=(EncodedSegments&&) noexcept = default;

  // Encodes the segment after the ones held, as SegmentWriter::append would write it.
  void append(SegmentType type, ByteSpan payload);
  // The same; a payload of a run or more becomes a piece of its own instead of being copied.
  void append(SegmentType type, Bytes&& payload);
  bool empty() const { return count_ == 0; }
  // Segments held.
  std::size_t count() const { return count_; }
  // The encoded bytes, headers included.
  std::uint64_t bytes() const { return bytes_; }
  // Calls write(ByteSpan) with the encoded bytes in order, a piece at a time; what went to the
  // temporary file is read back a run at a time. Errors: write's; the file's read error; Other
  // "a transaction's staged bytes changed in its temporary file" when what is read back is not
  // what was written, which a commit must not carry into the log under checksums made before.
  Status for_each_piece(const std::function<Status(ByteSpan)>& write) const;

 private:
  // Tests reach the temporary file through it, to change what it holds.
  friend struct EncodedSegmentsTestAccess;

  // Held bytes past which the pieces before the last are written out.
  static constexpr std::uint64_t kHeldSpillFrom = std::uint64_t{4} << 20;

  // The last piece, first started anew when it has less than `bytes` of room left.
  Bytes& room_for(std::size_t bytes);
  // Counts a segment of `bytes` appended, and writes out the pieces before the last when too
  // much is held. A file that cannot be made or written leaves the pieces in memory.
  void appended(std::uint64_t bytes);

  // The pieces after those written out; the first written out is first in the file.
  std::vector<Bytes> pieces_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t held_ = 0;  // in pieces_
  // The pieces written out: the file (reading it back changes nothing of it), and each one's
  // size and CRC-32C, in order.
  struct Spilled {
    std::uint64_t size;
    std::uint32_t crc;
  };
  mutable std::optional<RawFileStore> spill_;
  std::vector<Spilled> spilled_;
  bool spill_failed_ = false;
};

// Bytes append_all gathers before it writes.
inline constexpr std::size_t kAppendRunBytes = std::size_t{1} << 20;
// The most a writer's run buffer keeps between commits: enough for any one-row commit.
inline constexpr std::size_t kKeptRunCapacity = std::size_t{64} << 10;

// Appends segments at a running offset. Short-lived: made at the offset to append at (normally
// the store length, never below the data start), dropped after its appends. Borrows the store,
// which must outlive it. Writes are not synced; durability is the caller's business.
template <Store S>
class SegmentWriter {
 public:
  SegmentWriter(S& store, std::uint64_t offset) : store_(store), offset_(offset) {}
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Writes the 32-byte header (with the payload's CRC-32C) and then the payload at offset();
  // returns the header's offset and advances offset() past the payload. InvalidInput "overflow"
  // when the segment would end past 2^64 - 1, before anything is written. A failed header write
  // leaves offset() unchanged; a failed payload write leaves a header without its payload, which
  // the caller treats as the failure of its whole commit.
  Result<std::uint64_t> append(SegmentType type, ByteSpan payload);

  // The segments one after another, as append would write them, in one write per
  // kAppendRunBytes or so: a commit's segments cost a few system calls, not two each. Returns
  // the offset of the first header and advances offset() past the last payload; InvalidInput
  // "overflow" before anything is written when the last would end past 2^64 - 1. A failed write
  // leaves offset() unchanged and may have written any prefix of the bytes, which the caller
  // treats as the failure of its whole commit. Nothing is written for an empty list.
  Result<std::uint64_t> append_all(std::span<const SegmentView> segments);
  // The same for open, the segments of body and close, one after another.
  Result<std::uint64_t> append_framed(SegmentView open, const EncodedSegments& body,
                                      SegmentView close);
  // The same for segments already encoded as the log holds them (append_encoded_segment), back
  // to back.
  Result<std::uint64_t> append_encoded(ByteSpan segments);

  // Where the next segment header goes.
  std::uint64_t offset() const { return offset_; }

 private:
  // append_all over head, then the encoded bytes of body (body_bytes in all, or none), then tail.
  Result<std::uint64_t> append_parts(std::span<const SegmentView> head, const EncodedSegments* body,
                                     std::uint64_t body_bytes, std::span<const SegmentView> tail);

  S& store_;
  std::uint64_t offset_;
};

}  // namespace quarn
