// The compacted image's store and commits. Each commit is the write path's own
// (write_detail::commit_framed), so the image is, byte for byte, what a new database making the
// same commits would write.
#include "db/compact/image.h"

#include <array>
#include <cstring>
#include <utility>

#include "db/open.h"
#include "db/write_impl.h"
#include "publish.h"
#include "publish_impl.h"
#include "segments/writer_impl.h"
#include "superblock_impl.h"
#include "txn.h"

namespace quarn {

Status ImageRunStore::write_all_at(std::uint64_t offset, ByteSpan bytes) {
  if (offset < kDataStart) {
    QUARN_CHECK(bytes.size() <= kDataStart - offset, "compacted image write across the log");
    if (!bytes.empty()) std::memcpy(fixed_.data() + offset, bytes.data(), bytes.size());
    return ok_status();
  }
  QUARN_CHECK(offset == end(), "compacted image write other than at the log's end");
  run_.insert(run_.end(), bytes.begin(), bytes.end());
  return ok_status();
}

Status ImageRunStore::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  const std::uint64_t size = buffer.size();
  if (offset > end() || size > end() - offset) {
    return io_error(IoErrorKind::UnexpectedEof, "failed to fill whole buffer");
  }
  if (offset + size <= kDataStart) {
    if (size != 0) std::memcpy(buffer.data(), fixed_.data() + offset, buffer.size());
    return ok_status();
  }
  if (offset >= run_at_) {
    std::memcpy(buffer.data(), run_.data() + (offset - run_at_), buffer.size());
    return ok_status();
  }
  QUARN_CHECK(offset >= kDataStart && offset + size <= run_at_,
              "compacted image read across its parts");
  return file_.read_exact_at(offset, buffer);
}

Status ImageRunStore::sync() {
  if (run_.size() >= kRun) return flush();
  return ok_status();
}

Status ImageRunStore::truncate(std::uint64_t) {
  return io_error(IoErrorKind::Unsupported, "a compacted image is not cut back");
}

Status ImageRunStore::flush() {
  QUARN_TRY(file_.write_all_at(run_at_, run_));
  // The device takes each run while the next is made: the sync that puts the file in place then
  // waits for the last runs only, not for the whole image.
  start_writeback(file_.fd(), run_at_, run_.size());
  run_at_ += run_.size();
  run_.clear();
  return ok_status();
}

Result<std::uint64_t> ImageRunStore::finish() {
  QUARN_TRY(flush());
  QUARN_TRY(file_.write_all_at(0, fixed_));
  return run_at_;
}

CompactedImage::CompactedImage(RawFileStore& file)
    : store_(std::make_unique<ImageRunStore>(file)) {}

Result<CompactedImage> CompactedImage::make(RawFileStore& file) {
  CompactedImage image(file);
  // The fixed area is held, the manifest behind it appended.
  const Bytes empty = new_image_bytes(kFormatMinor);
  QUARN_TRY(image.store_->write_all_at(0, ByteSpan(empty).first(kDataStart)));
  QUARN_TRY(image.store_->write_all_at(kDataStart, ByteSpan(empty).subspan(kDataStart)));
  QUARN_ASSIGN_OR_RETURN(image.slots_, read_superblock_slots(*image.store_));
  return image;
}

template <class Append>
Status CompactedImage::commit_with(Append append) {
  return write_detail::commit_framed_with(
      *store_, kDataStart, format_minor_, ++txn_id_, append, [&]() -> Status {
        QUARN_ASSIGN_OR_RETURN(const std::uint64_t manifest_at,
                               append_manifest(*store_, kDataStart));
        // The end of a commit, where a long enough run goes to the file.
        QUARN_TRY(store_->sync());
        const Publication next = next_publication(slots_, manifest_at);
        (next.slot == SuperblockSlot::A ? slots_.a : slots_.b) = next.superblock;
        return ok_status();
      });
}

Status CompactedImage::commit(std::span<const SegmentView> segments) {
  return commit_with(
      [&](SegmentWriter<ImageRunStore>& writer, SegmentView begin, SegmentView commit) {
        return write_detail::append_txn(writer, begin, segments, commit);
      });
}

Status CompactedImage::commit_encoded(ByteSpan framed) {
  return commit_with([&](SegmentWriter<ImageRunStore>& writer, SegmentView begin,
                         SegmentView commit) -> Status {
    // Encoded ahead for the id this commit gave: its markers are the commit's own.
    QUARN_CHECK(
        framed.size() >= 2 * (kSegmentHeaderSize + kTxnPayloadV0Size) &&
            ByteSpanEq{}(framed.subspan(kSegmentHeaderSize, kTxnPayloadV0Size), begin.payload) &&
            ByteSpanEq{}(framed.last(kTxnPayloadV0Size), commit.payload),
        "compacted transaction encoded for another id");
    QUARN_TRY(writer.append_encoded(framed));
    return ok_status();
  });
}

void CompactedImage::encode_framed_txn(std::uint64_t txn_id, std::span<const SegmentView> segments,
                                       std::vector<SegmentView>& views, Bytes& out) {
  const std::array<std::uint8_t, kTxnPayloadV0Size> marker = txn_payload_v0(txn_id);
  write_detail::framed_txn(SegmentView{SegmentType::TxnBegin, marker}, segments,
                           SegmentView{SegmentType::TxnCommit, marker}, views);
  for (const SegmentView& segment : views) {
    append_encoded_segment(segment.type, segment.payload, out);
  }
}

Result<std::uint64_t> CompactedImage::finish() {
  QUARN_CHECK(slots_.a && slots_.b, "compacted image without both superblocks");
  QUARN_TRY(store_->write_all_at(kSuperblockSlotAOffset, slots_.a->encode()));
  QUARN_TRY(store_->write_all_at(kSuperblockSlotBOffset, slots_.b->encode()));
  return store_->finish();
}

}  // namespace quarn
