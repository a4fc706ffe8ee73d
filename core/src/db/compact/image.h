// The image a compaction writes: the log a new database would hold, committed through the write
// path's own framing into a new file front to back, with the fixed area written last.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bytes.h"
#include "file_format.h"
#include "result.h"
#include "segments/writer.h"
#include "storage.h"
#include "superblock.h"

namespace quarn {

// A new file seen as a store by the write path's commits, which append at its end and write its
// fixed area: the log goes to the file in runs as it grows, the fixed area (header and
// superblocks) is held and written once, by finish(). Nothing is synced here: the replacement
// that puts the file in place makes it durable; each run is only handed to the device as soon as
// it is written, so that the sync then has little left to wait for.
class ImageRunStore {
 public:
  // REQUIRES: file is empty and outlives the store.
  explicit ImageRunStore(RawFileStore& file) : file_(file) {}
  ImageRunStore(const ImageRunStore&) = delete;
  ImageRunStore& operator=(const ImageRunStore&) = delete;

  // Into the held fixed area, or appended at the log's end. Writing anywhere else, or across
  // the fixed area's end, is an internal fault: commits only append.
  Status write_all_at(std::uint64_t offset, ByteSpan bytes);
  // The fixed area, or log bytes from the held run or the file.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  // Where the log ends (the fixed area's end while it is empty).
  Result<std::uint64_t> len() { return end(); }
  // The end of a commit: the run goes to the file once it holds kRun bytes or more.
  Status sync();
  // Unsupported: a commit that fails fails the whole compaction, nothing is cut back.
  Status truncate(std::uint64_t length);

  // Writes what is held and then the fixed area; the image's length.
  Result<std::uint64_t> finish();

 private:
  // A run of about this many bytes is written at once.
  static constexpr std::size_t kRun = std::size_t{1} << 18;

  std::uint64_t end() const { return run_at_ + run_.size(); }
  Status flush();

  RawFileStore& file_;
  std::array<std::uint8_t, kDataStart> fixed_{};
  Bytes run_;  // the log's bytes from run_at_ on, not yet in the file
  std::uint64_t run_at_ = kDataStart;
};

static_assert(Store<ImageRunStore>);

// A compacted image under way: a new, empty database's image, to which every commit adds one
// transaction with the next id, framed and published as the write path commits it. The
// superblocks are kept decoded and encoded into the fixed area once, by finish: the bytes are
// those of a superblock written at each publish, without a superblock's 4 KiB moved per row.
class CompactedImage {
 public:
  // Lays out the new image as an open lays out an empty file. REQUIRES: as ImageRunStore's.
  static Result<CompactedImage> make(RawFileStore& file);

  // One transaction holding segments, and its publish.
  Status commit(std::span<const SegmentView> segments);
  // The same for a transaction encoded ahead as the log holds it (encode_framed_txn), with the
  // id next_txn_id() gave.
  Status commit_encoded(ByteSpan framed);
  std::uint64_t next_txn_id() const { return txn_id_ + 1; }

  // Appends to out transaction txn_id holding segments, encoded as a commit frames it
  // (write_detail::framed_txn); views is scratch.
  static void encode_framed_txn(std::uint64_t txn_id, std::span<const SegmentView> segments,
                                std::vector<SegmentView>& views, Bytes& out);

  // Writes what is held and then the fixed area; the image's length.
  Result<std::uint64_t> finish();

 private:
  explicit CompactedImage(RawFileStore& file);

  // commit_framed_with over the store with append, published into slots_.
  template <class Append>
  Status commit_with(Append append);

  // Behind a pointer: the store is borrowed by each commit and must not move with the image.
  std::unique_ptr<ImageRunStore> store_;
  // What the fixed area's slots hold once finish writes them.
  SuperblockSlots slots_;
  std::uint16_t format_minor_ = kFormatMinor;
  std::uint64_t txn_id_ = 0;
};

}  // namespace quarn
