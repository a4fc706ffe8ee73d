// Compaction: a fresh image holding only the live state, encoded as a new database would log it
// and put in place with a durable rename, so the old image stays whole until the new one is.
#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "db/database.h"
#include "db/helpers.h"
#include "db/memory.h"
#include "db/registration.h"
#include "db/write_impl.h"
#include "durable_file.h"
#include "file_format.h"
#include "manifest.h"
#include "pager.h"
#include "publish.h"
#include "segments/writer.h"
#include "superblock.h"
#include "txn.h"

namespace quarn {
namespace {

// A compacted image: what a new in-memory database's log holds once each collection is
// registered and stepped to its schema version and each live row inserted, every one a commit
// of its own. The same bytes, encoded straight into the file instead of made by those commits:
// the log goes out in runs as it grows, the superblocks are only counted, and the fixed area,
// which names the last two, is written last.
class CompactedImage {
 public:
  explicit CompactedImage(RawFileStore& file) : file_(file) {
    // A new image's log: the manifest that its creation published into slot B.
    slots_.a = Superblock{};
    slots_.a->generation = 1;
    publish_manifest();
  }

  // One framed transaction, with the next id, and its publish.
  Status commit(std::span<const SegmentView> segments) {
    frame(++txn_id_, segments, marker_, run_);
    return publish();
  }
  // The same for a transaction framed already (frame) with the id next_txn_id() gave.
  Status commit_framed(ByteSpan framed) {
    ++txn_id_;
    run_.insert(run_.end(), framed.begin(), framed.end());
    return publish();
  }
  std::uint64_t next_txn_id() const { return txn_id_ + 1; }

  // Appends to out the transaction txn_id framing segments, as commit writes it before its
  // publish; marker is scratch.
  static void frame(std::uint64_t txn_id, std::span<const SegmentView> segments, Bytes& marker,
                    Bytes& out) {
    marker.clear();
    encode_txn_payload_v0(txn_id, marker);
    append_encoded_segment(SegmentType::TxnBegin, marker, out);
    for (const SegmentView& segment : segments) {
      append_encoded_segment(segment.type, segment.payload, out);
    }
    append_encoded_segment(SegmentType::TxnCommit, marker, out);
  }

  // Writes what is held and then the fixed area; the image's length.
  Result<std::uint64_t> finish() {
    QUARN_TRY(flush());
    Bytes fixed;
    fixed.reserve(kDataStart);
    encode_file_header(FileHeader{}, fixed);
    encode_superblock(*slots_.a, fixed);
    encode_superblock(*slots_.b, fixed);
    QUARN_CHECK(fixed.size() == kDataStart, "fixed area of a compacted image");
    QUARN_TRY(file_.write_all_at(0, fixed));
    return run_at_;
  }

 private:
  static constexpr std::size_t kRun = std::size_t{1} << 20;

  std::uint64_t end() const { return run_at_ + run_.size(); }
  Status publish() {
    publish_manifest();
    if (run_.size() >= kRun) return flush();
    return ok_status();
  }
  void publish_manifest() {
    const std::uint64_t manifest_at = end();
    manifest_.clear();
    encode_manifest_v0(ManifestV0{manifest_at, kManifestSegmentLen}, manifest_);
    append_encoded_segment(SegmentType::Manifest, manifest_, run_);
    const Publication next = next_publication(slots_, manifest_at);
    (next.slot == SuperblockSlot::A ? slots_.a : slots_.b) = next.superblock;
  }
  Status flush() {
    QUARN_TRY(file_.write_all_at(run_at_, run_));
    run_at_ += run_.size();
    run_.clear();
    return ok_status();
  }

