// The store-generic bodies of the open sequence. open.cc instantiates them for the engine's
// stores; a test instantiates them for its own.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/checkpoint_state.h"
#include "db/database.h"
#include "db/open.h"
#include "db/recover.h"
#include "db/replay.h"
#include "durable_file.h"
#include "file_format.h"
#include "publish.h"
#include "storage/memory.h"

namespace quarn {
namespace open_detail {

// A new image whose header says `minor`, for a new image (kFormatMinor) or the rewrite of a
// header-only image (kFormatMinorHeaderOnly, rewritten as kFormatMinorFixedArea), laid out over
// what the store holds (nothing, the kFormatMinorHeaderOnly header, or what an interrupted
// layout left): the fixed area and manifest behind the header in one write, a sync, and only then
// the header and a sync. The header is the last thing a power cut can lose, and an image without
// it reads as one still to be laid out (interrupted_layout).
template <Store S>
Status lay_out_fixed_area(S& store, std::uint16_t minor) {
  const Bytes image = new_image_bytes(minor);
  const ByteSpan bytes(image);
  QUARN_TRY(store.write_all_at(kFileHeaderSize, bytes.subspan(kFileHeaderSize)));
  QUARN_TRY(store.sync());
  QUARN_TRY(store.write_all_at(0, bytes.first(kFileHeaderSize)));
  return store.sync();
}

// Whether the store, len bytes long, holds no more than a layout cut short by a power cut leaves
// behind its header (the header itself is the caller's to judge): no longer than a new image,
// ending where a sector or the image ends, and every byte behind the header either still zero
// or the one the layout writes there. Nothing acknowledged was ever in such a store.
template <Store S>
Result<bool> interrupted_layout(S& store, std::uint64_t len) {
  if (len <= kFileHeaderSize || len > kNewImageSize) return false;
  if (len % kSectorSize != 0 && len != kNewImageSize) return false;
  Bytes found(static_cast<std::size_t>(len - kFileHeaderSize));
  QUARN_TRY(store.read_exact_at(kFileHeaderSize, found));
  const Bytes image = new_image_bytes(kFormatMinor);
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i] != 0 && found[i] != image[kFileHeaderSize + i]) return false;
  }
  return true;
}

}  // namespace open_detail

template <Store S>
Status init_superblocks(S& store) {
  const std::array<std::uint8_t, 1> zero = {0};
  QUARN_TRY(store.write_all_at(kDataStart - 1, zero));
  Superblock a;
  a.generation = 1;
  QUARN_TRY(store.write_all_at(kSuperblockSlotAOffset, a.encode()));
  return store.write_all_at(kSuperblockSlotBOffset, Superblock{}.encode());
}

template <Store S>
Result<Superblock> read_and_select_superblock(S& store) {
  QUARN_ASSIGN_OR_RETURN(const SuperblockSlots slots, read_superblock_slots(store));
  QUARN_ASSIGN_OR_RETURN(const SelectedSuperblock selected, select_superblock(slots));
  return selected.superblock;
}

template <Store S>
Status write_new_image(S& store) {
  return open_detail::lay_out_fixed_area(store, kFormatMinor);
}

namespace open_detail {

// Cuts the store to end, and syncs the cut, where it is longer. Errors: the store's.
template <Store S>
Status cut_store_to(S& store, std::uint64_t end) {
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t now, store.len());
  if (end < now) {
    QUARN_TRY(store.truncate(end));
    QUARN_TRY(store.sync());
  }
  return ok_status();
}

// Where recovery of source finds the log to end, the superblock selected first: the end of what
// was acknowledged (acknowledged_end) tells it how far a fault ends the log rather than fails the
// open. kept receives the segments recovery walked that lie before that end.
template <Store R>
Result<std::uint64_t> recover_log_end(R& source, std::uint16_t minor,
                                      std::vector<SegmentMeta>& kept) {
  QUARN_TRY(read_and_select_superblock(source));
  QUARN_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> acknowledged, acknowledged_end(source));
  return truncate_end_for_recovery(source, kDataStart, minor, kept, acknowledged);
}

// What the open reads of an image once its tail is safe: the state of the newest loadable
// checkpoint with the log behind it replayed, or else of the whole log. scanned: the segments
// recovery kept, when it walked this same image.
template <Store R>
Result<ReplayedState> load_state(R& source, std::uint16_t minor,
                                 std::span<const SegmentMeta> scanned = {}) {
  QUARN_ASSIGN_OR_RETURN(const Superblock superblock, read_and_select_superblock(source));
  Result<std::optional<CheckpointState>> checkpoint =
      try_load_checkpoint_state(source, superblock.checkpoint_offset, superblock.checkpoint_len);
  if (checkpoint.ok() && checkpoint.value().has_value()) {
    CheckpointState state = std::move(*checkpoint.value());
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t now, source.len());
    if (state.replay_offset >= kDataStart && state.replay_offset < now) {
      QUARN_TRY(replay_tail_into(source, state.replay_offset, minor, state.catalog, state.latest,
                                 state.indexes, scanned));
    }
    return ReplayedState{std::move(state.catalog), std::move(state.latest),
                         std::move(state.indexes)};
  }
  // A checkpoint that does not load is passed over: the full replay decides the open.
  return load_catalog_latest_and_indexes(source, kDataStart, minor, scanned);
}

