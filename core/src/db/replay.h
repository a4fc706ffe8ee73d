// Log replay: the catalog, the latest row per key and the index maps rebuilt from the log, by
// applying its data segments in log order. From format minor kFormatMinorFramed on only committed
// transactions count, and the framing of the whole log is checked before anything is applied.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bytes.h"
#include "catalog/state.h"
#include "db/state/latest_rows.h"
#include "index.h"
#include "record/record_image.h"
#include "result.h"
#include "segments/reader.h"
#include "storage.h"

namespace quarn {

// The state a replay rebuilds.
struct ReplayedState {
  Catalog catalog;
  LatestRows latest;
  IndexState indexes;
};

// Replays the log from data_start into fresh state. Errors: every error of scan_segments; from
// kFormatMinorFramed on marker decode errors and InvalidTxnPayload "nested TxnBegin in replay",
// "TxnCommit outside transaction in replay", "TxnCommit txn_id mismatch in replay", "unclosed
// transaction at end of log (recovery should truncate)"; catalog and index decode and apply errors;
// the errors of apply_record_segment. No partial result.
//
// scanned, when given, is what a strict scan of this very store returned from some offset (the
// segments recovery kept, say): when data_start is the offset of one of them, the replay takes
// its segments from there instead of scanning again, which checks the same bytes the same way.
template <Store S>
Result<ReplayedState> load_catalog_latest_and_indexes(S& store, std::uint64_t data_start,
                                                      std::uint16_t format_minor,
                                                      std::span<const SegmentMeta> scanned = {});

// The same replay from `start` (a segment boundary) into the given state, which the caller
// discards on error.
template <Store S>
Status replay_tail_into(S& store, std::uint64_t start, std::uint16_t format_minor, Catalog& catalog,
                        LatestRows& latest, IndexState& indexes,
                        std::span<const SegmentMeta> scanned = {});

// A replay over an image in memory that walks at least this many segments applies its index
// segments on a second thread, beside the catalog and record segments; below it a second lane
// costs more than it saves.
inline constexpr std::size_t kReplayLanesFrom = 16384;

// Where a row record comes from, which decides how it is applied.
enum class RecordSource {
  // A record segment of the log: a delete removes its key, any other operation stores the row
  // under it.
  Log,
  // A row of a checkpoint: stored as a live row, its operation and schema version not examined.
  Checkpoint,
};

// What a replay works out once per collection for the records it meets from the log: the
// collection's definition and the checks that depend on it alone, and its decoding plan
// (record/record_image.h). Each holds the definition it was made from: clear them whenever the
// catalog changes.
class RecordPlans {
 public:
  // How the rows of the records applied through these plans are stored: at once, or with their
  // keys' places found later, for many keys together (LatestRows::put_image_later), for a replay
  // that reads nothing back until it settles the rows.
  enum class Store : std::uint8_t { Now, Later };
  explicit RecordPlans(Store store = Store::Now) : store_(store) {}
  Store store() const { return store_; }

  struct Collection {
    std::uint32_t collection_id = 0;
    const CollectionInfo* info = nullptr;
    const FieldDef* primary_def = nullptr;
    // A field path of more than one segment: only deletes are applied, as only they are written.
    bool nested = false;
    // Null where the definition has no plan.
    std::optional<RecordImagePlan> plan;
  };
  // The collection with that id as records of the log meet it, or null for one whose records
  // are skipped (no primary field). Errors, as apply_record_segment has them:
  // UnknownCollectionId, PrimaryFieldNotFound; NotImplemented instead of the latter where a field
  // path has more than one segment.
  // The outcome is kept until clear().
  const Result<const Collection*>& resolve(const Catalog& catalog, std::uint32_t collection_id);
  void clear() {
    made_.clear();
    collections_.clear();
    last_ = 0;
  }
  // Where the decoder puts a record, reused from one record to the next.
  DecodedRecordImage& decoded() { return decoded_; }

 private:
  // One collection's outcome: the collection, nothing for a skipped one, or the error.
  struct Outcome {
    std::uint32_t collection_id;
    Result<const Collection*> result;
  };
  std::vector<std::unique_ptr<Collection>> made_;
  std::vector<Outcome> collections_;
  std::size_t last_ = 0;  // the outcome asked for last, when there are any
  DecodedRecordImage decoded_;
  Store store_;
};

// The last steps of apply_record_segment for a record from the log whose collection's plan
// decoded it (schema version, key and image as the plan gave them): the schema version's check,
// then the row stored, as store says.
Status store_planned_record(const RecordPlans::Collection& known, std::uint32_t schema_version,
                            ByteSpan key, ByteSpan image, LatestRows& latest,
                            RecordPlans::Store store = RecordPlans::Store::Now);

// Applies one row record to latest, reading catalog only. From the log, a record of a collection
// without a primary field is skipped. Errors, in order: TruncatedRecordPayload (under 6 bytes),
// UnknownCollectionId; from the log NotImplemented for any record but a delete where a field path
// has more than one segment (such a collection takes deletes and no other write), from a
// checkpoint NoPrimaryKey; PrimaryFieldNotFound (NotImplemented where a path is nested), the
// record decoder's errors; from the log InvalidSchemaVersion (the record's version is not the
// collection's).
// plans, when given, serves the records whose definition has one (from the log only): the
// same result, the same errors, without the general decoder; and its rows are stored as its
// store() says.
Status apply_record_segment(ByteSpan payload, const Catalog& catalog, LatestRows& latest,
                            RecordSource source = RecordSource::Log, RecordPlans* plans = nullptr);

}  // namespace quarn
