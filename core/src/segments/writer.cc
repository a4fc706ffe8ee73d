// Appending checksummed segments: header first, then payload, both written as they are.
#include "segments/writer.h"

#include <algorithm>

#include "checksum.h"
#include "segments/writer_impl.h"
#include "storage/system.h"
#include "store_instances.h"

namespace quarn {

namespace {

// A transaction's first piece fits a few rows; later ones double up to about a run.
constexpr std::size_t kFirstPieceBytes = std::size_t{4} << 10;

}  // namespace

SegmentHeader segment_header_for(SegmentType type, ByteSpan payload) {
  return SegmentHeader{payload.size(), crc32c(payload), type};
}

void append_encoded_segment(SegmentType type, ByteSpan payload, Bytes& out) {
  encode_segment_header(segment_header_for(type, payload), out);
  out.insert(out.end(), payload.begin(), payload.end());
}

Bytes& EncodedSegments::room_for(std::size_t bytes) {
  if (pieces_.empty() || pieces_.back().capacity() - pieces_.back().size() < bytes) {
    const std::size_t grown = pieces_.empty()
                                  ? kFirstPieceBytes
                                  : std::min(pieces_.back().capacity() * 2, kAppendRunBytes);
    pieces_.emplace_back().reserve(std::max(bytes, grown));
  }
  return pieces_.back();
}

void EncodedSegments::append(SegmentType type, ByteSpan payload) {
  const std::size_t need = kSegmentHeaderSize + payload.size();
  // Within the reserved room: a piece never moves, so it never copies what it holds.
  append_encoded_segment(type, payload, room_for(need));
  appended(need);
}

void EncodedSegments::append(SegmentType type, Bytes&& payload) {
  if (payload.size() < kAppendRunBytes) return append(type, ByteSpan(payload));
  encode_segment_header(segment_header_for(type, payload), room_for(kSegmentHeaderSize));
  const std::uint64_t need = kSegmentHeaderSize + payload.size();
  pieces_.push_back(std::move(payload));
  appended(need);
}

void EncodedSegments::appended(std::uint64_t bytes) {
  bytes_ += bytes;
  held_ += bytes;
  ++count_;
  if (held_ <= kHeldSpillFrom || spill_failed_ || pieces_.size() < 2) return;
  if (!spill_) {
    const int fd = open_anonymous_temporary_file(temporary_directory(), ".quarn-txn-");
    if (fd < 0) {
      spill_failed_ = true;
      return;
    }
    spill_.emplace(fd);
  }
  std::uint64_t at = 0;
  for (const Spilled& one : spilled_) at += one.size;
  // The last piece is still being filled.
  std::size_t written = 0;
  for (; written + 1 < pieces_.size(); ++written) {
    const Bytes& piece = pieces_[written];
    if (!spill_->write_all_at(at, piece).ok()) {
      spill_failed_ = true;
      break;
    }
    spilled_.push_back(Spilled{piece.size(), crc32c(piece)});
    at += piece.size();
    held_ -= piece.size();
  }
  pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(written));
}

Status EncodedSegments::for_each_piece(const std::function<Status(ByteSpan)>& write) const {
  if (!spilled_.empty()) {
    // A run at a time, however large a piece: a bad one fails the commit, which cuts what it
    // wrote.
    Bytes run(static_cast<std::size_t>(kAppendRunBytes));
    std::uint64_t at = 0;
    for (const Spilled& one : spilled_) {
      std::uint32_t crc = 0;
      for (std::uint64_t done = 0; done < one.size;) {
        const std::span<std::uint8_t> part(
            run.data(),
            static_cast<std::size_t>(std::min<std::uint64_t>(run.size(), one.size - done)));
        QUARN_TRY(spill_->read_exact_at(at + done, part));
        crc = crc32c_append(crc, part);
        done += part.size();
        if (done == one.size && crc != one.crc) {
          return io_error(IoErrorKind::Other,
                          "a transaction's staged bytes changed in its temporary file");
        }
        QUARN_TRY(write(part));
      }
      at += one.size;
    }
  }
  for (const Bytes& piece : pieces_) QUARN_TRY(write(ByteSpan(piece)));
  return ok_status();
}

QUARN_FOR_EACH_STORE(QUARN_INSTANTIATE_SEGMENTS_WRITER)

}  // namespace quarn
