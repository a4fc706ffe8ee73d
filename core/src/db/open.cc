// Opening a database file: finding or creating it, and what the open sequence (open_impl.h) does
// differently for a file other handles may share; memory images and snapshots.
#include "db/open.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "db/database.h"
#include "db/open_impl.h"
#include "db/recover.h"
#include "db/replay_pipeline.h"
#include "durable_file.h"
#include "store_instances.h"

namespace quarn {
namespace {

bool is_already_exists(const DbError& error) {
  return error.is<IoError>() && error.as<IoError>().os_code == EEXIST;
}

// A database file as the open found it.
struct OpenedFile {
  RawFileStore file;
  bool writable;  // false: opened for reading only
};

// The regular file at location, opened; a missing one is created holding a new image, written
// so that its name appears only with the whole image behind it. A reader that may not write
// the file opens it for reading only.
Result<OpenedFile> open_or_create(const FileLocation& location, const std::string& path,
                                  bool read_only) {
  for (int attempt = 0;; ++attempt) {
    bool writable = true;
    Result<std::optional<RawFileStore>> opened = open_regular_file(location, path);
    if (!opened.ok() && read_only && is_write_refused(opened.error())) {
      writable = false;
      opened = open_regular_file(location, path, FileAccess::ReadOnly);
    }
    QUARN_ASSIGN_OR_RETURN(std::optional<RawFileStore> file, std::move(opened));
    if (file) return OpenedFile{std::move(*file), writable};
    Result<RawFileStore> created = create_file_durably(location, new_image_bytes(kFormatMinor));
    if (created.ok()) return OpenedFile{std::move(created).value(), true};
    if (!is_already_exists(created.error()) || attempt >= 2) return std::move(created).error();
    // Another process created it meanwhile: open that one.
  }
}

// The file's write lock, waited for: file_busy_error() when another handle keeps it.
Result<FileWriteLock> wait_for_lock(const FileStore& store) {
  QUARN_ASSIGN_OR_RETURN(std::optional<FileWriteLock> lock,
                         FileWriteLock::acquire(store.fd(), FileWriteLock::kWriteWait));
  if (!lock) return file_busy_error();
  return std::move(*lock);
}

// Lays out what the head of the file, read again under its lock, still asks for: a new image in
// a file the open found empty (or holding a layout cut short), the fixed area behind a 0.2 header
// found alone. Another handle may have laid it out meanwhile, or written more: then nothing.
// Written into the file itself, so that other links to it still name the database; past the
// store's cache, which the caller drops.
Status lay_out_under_lock(FileStore& store, open_detail::ImageHead::Kind kind) {
  QUARN_ASSIGN_OR_RETURN(const FileWriteLock lock, wait_for_lock(store));
  RawFileStore& file = store.paged().inner();
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t len, file.len());
  const Result<open_detail::ImageHead> head = open_detail::read_image_head(file, len);
  if (!head.ok() || head.value().kind != kind) return ok_status();
  if (kind == open_detail::ImageHead::Kind::Empty) return write_new_image_in_place(file);
  return open_detail::lay_out_fixed_area(file, kFormatMinorFixedArea);
}

// Cuts a torn tail off the file, which the open read with its log ending at safe_end, where no
// other handle holds the file's lock: one that does may be writing what looks torn. Under the
// lock the tail is walked again, as the open walked it (a fault past the end of what was
// acknowledged ends the log), in case another handle wrote it since: only what is torn now goes.
// Errors: the cut's and its sync's.
Status cut_tail_if_still_torn(FileStore& store, std::uint64_t safe_end, std::uint16_t minor) {
  QUARN_ASSIGN_OR_RETURN(const std::optional<FileWriteLock> lock,
                         FileWriteLock::acquire(store.fd(), std::chrono::milliseconds(0)));
  if (!lock) return ok_status();
  // A cache of its own: the store's may hold pages from before the lock.
  const int dup = duplicate_fd(store.fd());
  if (dup < 0) return io_error_from_errno(errno);
  FileStore fresh{RawFileStore(dup)};
  std::array<std::uint8_t, kFileHeaderSize> header_bytes;
  QUARN_TRY(fresh.read_exact_at(0, header_bytes));
  const Result<FileHeader> header = decode_header(header_bytes);
  // Another handle upgraded the header since: the tail reads otherwise now; leave it.
  if (!header.ok() || header.value().minor != minor) return ok_status();
  // What the open read decides the open; a tail that no longer walks is not cut.
  const Result<std::optional<std::uint64_t>> acknowledged = acknowledged_end(fresh);
  if (!acknowledged.ok()) return ok_status();
  std::vector<SegmentMeta> kept;
  const Result<std::uint64_t> end =
      truncate_end_for_recovery(fresh, safe_end, minor, kept, acknowledged.value());
  if (!end.ok()) return ok_status();
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t now, fresh.len());
  if (end.value() >= now) return ok_status();
  QUARN_TRY(store.truncate(end.value()));
  return store.sync();
}

// Removes stale temporaries where no other handle is writing the file (and so perhaps
// replacing it); best effort.
void remove_stale_temporaries_when_idle(const FileStore& store, const FileLocation& location) {
  const Result<std::optional<FileWriteLock>> lock =
      FileWriteLock::acquire(store.fd(), std::chrono::milliseconds(0));
  if (lock.ok() && lock.value()) remove_stale_temporaries(location);
}

