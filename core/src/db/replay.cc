// Log replay. Application is in log order, so each row record is decoded with the collection
// definition that was current where it stands in the log.
#include "db/replay.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "catalog/codec.h"
#include "db/insert_planner.h"
#include "db/replay_impl.h"
#include "db/workers.h"
#include "file_format.h"
#include "pager.h"
#include "record/payload.h"
#include "record/payload_v2.h"
#include "record/record_image.h"
#include "segments/reader.h"
#include "store_instances.h"
#include "txn.h"

namespace quarn {
namespace replay_detail {

Status apply_committed(const CommittedSegments& committed, Catalog& catalog, LatestRows& latest,
                       IndexState& indexes) {
  ApplyScratch scratch;
  auto one_pass = [&](SegmentType type, ByteSpan payload) {
    return apply_data_segment(type, payload, catalog, latest, indexes, scratch);
  };
  if (!committed.in_memory || committed.walked.size() < kReplayLanesFrom) {
    return committed.for_each(one_pass, /*discard_applied=*/true);
  }

  // Each lane is handed only the state it changes.
  std::vector<IndexEntryView> index_entries;
  auto index_lane = [&indexes, &index_entries](SegmentType type, ByteSpan payload) -> Status {
    if (type != SegmentType::Index) return ok_status();
    return apply_index_segment(payload, indexes, index_entries);
  };
  RecordPlans& plans = scratch.record_plans;
  auto row_lane = [&catalog, &latest, &plans](SegmentType type, ByteSpan payload) -> Status {
    if (type == SegmentType::Index) return ok_status();
    return apply_row_segment(type, payload, catalog, latest, plans);
  };

  ReplayLanes lanes;
  // A lane's failure is reported at the segment it was at: the one whose application failed.
  auto run = [&lanes, &committed](auto& apply, int lane) {
    try {
      Status status = committed.for_each(apply, /*discard_applied=*/lane == ReplayLanes::kRowLane,
                                         &lanes, lane);
      if (!status.ok()) {
        lanes.failure.report(lanes.at[lane].load(), lane, std::move(status).error());
      }
    } catch (...) {
      lanes.failure.report(lanes.at[lane].load(), lane, std::current_exception());
    }
    // Done: the other lane may hand back everything it is past.
    lanes.at[lane].store(std::numeric_limits<std::uint64_t>::max());
  };
  Workers side;
  if (!side.try_start([&run, &index_lane] { run(index_lane, ReplayLanes::kIndexLane); })) {
    // No thread to be had: one pass does it all.
    return committed.for_each(one_pass, /*discard_applied=*/true);
  }
  run(row_lane, ReplayLanes::kRowLane);
  side.join();
  // The first failure in log order is the one a single pass would have met.
  return lanes.failure.take();
}

}  // namespace replay_detail

namespace {

// A collection as the records of the log meet it.
struct LogCollection {
  const CollectionInfo* info;
  const FieldDef* primary_def;
  bool nested;  // has_nested_path
};

// The collection of a record from the log; nothing for one without a primary field, whose
// records are skipped. Errors: UnknownCollectionId, then primary_field_def's, NotImplemented
// instead where a path is nested (such a collection has no record to apply but deletes).
Result<std::optional<LogCollection>> log_collection(const Catalog& catalog,
                                                    std::uint32_t collection_id) {
  const CollectionInfo* info = catalog.get(collection_id);
  if (info == nullptr) return SchemaError::UnknownCollectionId{collection_id};
  if (!info->primary_field) return std::optional<LogCollection>();
  const bool nested = has_nested_path(*info);
  Result<const FieldDef*> primary_def = primary_field_def(*info);
  if (!primary_def.ok()) {
    if (nested) return DbError::NotImplemented{};
    return std::move(primary_def).error();
  }
  return std::optional<LogCollection>(LogCollection{info, primary_def.value(), nested});
}

// Whether a record deletes its key.
bool is_delete_record(ByteSpan payload) {
  return payload.size() > kRecordOpAt &&
         payload[kRecordOpAt] == static_cast<std::uint8_t>(RecordOp::Delete);
}

// A collection with a nested field path takes deletes, which need no values, and refuses every
// other write: NotImplemented for its other records.
Status check_nested_write(bool nested, ByteSpan payload) {
  if (nested && !is_delete_record(payload)) return DbError::NotImplemented{};
  return ok_status();
}

// A record through the general decoder: the row it stores, or the key it deletes.
Status apply_decoded_record(ByteSpan payload, const CollectionInfo& info,
                            const FieldDef& primary_def, LatestRows& latest, bool from_log,
                            RecordPlans::Store store = RecordPlans::Store::Now) {
  // Reused by each call on this thread, so a replayed record allocates nothing of its own.
  thread_local PackedRecordPayload record{0, 0, 0, ScalarValue(ScalarValue::Bool{false}), {}};
  thread_local Bytes key;
  QUARN_TRY(
      decode_record_payload_packed(payload, *info.primary_field, primary_def, info.fields, record));
  key.clear();
  record.pk.append_canonical_key_bytes(key);
  if (from_log) {
    if (record.schema_version != info.schema_version) {
      return SchemaError::InvalidSchemaVersion{info.schema_version, record.schema_version};
    }
    if (record.op == static_cast<std::uint8_t>(RecordOp::Delete)) {
      if (store == RecordPlans::Store::Later) {
        latest.erase_later(info.collection_id, key);
      } else {
        latest.erase(info.collection_id, key);
      }
      return ok_status();
    }
  }
  if (store == RecordPlans::Store::Later) {
    latest.put_image_later(info.collection_id, key, record.image);
  } else {
    latest.put_image(info.collection_id, key, record.image);
  }
  return ok_status();
}

}  // namespace

const Result<const RecordPlans::Collection*>& RecordPlans::resolve(const Catalog& catalog,
                                                                   std::uint32_t collection_id) {
  // Records come in runs of one collection.
  if (last_ < collections_.size() && collections_[last_].collection_id == collection_id) {
    return collections_[last_].result;
  }
  for (std::size_t i = 0; i < collections_.size(); ++i) {
    if (collections_[i].collection_id == collection_id) {
      last_ = i;
      return collections_[i].result;
    }
  }
  auto outcome = [&]() -> Result<const Collection*> {
    QUARN_ASSIGN_OR_RETURN(const std::optional<LogCollection> found,
                           log_collection(catalog, collection_id));
    if (!found) return static_cast<const Collection*>(nullptr);
    auto made = std::make_unique<Collection>();
    made->collection_id = collection_id;
    made->info = found->info;
    made->primary_def = found->primary_def;
    made->nested = found->nested;
    if (!found->nested) {
      made->plan = RecordImagePlan::make(*found->info->primary_field, *found->primary_def,
                                         found->info->fields);
    }
    made_.push_back(std::move(made));
    return static_cast<const Collection*>(made_.back().get());
  };
  collections_.push_back(Outcome{collection_id, outcome()});
  last_ = collections_.size() - 1;
  return collections_.back().result;
}

Status store_planned_record(const RecordPlans::Collection& known, std::uint32_t schema_version,
                            ByteSpan key, ByteSpan image, LatestRows& latest,
                            RecordPlans::Store store) {
  if (schema_version != known.info->schema_version) {
    return SchemaError::InvalidSchemaVersion{known.info->schema_version, schema_version};
  }
  if (store == RecordPlans::Store::Later) {
    latest.put_image_later(known.collection_id, key, image);
  } else {
    latest.put_image(known.collection_id, key, image);
  }
  return ok_status();
}

Status apply_record_segment(ByteSpan payload, const Catalog& catalog, LatestRows& latest,
                            RecordSource source, RecordPlans* plans) {
  const std::optional<std::uint32_t> collection_id = record_collection_id(payload);
  if (!collection_id) return FormatError::TruncatedRecordPayload{};
  if (source == RecordSource::Checkpoint) {
    QUARN_ASSIGN_OR_RETURN(const KeyedCollection keyed, keyed_collection(catalog, *collection_id));
    return apply_decoded_record(payload, *keyed.info, *keyed.primary_def, latest, false);
  }
  if (plans != nullptr) {
    const Result<const RecordPlans::Collection*>& resolved =
        plans->resolve(catalog, *collection_id);
    if (!resolved.ok()) return resolved.error();
    const RecordPlans::Collection* known = resolved.value();
    if (known == nullptr) return ok_status();
    QUARN_TRY(check_nested_write(known->nested, payload));
    DecodedRecordImage& decoded = plans->decoded();
    if (known->plan && known->plan->decode(payload, decoded)) {
      return store_planned_record(*known, decoded.schema_version, decoded.key, decoded.image(),
                                  latest, plans->store());
    }
    return apply_decoded_record(payload, *known->info, *known->primary_def, latest, true,
                                plans->store());
  }
  QUARN_ASSIGN_OR_RETURN(const std::optional<LogCollection> known,
                         log_collection(catalog, *collection_id));
  if (!known) return ok_status();
  QUARN_TRY(check_nested_write(known->nested, payload));
  return apply_decoded_record(payload, *known->info, *known->primary_def, latest, true);
}

QUARN_FOR_EACH_READ_STORE(QUARN_INSTANTIATE_DB_REPLAY)

}  // namespace quarn