  RawFileStore& file_;
  Bytes run_;
  std::uint64_t run_at_ = kDataStart;
  Bytes marker_;
  Bytes manifest_;
  std::uint64_t txn_id_ = 0;
  SuperblockSlots slots_;
};

// The state a compacted image replays to, built beside it.
struct CompactedState {
  Catalog catalog;
  LatestRows latest;
  IndexState indexes;
  // The bytes of the old state's tables that latest holds shared rather than rebuilt.
  std::size_t shared_bytes = 0;
};

// The live rows are numbered in the order the image holds them, collection after collection.
// Where planning or rebuilding refused a row: its number, and why.
struct RowFailure {
  std::uint64_t row;
  DbError error;
};

// Consecutive live rows of one collection, planned together.
struct ChunkRows {
  std::size_t collection;  // in the collections being compacted
  LatestRows::Iterator first;
  std::size_t rows;
  std::uint64_t first_row;
};

// What planning a chunk under the current definitions gave, row by row, for the image and for
// the rebuilt state; rows from a failure on are missing.
struct PlannedChunk {
  // An index entry, its bytes in keys.
  struct Entry {
    std::string_view index_name;
    IndexKind kind;
    IndexOp op;
    std::size_t key_at;
    std::size_t key_size;
  };
  // A row whose plan is not its stored self: its key and image in rebuilt.
  struct Rebuilt {
    std::size_t pk_at;
    std::size_t pk_size;
    std::size_t image_at;
    std::size_t image_size;
  };
  struct Row {
    std::size_t framed_end;  // its framed transaction ends here in framed
    std::size_t entries_end;
    std::size_t pk_at;  // its key in keys
    std::size_t pk_size;
    std::optional<Rebuilt> rebuilt;
  };

  void clear() {
    framed.clear();
    keys.clear();
    rebuilt.clear();
    entries.clear();
    rows.clear();
    failure.reset();
    thrown = nullptr;
  }

  Bytes framed;
  Bytes keys;
  Bytes rebuilt;
  std::vector<Entry> entries;
  std::vector<Row> rows;
  std::optional<RowFailure> failure;
  std::exception_ptr thrown;  // what planning threw, to be thrown again where the chunk is read
};

// Plans the live rows a chunk at a time on worker threads, ahead of the two readers that take
// every chunk in order: the image (the framed transactions) and the state rebuild (the index
// entries and the rows whose plan differs from the stored row). A chunk's room is handed to a
// later chunk once both have read it, so that the buffers, once grown, are reused and the
// planning stays a bounded distance ahead.
class ChunkPlanner {
 public:
  static constexpr std::size_t kRowsPerChunk = 1024;
  static constexpr std::size_t kWorkers = 2;
  static constexpr std::size_t kSlots = 2 * kWorkers + 2;
  static constexpr int kReaders = 2;

  // REQUIRES: catalog holds the current definitions; it, collections and latest stay unchanged
  // and outlive the planner. first_txn_id is the id of the first row's transaction.
  ChunkPlanner(const Catalog& catalog, const std::vector<CollectionInfo>& collections,
               const LatestRows& latest, std::uint64_t first_txn_id)
      : catalog_(catalog), collections_(collections), first_txn_id_(first_txn_id) {
    std::uint64_t row = 0;
    for (std::size_t c = 0; c < collections.size(); ++c) {
      std::size_t in_chunk = 0;
      for (auto it = latest.rows_of(collections[c].collection_id).begin(),
                last = latest.rows_of(collections[c].collection_id).end();
           it != last; ++it) {
        if (in_chunk == 0) chunks_.push_back(ChunkRows{c, it, 0, row});
        ++chunks_.back().rows;
        ++row;
        if (++in_chunk == kRowsPerChunk) in_chunk = 0;
      }
    }
    rows_ = row;
    for (std::size_t i = 0; i < std::min(kWorkers, chunks_.size()); ++i) {
      workers_.emplace_back([this] { work(); });
    }
  }
  ChunkPlanner(const ChunkPlanner&) = delete;
  ChunkPlanner& operator=(const ChunkPlanner&) = delete;
  ~ChunkPlanner() {
    stop();
    workers_.clear();
  }

  const std::vector<ChunkRows>& chunks() const { return chunks_; }
  std::uint64_t rows() const { return rows_; }