// What the first bytes of an image make of it, by the open's checks, in their order.
struct ImageHead {
  enum class Kind : std::uint8_t {
    Empty,       // no bytes: a new image is laid out
    HeaderOnly,  // a kFormatMinorHeaderOnly header alone: its fixed area is laid out
    Log,         // header, superblocks and the log: recovered and replayed
  };
  Kind kind = Kind::Empty;
  std::uint16_t minor = kFormatMinor;
};

// Errors: TruncatedHeader, the header's decode errors, UnsupportedVersion for a
// kFormatMinorHeaderOnly header with more behind it, TruncatedSuperblock; the store's read
// errors. A layout a power cut interrupted (interrupted_layout) behind a zero header is laid out
// anew, as an empty image; behind a kFormatMinorHeaderOnly header, as that header alone.
template <Store S>
Result<ImageHead> read_image_head(S& store, std::uint64_t len) {
  if (len == 0) return ImageHead{};
  if (len < kFileHeaderSize) return FormatError::TruncatedHeader{len, kFileHeaderSize};
  std::array<std::uint8_t, kFileHeaderSize> header_bytes;
  QUARN_TRY(store.read_exact_at(0, header_bytes));
  if (std::ranges::all_of(header_bytes, [](std::uint8_t b) { return b == 0; })) {
    QUARN_ASSIGN_OR_RETURN(const bool interrupted, interrupted_layout(store, len));
    if (interrupted) return ImageHead{};
  }
  QUARN_ASSIGN_OR_RETURN(const FileHeader header, decode_header(header_bytes));
  if (header.minor == kFormatMinorHeaderOnly) {
    if (len != kFileHeaderSize) {
      QUARN_ASSIGN_OR_RETURN(const bool interrupted, interrupted_layout(store, len));
      if (!interrupted) {
        return FormatError::UnsupportedVersion{kFormatMajor, kFormatMinorHeaderOnly};
      }
    }
    return ImageHead{ImageHead::Kind::HeaderOnly, kFormatMinorFixedArea};
  }
  if (len < kDataStart) return FormatError::TruncatedSuperblock{len, kDataStart};
  return ImageHead{ImageHead::Kind::Log, header.minor};
}

// An image read whole into memory, recovered: where its durable log ends, and the segments
// recovery walked below that end.
struct RecoveredCopy {
  ReadOnceImage image;
  // The bytes read; the copy holds those below safe_end.
  std::uint64_t read = 0;
  std::uint64_t safe_end = 0;
  std::vector<SegmentMeta> scanned;
};

// Recovery and replay read every byte of a file, many small reads each: one read of the whole
// file into memory makes them copies instead of calls into the store. The copy is cut to the
// safe end; the store is left as it is.
template <Store S>
Result<RecoveredCopy> read_and_recover(S& store, std::uint64_t len, std::uint16_t minor) {
  RecoveredCopy copy{ReadOnceImage(static_cast<std::size_t>(len)), len, 0, {}};
  QUARN_TRY(store.read_exact_at(0, copy.image.fill()));
  QUARN_ASSIGN_OR_RETURN(copy.safe_end, recover_log_end(copy.image, minor, copy.scanned));
  if (copy.safe_end < len) QUARN_TRY(copy.image.truncate(copy.safe_end));
  return copy;
}

// The state of a recovered copy, which is dropped meanwhile.
inline Result<ReplayedState> load_copy_state(RecoveredCopy copy, std::uint16_t minor) {
  const std::uint64_t read = copy.read;
  QUARN_ASSIGN_OR_RETURN(ReplayedState state,
                         load_state(copy.image, minor, std::span<const SegmentMeta>(copy.scanned)));
  copy = RecoveredCopy{ReadOnceImage(std::size_t{0}), 0, 0, {}};
  release_freed_memory(read);
  return state;
}

// What an open read of an image: its state, its format minor, and where its log ends (the
// store's length as read, or the end recovery found durable).
struct OpenedImage {
  ReplayedState state;
  std::uint16_t minor = kFormatMinor;
  std::uint64_t end = 0;
};

// What the head of an empty or a header-only image asks for, laid out in the store itself: a
// new image, or the fixed area behind the kFormatMinorHeaderOnly header.
template <Store S>
Status lay_out_in_place(S& store, ImageHead::Kind kind) {
  if (kind == ImageHead::Kind::Empty) return write_new_image(store);
  return lay_out_fixed_area(store, kFormatMinorFixedArea);
}

