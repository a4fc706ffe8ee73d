// Compaction: a fresh image holding only the live state, encoded as a new database would log it
// and put in place with a durable rename, so the old image stays whole until the new one is. The
// image's commits (db/compact/image), the planning of its rows on worker threads
// (db/compact/planner) and the rebuild of the state it replays to (db/compact/rebuild) each have
// a room of their own; here they are put together.
#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/compact/image.h"
#include "db/compact/planner.h"
#include "db/compact/rebuild.h"
#include "db/database.h"
#include "db/registration.h"
#include "durable_file.h"
#include "file_format.h"
#include "storage/memory.h"

namespace quarn {
namespace {

using compact_detail::ChunkPlanner;
using compact_detail::ChunkRows;
using compact_detail::CompactedState;
using compact_detail::PlannedChunk;
using compact_detail::StateRebuild;

// What write_compacted wrote: the image's length, and whether the source's indexes are the
// image's (built's are then empty).
struct Compacted {
  std::uint64_t length;
  bool indexes_reused;
};

// One attempt of write_compacted with reuse given (see StateRebuild): nothing when the rebuild
// gave up on it, whatever else happened, so that the attempt without decides the outcome.
Result<std::optional<std::uint64_t>> write_compacted_once(RawFileStore& file,
                                                          const Catalog& catalog,
                                                          const LatestRows& latest,
                                                          const IndexState* reuse,
                                                          CompactedState& built) {
  QUARN_ASSIGN_OR_RETURN(CompactedImage image, CompactedImage::make(file));
  auto commit_catalog_entry = [&](CatalogRecordWire entry) -> Status {
    const Bytes payload = encode_catalog_payload(entry);
    QUARN_TRY(image.commit(std::array{SegmentView{SegmentType::Catalog, payload}}));
    apply_checked_entry(built.catalog, std::move(entry));
    return ok_status();
  };
  const std::vector<CollectionInfo> collections = catalog.collections();
  for (const CollectionInfo& info : collections) {
    if (!info.primary_field) return SchemaError::NoPrimaryKey{info.collection_id};
    QUARN_ASSIGN_OR_RETURN(CatalogRecordWire created,
                           collection_creation_entry(built.catalog, info.name, info.fields,
                                                     info.indexes, *info.primary_field));
    if (std::get<CatalogRecordWire::CreateCollection>(created.value()).collection_id !=
        info.collection_id) {
      return SchemaError::IncompatibleChange{"collection id mismatch during compaction"};
    }
    QUARN_TRY(commit_catalog_entry(std::move(created)));
    for (std::uint64_t version = 2; version <= info.schema_version; ++version) {
      QUARN_ASSIGN_OR_RETURN(
          CatalogRecordWire stepped,
          schema_version_entry(built.catalog, info.collection_id, info.fields, info.indexes));
      QUARN_TRY(commit_catalog_entry(std::move(stepped)));
    }
  }
  ChunkPlanner planner(built.catalog, collections, latest, image.next_txn_id());
  StateRebuild rebuild(planner, collections, latest, reuse, built);
  // Each row is planned, then checked against the unique keys, then committed, as a new
  // database's insert would be: the first of those steps to fail over the rows in order names
  // the error. fail_at(row, error) gives it for a failure in planning or committing that row;
  // with reuse, whose checks do not say which row fails first, nothing.
  auto fail_at = [&](std::uint64_t row, DbError error) -> Result<std::optional<std::uint64_t>> {
    planner.stop();
    Status earlier = rebuild.finish(row + 1);
    if (reuse != nullptr) return std::optional<std::uint64_t>();
    return earlier.ok() ? std::move(error) : std::move(earlier).error();
  };
  const std::vector<ChunkRows>& chunks = planner.chunks();
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::uint64_t first_row = chunks[c].first_row;
    const PlannedChunk* plan = rebuild.failed_before(first_row) ? nullptr : planner.wait(c);
    if (plan == nullptr) {
      // The rebuild refused an earlier row or gave up on reuse, or threw.
      planner.stop();
      Status refused = rebuild.finish(first_row);
      if (rebuild.gave_up_reuse()) return std::optional<std::uint64_t>();
      QUARN_CHECK(!refused.ok(), "compaction planning stopped early");
      return std::move(refused).error();
    }
    if (plan->thrown) {
      planner.stop();
      std::rethrow_exception(plan->thrown);
    }
    const ByteSpan framed(plan->framed);
    std::size_t at = 0;
    for (std::size_t i = 0; i < plan->rows.size(); ++i) {
      const std::size_t end = plan->rows[i].framed_end;
      if (Status committed = image.commit_encoded(framed.subspan(at, end - at)); !committed.ok()) {
        return fail_at(first_row + i, std::move(committed).error());
      }
      at = end;
    }
    if (plan->failure) return fail_at(plan->failure->row, plan->failure->error);
    planner.release(c);
  }
  Result<std::uint64_t> written = image.finish();
  planner.stop();
  Status rebuilt = rebuild.finish(planner.rows());
  if (rebuild.gave_up_reuse()) return std::optional<std::uint64_t>();
  QUARN_TRY(std::move(rebuilt));
  QUARN_ASSIGN_OR_RETURN(const std::uint64_t length, std::move(written));
  return std::optional<std::uint64_t>(length);
}

// Writes the compacted image of catalog and latest into file, as a new database that registers
// every collection, steps it to its schema version and inserts every live row would write it,
// with the same checks and errors; built receives that database's state, but for its indexes
// where reuse (the indexes that go with catalog and latest, when given) are found to be the
// image's. REQUIRES: file is empty.
Result<Compacted> write_compacted(RawFileStore& file, const Catalog& catalog,
                                  const LatestRows& latest, const IndexState* reuse,
                                  CompactedState& built) {
  if (reuse != nullptr) {
    QUARN_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> length,
                           write_compacted_once(file, catalog, latest, reuse, built));
    if (length) return Compacted{*length, true};
    QUARN_TRY(file.truncate(0));
    built = CompactedState();
  }
  QUARN_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> length,
                         write_compacted_once(file, catalog, latest, nullptr, built));
  QUARN_CHECK(length.has_value(), "compaction without reuse gave up on it");
  return Compacted{*length, false};
}

}  // namespace