  // The plan of chunk c once made; null when the planner stopped before making it.
  const PlannedChunk* wait(std::size_t c) {
    Slot& slot = slots_[c % kSlots];
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return slot.made > c / kSlots || stopped_; });
    return slot.made > c / kSlots ? &slot.plan : nullptr;
  }
  // One reader is done with chunk c.
  void release(std::size_t c) {
    {
      const std::lock_guard lock(mutex_);
      ++slots_[c % kSlots].released;
    }
    changed_.notify_all();
  }
  // Ends the planning: every wait wakes, and workers end once the chunk in hand is planned.
  void stop() {
    {
      const std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  std::mutex& mutex() { return mutex_; }
  std::condition_variable& changed() { return changed_; }

 private:
  struct Slot {
    PlannedChunk plan;
    std::size_t made = 0;      // chunks planned into this slot
    std::size_t released = 0;  // readers' releases of them
  };

  void work() {
    // A planner per collection, kept while the chunks it takes stay in one.
    std::optional<InsertPlanner> planner;
    std::size_t planned_for = SIZE_MAX;
    Bytes marker;
    for (;;) {
      const std::size_t c = next_.fetch_add(1, std::memory_order_relaxed);
      if (c >= chunks_.size()) return;
      Slot& slot = slots_[c % kSlots];
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return slot.released >= kReaders * (c / kSlots) || stopped_; });
        if (stopped_) return;
      }
      PlannedChunk& plan = slot.plan;
      plan.clear();
      const ChunkRows& rows = chunks_[c];
      try {
        if (planned_for != rows.collection) {
          planner.reset();
          planned_for = rows.collection;
        }
        plan_chunk(rows, planner, marker, plan);
      } catch (...) {
        plan.thrown = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        ++slot.made;
      }
      changed_.notify_all();
    }
  }

  void plan_chunk(const ChunkRows& rows, std::optional<InsertPlanner>& planner, Bytes& marker,
                  PlannedChunk& plan) {
    const std::uint32_t id = collections_[rows.collection].collection_id;
    auto it = rows.first;
    for (std::size_t i = 0; i < rows.rows; ++i, ++it) {
      const std::uint64_t row = rows.first_row + i;
      const auto entry = *it;
      // Made at a collection's first row: an insert meets the definition's errors only with a
      // row, and every worker meets them at the same one.
      if (!planner) {
        Result<InsertPlanner> made =
            InsertPlanner::make(catalog_, id, InsertPlanner::RepeatedNames::KeepValue);
        if (!made.ok()) {
          plan.failure = RowFailure{row, std::move(made).error()};
          return;
        }
        planner.emplace(std::move(made).value());
      }
      // Planned under the current definition, as an insert into the new database would be.
      if (Status planned = planner->plan(entry.row); !planned.ok()) {
        plan.failure = RowFailure{row, std::move(planned).error()};
        return;
      }
      const std::array both{SegmentView{SegmentType::Index, planner->index_payload()},
                            SegmentView{SegmentType::Record, planner->payload()}};
      CompactedImage::frame(
          first_txn_id_ + row,
          planner->index_entries().empty() ? std::span(both).subspan(1) : std::span(both), marker,
          plan.framed);
      PlannedChunk::Row planned_row{plan.framed.size(), 0, plan.keys.size(),
                                    planner->pk_key().size(), std::nullopt};
      append(plan.keys, planner->pk_key());
      for (const IndexEntryView& index_entry : planner->index_entries()) {
        plan.entries.push_back(PlannedChunk::Entry{index_entry.index_name, index_entry.kind,
                                                   index_entry.op, plan.keys.size(),
                                                   index_entry.key.size()});
        append(plan.keys, index_entry.key);
      }
      planned_row.entries_end = plan.entries.size();
      if (!ByteSpanEq{}(planner->image(), entry.row.image()) ||
          !ByteSpanEq{}(planner->pk_key(), entry.pk)) {
        PlannedChunk::Rebuilt rebuilt{plan.rebuilt.size(), planner->pk_key().size(), 0,
                                      planner->image().size()};
        append(plan.rebuilt, planner->pk_key());
        rebuilt.image_at = plan.rebuilt.size();
        append(plan.rebuilt, planner->image());
        planned_row.rebuilt = rebuilt;
      }
      plan.rows.push_back(planned_row);
    }
  }

  static void append(Bytes& out, ByteSpan bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
  }

  const Catalog& catalog_;
  const std::vector<CollectionInfo>& collections_;
  const std::uint64_t first_txn_id_;
  std::vector<ChunkRows> chunks_;
  std::uint64_t rows_ = 0;
  std::atomic<std::size_t> next_{0};
  std::array<Slot, kSlots> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  // Last: started once the members they use exist, and joined before those go.
  std::vector<std::jthread> workers_;
};