// The open of a store no other handle uses (a memory image, a snapshot, a test's store): what
// the head asks for is laid out in the store at once, and a torn tail cut off it at once.
// The open of a file brings its own policy (open.cc), with the same three steps.
struct OwnStorePolicy {
  // Lays out an empty or header-only image. Nothing: it is in the store, to be read again.
  // Else the state of an image laid out elsewhere, the store left as it is.
  template <Store S>
  Result<std::optional<ReplayedState>> lay_out(S& store, const ImageHead& head) const {
    QUARN_TRY(lay_out_in_place(store, head.kind));
    return std::optional<ReplayedState>();
  }
  // The state of a log image of len bytes read in one pass, where that is worth trying and the
  // image turns out clean; else nothing, and the open recovers the image first.
  template <Store S>
  std::optional<ReplayedState> replay_clean(S& /*store*/, std::uint64_t /*len*/,
                                            std::uint16_t /*minor*/) const {
    return std::nullopt;
  }
  // Cuts what recovery of the copy found torn off the store.
  template <Store S>
  Status cut_torn_tail(S& store, const RecoveredCopy& copy, std::uint16_t /*minor*/) const {
    return cut_store_to(store, copy.safe_end);
  }
};

// The state of a log image of len bytes, its torn tail cut as the policy cuts it.
template <Store S, class Policy>
Result<OpenedImage> open_log(S& store, const Policy& policy, std::uint64_t len,
                             std::uint16_t minor) {
  if (std::optional<ReplayedState> clean = policy.replay_clean(store, len, minor)) {
    return OpenedImage{std::move(*clean), minor, len};
  }
  if constexpr (InMemoryStore<S>) {
    // Read in place, a copy would only double the image; it is this open's alone, so a torn
    // tail is cut off it at once. The segments recovery walked go to the replay of the same bytes.
    std::vector<SegmentMeta> scanned;
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t end, recover_log_end(store, minor, scanned));
    QUARN_TRY(cut_store_to(store, end));
    QUARN_ASSIGN_OR_RETURN(ReplayedState state, load_state(store, minor, scanned));
    return OpenedImage{std::move(state), minor, end};
  } else {
    QUARN_ASSIGN_OR_RETURN(RecoveredCopy copy, read_and_recover(store, len, minor));
    const std::uint64_t end = copy.safe_end;
    QUARN_TRY(policy.cut_torn_tail(store, copy, minor));
    QUARN_ASSIGN_OR_RETURN(ReplayedState state, load_copy_state(std::move(copy), minor));
    return OpenedImage{std::move(state), minor, end};
  }
}

// How often an open reads an image again after a layout. Another handle may change a file under
// its layout meanwhile; a store of the open's own is read twice at most.
inline constexpr int kOpenAttempts = 4;

// The open sequence of every store, up to the state: the head of the image decides. An empty or
// header-only image is laid out as the policy lays it out and then read again (or, laid out
// elsewhere, its state taken); a log is recovered and loaded (open_log). Errors, in this order:
// the store's length, read_image_head's, the layout's, then recovery's and the load's;
// file_busy_error() once every read found the image changed again under its layout.
template <Store S, class Policy>
Result<OpenedImage> open_image(S& store, const Policy& policy) {
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t len, store.len());
    QUARN_ASSIGN_OR_RETURN(const ImageHead head, read_image_head(store, len));
    if (head.kind == ImageHead::Kind::Log) {
      QUARN_ASSIGN_OR_RETURN(OpenedImage image, open_log(store, policy, len, head.minor));
      // Replay kept the pages each table packs into for its next packing; the opened tables
      // hold what their rows take.
      image.state.latest.release_spare_pages();
      return image;
    }
    QUARN_ASSIGN_OR_RETURN(std::optional<ReplayedState> elsewhere, policy.lay_out(store, head));
    if (elsewhere) return OpenedImage{std::move(*elsewhere), head.minor, len};
  }
  return file_busy_error();
}

}  // namespace open_detail

template <Store S>
Result<Database<S>> Database<S>::open_with_store(std::string path, S store) {
  QUARN_ASSIGN_OR_RETURN(open_detail::OpenedImage image,
                         open_detail::open_image(store, open_detail::OwnStorePolicy{}));
  return Database(std::move(path), std::move(store), std::move(image.state.catalog),
                  std::move(image.state.latest), std::move(image.state.indexes), image.minor);
}

template <Store S>
Status write_new_image_in_place(S& store) {
  Status written = write_new_image(store);
  if (!written.ok()) {
    // What a failed write left need not read as a layout cut short (the system may have torn
    // it anywhere); an empty file is one.
    Status cut = store.truncate(0);
    if (cut.ok()) cut = store.sync();
    ignore_error(std::move(cut), "the write's error is the one to report");
  }
  return written;
}

}  // namespace quarn

// The explicit instantiations of the templates above for store type S.
#define QUARN_INSTANTIATE_DB_OPEN(S)                             \
  template Status init_superblocks<S>(S&);                       \
  template Result<Superblock> read_and_select_superblock<S>(S&); \
  template Status write_new_image<S>(S&);                        \
  template Status write_new_image_in_place<S>(S&);               \
  template Result<Database<S>> Database<S>::open_with_store(std::string, S);