template <Store S>
Status Database<S>::compact_to(const std::string& dest_path) requires std::same_as<S, FileStore> {
  // Replacing the database's own file would pull it from under this handle.
  QUARN_ASSIGN_OR_RETURN(const bool own_file, path_names_file(dest_path, store_.fd()));
  if (own_file) {
    return io_error(IoErrorKind::InvalidInput,
                    "compaction target is the database's own file; use compact instead");
  }
  QUARN_ASSIGN_OR_RETURN(const FileLocation dest, locate_file(dest_path));
  // A database another handle may be writing is not pulled from under that write.
  QUARN_ASSIGN_OR_RETURN(const std::optional<FileWriteLock> dest_lock, lock_regular_file_at(dest));
  CompactedState built;
  // A transaction's staged indexes are an overlay, checked by indexing the rows again.
  const IndexState* reuse = in_transaction() ? nullptr : &indexes_;
  const ImageWriter write = [&](RawFileStore& file) -> Status {
    QUARN_TRY(write_compacted(file, catalog(), latest(), reuse, built));
    return ok_status();
  };
  QUARN_TRY(replace_file_durably(dest, write));
  return ok_status();
}

template <Store S>
Status Database<S>::compact_in_place() requires std::same_as<S, FileStore> {
  if (write_state_ == WriteState::ReadOnly) return check_writable();
  // A handle made without open has no location yet: resolve its path now.
  if (!file_.location) {
    QUARN_ASSIGN_OR_RETURN(file_.location, locate_file(path_));
  }
  // Held until the handle is over the new file: a replacement from a state the file has moved
  // past would drop what other handles wrote.
  QUARN_ASSIGN_OR_RETURN(const std::optional<FileWriteLock> own_lock, lock_file_for_write());
  const int own_fd = store_.fd();
  QUARN_ASSIGN_OR_RETURN(const mode_t mode, file_permissions(own_fd));
  // The new file is locked before it gets the name, so no handle that opens it there writes it
  // before this one is over it.
  std::optional<FileWriteLock> new_lock;
  CompactedState built;
  Compacted written{};
  const IndexState* reuse = in_transaction() ? nullptr : &indexes_;
  Result<RawFileStore> replaced = replace_file_durably(
      *file_.location,
      [&](RawFileStore& file) -> Status {
        QUARN_ASSIGN_OR_RETURN(new_lock, FileWriteLock::acquire(file.fd(), {}));
        QUARN_ASSIGN_OR_RETURN(written, write_compacted(file, catalog(), latest(), reuse, built));
        return ok_status();
      },
      mode);
  if (replaced.ok()) {
    // The handle goes on over the new file, held through its descriptor (the file renamed into
    // place, whatever happens to the name), with the state the rebuild holds: what a reopen of
    // the image would replay, without replaying it.
    FileLocation location = std::move(*file_.location);
    // What the old state held, about what its replacement frees.
    const std::size_t freed = latest().bytes_held() - built.shared_bytes;
    IndexState indexes = written.indexes_reused ? std::move(indexes_) : std::move(built.indexes);
    *this =
        Database(std::move(path_), FileStore(std::move(replaced).value()), std::move(built.catalog),
                 std::move(built.latest), std::move(indexes), kFormatMinor);
    file_ = FileBinding{std::move(location), written.length};
    // Shared tables are this handle's alone now that the old state is gone: packed in place.
    latest_.drop_dead();
    release_freed_memory(freed);
    return ok_status();
  }
  Status done = std::move(replaced).error();
  // Once the rename happened this handle's descriptor holds the old image under no name, where
  // writes would be lost: it keeps serving reads of its state but refuses writes.
  Result<bool> still_own = location_names_file(*file_.location, own_fd);
  if (!still_own.ok() || !still_own.value()) poison_writes();
  return done;
}

template Status Database<FileStore>::compact_to(const std::string&);
template Status Database<FileStore>::compact_in_place();

}  // namespace quarn