// Rebuilds built's rows and indexes from the planned chunks as the inserts of a new database
// would, meeting the same unique-index errors, on a thread of its own beside the writing of the
// image. A collection whose every row planned to its stored image under its stored key shares
// latest's table instead of copying it row by row: put in that order into an empty table, the
// same images under the same keys are that table, less what it holds of rows replaced or erased.
class StateRebuild {
 public:
  // REQUIRES: what the planner reads, latest and built outlive this rebuild, unchanged but for
  // built's rows and indexes, which it writes until finish().
  StateRebuild(ChunkPlanner& planner, const std::vector<CollectionInfo>& collections,
               const LatestRows& latest, CompactedState& built)
      : planner_(planner), thread_([this, &collections, &latest, &built] {
          try {
            rebuild(collections, latest, built);
          } catch (...) {
            thrown_ = std::current_exception();
            // Its chunks are no longer read: planning more would wait for them for good.
            planner_.stop();
          }
        }) {}
  StateRebuild(const StateRebuild&) = delete;
  StateRebuild& operator=(const StateRebuild&) = delete;
  // Else a rebuild waiting for a chunk that is never planned would never end.
  ~StateRebuild() { planner_.stop(); }

  // Whether the rebuild refused a row numbered below rows.
  bool failed_before(std::uint64_t rows) const {
    return failed_row_.load(std::memory_order_acquire) < rows;
  }

  // Waits for the rows numbered below rows to be rebuilt (the rest may be left undone); the
  // error of the first of them the rebuild refused, if any. Rethrows what the thread threw.
  Status finish(std::uint64_t rows) {
    {
      const std::lock_guard lock(planner_.mutex());
      limit_ = std::min(limit_, rows);
    }
    planner_.changed().notify_all();
    if (thread_.joinable()) thread_.join();
    if (thrown_) std::rethrow_exception(thrown_);
    if (failure_ && failure_->row < rows) return std::move(failure_->error);
    return ok_status();
  }