// The open of a database file, which other handles and processes may share. A layout is made
// in the file under its lock, and the file read again, since another handle may have laid it
// out meanwhile; a reader that may not make it lays it out in memory only. A clean framed log
// of kPipelinedOpenFrom bytes or more is opened in one pass. A torn tail is cut only by a handle
// that may write the file, and only while no other handle holds its lock.
struct FilePolicy {
  bool writable;   // false: the file is open for reading only
  bool read_only;  // the handle never writes the file

  Result<std::optional<ReplayedState>> lay_out(FileStore& store,
                                               const open_detail::ImageHead& head) const {
    // A reader still gives an empty file its new image, but leaves a 0.2 header as it is.
    if ((head.kind == open_detail::ImageHead::Kind::Empty && writable) ||
        (head.kind == open_detail::ImageHead::Kind::HeaderOnly && !read_only)) {
      Status laid_out = lay_out_under_lock(store, head.kind);
      // The layout went to the file itself, perhaps another handle's too: what the store's
      // cache kept of it (pages, a length) is read afresh.
      FileStore fresh(std::move(store.paged().inner()));
      store = std::move(fresh);
      QUARN_TRY(std::move(laid_out));
      return std::optional<ReplayedState>();
    }
    // The state the layout would give.
    VecStore image;
    QUARN_TRY(open_detail::lay_out_in_place(image, head.kind));
    QUARN_ASSIGN_OR_RETURN(ReplayedState state, open_detail::load_state(image, head.minor));
    return std::optional<ReplayedState>(std::move(state));
  }

  std::optional<ReplayedState> replay_clean(FileStore& store, std::uint64_t len,
                                            std::uint16_t minor) const {
    // Most files are clean: read, checked and replayed in one pass. Any other goes the ordinary
    // way, which finds what is torn or wrong.
    if (minor != kFormatMinorFramed || len < kPipelinedOpenFrom) return std::nullopt;
    return replay_clean_file(store, len);
  }

  Status cut_torn_tail(FileStore& store, const open_detail::RecoveredCopy& copy,
                       std::uint16_t minor) const {
    if (copy.safe_end >= copy.read || read_only) return ok_status();
    return cut_tail_if_still_torn(store, copy.safe_end, minor);
  }
};

}  // namespace

template <Store S>
Result<Database<S>> Database<S>::open(const std::string& path) requires std::same_as<S, FileStore> {
  return open_file(path, false);
}

template <Store S>
Result<Database<S>> Database<S>::open_for_reading(
    const std::string& path) requires std::same_as<S, FileStore> {
  return open_file(path, true);
}

template <Store S>
Result<Database<S>> Database<S>::open_file(const std::string& path,
                                           bool read_only) requires std::same_as<S, FileStore> {
  // The directory is resolved once: compaction and reopen act on this file whatever the
  // working directory becomes.
  QUARN_ASSIGN_OR_RETURN(FileLocation location, locate_file(path));
  QUARN_ASSIGN_OR_RETURN(OpenedFile opened, open_or_create(location, path, read_only));
  const FilePolicy policy{opened.writable, read_only};
  FileStore store(std::move(opened.file));
  QUARN_ASSIGN_OR_RETURN(open_detail::OpenedImage image, open_detail::open_image(store, policy));
  if (!read_only) remove_stale_temporaries_when_idle(store, location);
  Database db(path, std::move(store), std::move(image.state.catalog), std::move(image.state.latest),
              std::move(image.state.indexes), image.minor);
  db.file_ = FileBinding{std::move(location), image.end};
  if (read_only) db.write_state_ = WriteState::ReadOnly;
  return db;
}

template <Store S>
Result<Database<S>> Database<S>::open_in_memory() requires std::same_as<S, VecStore> {
  return open_with_store(kMemoryPath, VecStore());
}

template <Store S>
Result<Database<S>> Database<S>::from_snapshot_bytes(
    Bytes bytes) requires std::same_as<S, VecStore> {
  return open_with_store(kMemoryPath, VecStore(std::move(bytes)));
}

template <Store S>
Bytes Database<S>::snapshot_bytes() const requires std::same_as<S, VecStore> {
  return store_.bytes();
}

template <Store S>
    Bytes Database<S>::into_snapshot_bytes() && requires std::same_as<S, VecStore> {
  return store_.take_bytes();
}

Bytes new_image_bytes(std::uint16_t minor) {
  VecStore image;
  FileHeader header;
  header.minor = minor;
  // A vector store refuses only offsets past 2^64.
  QUARN_CHECK(image.write_all_at(0, header.encode()).ok(), "new image header");
  QUARN_CHECK(init_superblocks(image).ok(), "new image superblocks");
  const Result<std::uint64_t> manifest_at = append_manifest(image, kDataStart);
  QUARN_CHECK(manifest_at.ok(), "new image manifest");
  const Result<SuperblockSlots> slots = read_superblock_slots(image);
  QUARN_CHECK(slots.ok(), "new image slots");
  const Publication next = next_publication(slots.value(), manifest_at.value());
  QUARN_CHECK(image.write_all_at(superblock_slot_offset(next.slot), next.superblock.encode()).ok(),
              "new image publish");
  return image.take_bytes();
}

QUARN_FOR_EACH_STORE(QUARN_INSTANTIATE_DB_OPEN)

template Result<Database<FileStore>> Database<FileStore>::open(const std::string&);
template Result<Database<FileStore>> Database<FileStore>::open_for_reading(const std::string&);
template Result<Database<VecStore>> Database<VecStore>::open_in_memory();
template Result<Database<VecStore>> Database<VecStore>::from_snapshot_bytes(Bytes);
template Bytes Database<VecStore>::snapshot_bytes() const;
template Bytes Database<VecStore>::into_snapshot_bytes() &&;

}  // namespace quarn