 private:
  // The rows of the chunks, in order, until the limit; after a refused row the chunks are still
  // read and released, so that the image goes on being planned up to where it fails.
  void rebuild(const std::vector<CollectionInfo>& collections, const LatestRows& latest,
               CompactedState& built) {
    const bool may_share = !latest.is_overlay();
    std::vector<IndexEntryView> entries;
    std::size_t collection = SIZE_MAX;
    std::uint32_t id = 0;
    // Rows so far of the collection that planned to their stored selves, while its table may
    // still be shared.
    std::size_t same = 0;
    bool copying = false;
    auto end_collection = [&] {
      if (collection != SIZE_MAX && !copying && same != 0) {
        built.latest.share_collection(id, latest);
        built.shared_bytes += latest.bytes_of(id);
      }
    };
    const std::vector<ChunkRows>& chunks = planner_.chunks();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      {
        std::unique_lock lock(planner_.mutex());
        if (chunks[c].first_row >= limit_) return;
      }
      const PlannedChunk* plan = planner_.wait(c);
      if (plan == nullptr) return;
      if (chunks[c].collection != collection) {
        end_collection();
        collection = chunks[c].collection;
        id = collections[collection].collection_id;
        same = 0;
        copying = !may_share;
        if (copying) reserve_table(id, latest, built);
      }
      if (!failure_) {
        std::size_t entry_at = 0;
        auto stored = chunks[c].first;
        for (std::size_t i = 0; i < plan->rows.size(); ++i, ++stored) {
          const std::uint64_t row = chunks[c].first_row + i;
          const PlannedChunk::Row& planned = plan->rows[i];
          const ByteSpan keys(plan->keys);
          const ByteSpan pk = keys.subspan(planned.pk_at, planned.pk_size);
          entries.clear();
          for (; entry_at < planned.entries_end; ++entry_at) {
            const PlannedChunk::Entry& e = plan->entries[entry_at];
            entries.push_back(IndexEntryView{e.index_name, keys.subspan(e.key_at, e.key_size), pk,
                                             id, e.kind, e.op});
          }
          if (Status unique = check_unique_insertions(built.indexes, id, entries); !unique.ok()) {
            failure_ = RowFailure{row, std::move(unique).error()};
            failed_row_.store(row, std::memory_order_release);
            break;
          }
          if (!copying && planned.rebuilt) {
            // The rows before this one were their stored selves: they go in as such.
            copying = true;
            reserve_table(id, latest, built);
            std::size_t put = 0;
            for (const auto earlier : latest.rows_of(id)) {
              if (put++ == same) break;
              built.latest.put_image(id, earlier.pk, earlier.row.image());
            }
          }
          if (copying) {
            if (planned.rebuilt) {
              const PlannedChunk::Rebuilt& r = *planned.rebuilt;
              const ByteSpan bytes(plan->rebuilt);
              built.latest.put_image(id, bytes.subspan(r.pk_at, r.pk_size),
                                     bytes.subspan(r.image_at, r.image_size));
            } else {
              built.latest.put_image(id, (*stored).pk, (*stored).row.image());
            }
          } else {
            ++same;
          }
          for (const IndexEntryView& index_entry : entries) {
            const Status applied = built.indexes.apply(index_entry);
            QUARN_CHECK(applied.ok(), "checked index entry refused");
          }
        }
      }
      planner_.release(c);
    }
    if (!failure_) end_collection();
  }

  // Room in the rebuilt table for the rows it will copy, so that it is not copied as it grows.
  static void reserve_table(std::uint32_t id, const LatestRows& latest, CompactedState& built) {
    built.latest.reserve(id, latest.bytes_of(id), latest.size_of(id));
  }

  ChunkPlanner& planner_;
  std::uint64_t limit_ = std::numeric_limits<std::uint64_t>::max();  // under the planner's mutex
  std::optional<RowFailure> failure_;
  std::atomic<std::uint64_t> failed_row_{std::numeric_limits<std::uint64_t>::max()};
  std::exception_ptr thrown_;
  // Last: started once the members it writes exist.
  std::jthread thread_;
};

// Writes the compacted image of catalog and latest into file, as a new database that registers
// every collection, steps it to its schema version and inserts every live row would write it,
// with the same checks and errors; built receives that database's state. The image's length.
Result<std::uint64_t> write_compacted(RawFileStore& file, const Catalog& catalog,
                                      const LatestRows& latest, CompactedState& built) {
  CompactedImage image(file);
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
  StateRebuild rebuild(planner, collections, latest, built);
  // Each row is planned, then checked against the unique keys, then committed, as a new
  // database's insert would be: the first of those steps to fail over the rows in order names
  // the error. fail_at(row, error) gives it for a failure in planning or committing that row.
  auto fail_at = [&](std::uint64_t row, DbError error) -> DbError {
    planner.stop();
    Status earlier = rebuild.finish(row + 1);
    return earlier.ok() ? std::move(error) : std::move(earlier).error();
  };
  const std::vector<ChunkRows>& chunks = planner.chunks();
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const std::uint64_t first_row = chunks[c].first_row;
    const PlannedChunk* plan = rebuild.failed_before(first_row) ? nullptr : planner.wait(c);
    if (plan == nullptr) {
      // The rebuild refused an earlier row, or threw.
      planner.stop();
      Status refused = rebuild.finish(first_row);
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
      if (Status committed = image.commit_framed(framed.subspan(at, end - at)); !committed.ok()) {
        return fail_at(first_row + i, std::move(committed).error());
      }
      at = end;
    }
    if (plan->failure) return fail_at(plan->failure->row, plan->failure->error);
    planner.release(c);
  }
  Result<std::uint64_t> written = image.finish();
  planner.stop();
  QUARN_TRY(rebuild.finish(planner.rows()));
  return written;
}

// Whether path names the file open as fd (same device and inode), whatever its spelling.
Result<bool> path_names_file(const std::string& path, int fd) {
  QUARN_TRY(check_no_nul(path));
  struct stat own;
  if (::fstat(fd, &own) != 0) return io_error_from_errno(errno);
  struct stat at_path;
  if (::stat(path.c_str(), &at_path) != 0) {
    if (errno == ENOENT) return false;
    return io_error_from_errno(errno);
  }
  return own.st_dev == at_path.st_dev && own.st_ino == at_path.st_ino;
}

// The write lock of the regular file at location, if one is there that this process may open
// for writing; nothing otherwise, for the replacement to report what is wrong. Errors:
// file_busy_error() while another handle holds it.
Result<std::optional<FileWriteLock>> lock_file_at(const FileLocation& location) {
  const int fd = retry_on_eintr([&] {
    return ::openat(location.dir.fd(), location.name.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  });
  if (fd < 0) return std::optional<FileWriteLock>();
  const OwnedFd file(fd);
  struct stat st;
  if (::fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<FileWriteLock>();
  QUARN_ASSIGN_OR_RETURN(std::optional<FileWriteLock> lock,
                         FileWriteLock::acquire(file.fd(), FileWriteLock::kWriteWait));
  if (!lock) return file_busy_error();
  return lock;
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
  QUARN_ASSIGN_OR_RETURN(const std::optional<FileWriteLock> dest_lock, lock_file_at(dest));
  CompactedState built;
  const ImageWriter write = [&](RawFileStore& file) -> Status {
    QUARN_TRY(write_compacted(file, catalog(), latest(), built));
    return ok_status();
  };
  QUARN_TRY(replace_file_durably(dest, write));
  return ok_status();
}

template <Store S>
Status Database<S>::compact_in_place() requires std::same_as<S, FileStore> {
  if (read_only_) return check_writable();
  // A handle made without open has no location yet: resolve its path now.
  if (!location_) {
    QUARN_ASSIGN_OR_RETURN(location_, locate_file(path_));
  }
  // Held until the handle is over the new file: a replacement from a state the file has moved
  // past would drop what other handles wrote.
  QUARN_ASSIGN_OR_RETURN(const std::optional<FileWriteLock> own_lock, lock_file_for_write());
  const int own_fd = store_.fd();
  struct stat own;
  if (::fstat(own_fd, &own) != 0) return io_error_from_errno(errno);
  // The new file is locked before it gets the name, so no handle that opens it there writes it
  // before this one is over it.
  std::optional<FileWriteLock> new_lock;
  CompactedState built;
  std::uint64_t image_len = 0;
  Result<RawFileStore> replaced = replace_file_durably(
      *location_,
      [&](RawFileStore& file) -> Status {
        QUARN_ASSIGN_OR_RETURN(new_lock, FileWriteLock::acquire(file.fd(), {}));
        QUARN_ASSIGN_OR_RETURN(image_len, write_compacted(file, catalog(), latest(), built));
        return ok_status();
      },
      static_cast<mode_t>(own.st_mode & 07777));
  if (replaced.ok()) {
    // The handle goes on over the new file, held through its descriptor (the file renamed into
    // place, whatever happens to the name), with the state the rebuild holds: what a reopen of
    // the image would replay, without replaying it.
    FileLocation location = std::move(*location_);
    // What the old state held, about what its replacement frees.
    const std::size_t freed = latest().bytes_held() - built.shared_bytes;
    *this =
        Database(std::move(path_), FileStore(std::move(replaced).value()), std::move(built.catalog),
                 std::move(built.latest), std::move(built.indexes), kFormatMinor);
    location_ = std::move(location);
    file_end_ = image_len;
    // Shared tables are this handle's alone now that the old state is gone: packed in place.
    latest_.drop_dead();
    release_freed_memory(freed);
    return ok_status();
  }
  Status done = std::move(replaced).error();
  // Once the rename happened this handle's descriptor holds the old image under no name, where
  // writes would be lost: it keeps serving reads of its state but refuses writes.
  Result<bool> still_own = location_names_file(*location_, own_fd);
  if (!still_own.ok() || !still_own.value()) write_poisoned_ = true;
  return done;
}

template Status Database<FileStore>::compact_to(const std::string&);
template Status Database<FileStore>::compact_in_place();

}  // namespace quarn
