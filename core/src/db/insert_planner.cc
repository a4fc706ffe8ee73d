// Insert planning and the key helpers shared by writes and queries.
#include "db/insert_planner.h"

#include <algorithm>
#include <utility>

#include "record/payload.h"
#include "record/payload_v2.h"
#include "validation.h"

namespace quarn {
namespace {

// Builds an owning entry: the key and primary-key bytes are moved in, while the index name and
// kind come from the definition.
IndexEntry make_entry(const IndexDef& def, Bytes key, Bytes pk, std::uint32_t collection_id,
                      IndexOp op) {
  return IndexEntry{def.name, std::move(key), std::move(pk), collection_id, def.kind, op};
}

// The one rule for the keys a row has in its collection's indexes: one per index whose path
// holds a primitive in the row, in definition order. Each key's canonical bytes are appended to
// keys and found(def, where they start) is called.
template <class Found>
void for_each_index_key(const std::vector<IndexDef>& indexes, RowView row, Bytes& keys,
                        Found found) {
  // A path the row lacks, or one holding a value that is not primitive, yields no key, so that
  // index gets no entry for this row.
  for (const IndexDef& def : indexes) {
    const std::optional<ValueView> value = row.at_path(def.path);
    if (!value || !value->is_primitive()) continue;
    // The key's offset is taken before appending, so found can read its bytes as keys[at,
    // keys.size()) right after the append; later keys only extend the buffer past it.
    const std::size_t at = keys.size();
    append_canonical_key_bytes(*value, keys);
    found(def, at);
  }
}

}  // namespace

// The collection must name a primary field, and that name must match a top-level field; a field
// with that name only at a nested path is not found.
Result<const FieldDef*> primary_field_def(const CollectionInfo& info) {
  if (!info.primary_field) return SchemaError::NoPrimaryKey{info.collection_id};
  const FieldDef* def = find_top_level_field(info.fields, *info.primary_field);
  if (def == nullptr) return SchemaError::PrimaryFieldNotFound{*info.primary_field};
  return def;
}

// True as soon as one field's path is not top-level; an empty field list gives false.
bool has_nested_path(const CollectionInfo& info) {
  return std::any_of(info.fields.begin(), info.fields.end(),
                     [](const FieldDef& def) { return !def.path.is_top_level(); });
}

Result<KeyedCollection> keyed_collection(const Catalog& catalog, std::uint32_t collection_id) {
  const CollectionInfo* info = catalog.get(collection_id);
  if (info == nullptr) return SchemaError::UnknownCollectionId{collection_id};
  QUARN_ASSIGN_OR_RETURN(const FieldDef* primary_def, primary_field_def(*info));
  return KeyedCollection{info, primary_def};
}

InsertPlanner::InsertPlanner(std::shared_ptr<const CollectionInfo> info,
                             const FieldDef* primary_def)
    : info_(std::move(info)), primary_def_(primary_def) {}

// Sorting lets equal names sit side by side, so each run collapses into one Name. For example,
// primary id with fields a, b, a gives a, a, b, id, which becomes names_ a (repeated), b, id.
Result<InsertPlanner> InsertPlanner::make(const Catalog& catalog, std::uint32_t collection_id,
                                          RepeatedNames repeated) {
  std::shared_ptr<const CollectionInfo> info = catalog.get_shared(collection_id);
  if (info == nullptr) return SchemaError::UnknownCollectionId{collection_id};
  if (has_nested_path(*info)) return DbError::NotImplemented{};
  QUARN_ASSIGN_OR_RETURN(const FieldDef* primary_def, primary_field_def(*info));
  if (!primary_def->type.is_primitive()) {
    return ValidationError{{},
                           "primary key field must use a primitive type "
                           "(not optional/list/object/enum)"};
  }
  InsertPlanner planner(info, primary_def);
  planner.keep_repeated_ = repeated == RepeatedNames::KeepValue;
  const std::string& primary = *info->primary_field;
  const std::vector<const FieldDef*> defs = non_pk_defs_in_order(info->fields, primary);

  std::vector<std::string_view> names{primary};
  for (const FieldDef* def : defs) names.push_back(def->path.first());
  std::sort(names.begin(), names.end());
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && names[i] == names[i - 1]) {
      planner.names_.back().repeated = true;
      planner.repeated_names_ = true;
    } else {
      planner.names_.push_back(Name{names[i], false});
    }
  }
  // pk_name_ can only be looked up now, because name_at binary-searches names_, which is complete
  // and ascending only after the loop.
  planner.pk_name_ = planner.name_at(primary);
  // The first field of a name takes it. Under Null, a later required field of the same name (say a
  // second required a) is recorded once, as the first such one, and every plan then fails with
  // InsertMissingField.
  std::vector<bool> taken(planner.names_.size(), false);
  for (const FieldDef* def : defs) {
    const std::size_t name = planner.name_at(def->path.first());
    const bool first = !taken[name];
    taken[name] = true;
    if (!first && !planner.keep_repeated_ && def->type.kind() != Type::Kind::Optional &&
        planner.repeated_required_ == nullptr) {
      planner.repeated_required_ = &def->path.first();
    }
    planner.value_fields_.push_back(ValueField{def, name, first || planner.keep_repeated_});
  }
  // found_ gets one slot per name, so plan can index it by the positions name_at returns.
  planner.found_.resize(planner.names_.size());
  planner.record_values_.reserve(planner.value_fields_.size());
  return planner;
}

// lower_bound relies on names_ ascending. A name absent from the definition trips the check, so it
// is called only with the definition's own names.
std::size_t InsertPlanner::name_at(std::string_view text) const {
  const auto at =
      std::lower_bound(names_.begin(), names_.end(), text,
                       [](const Name& name, std::string_view t) { return name.text < t; });
  QUARN_CHECK(at != names_.end() && at->text == text, "field name missing from the complete row");
  return static_cast<std::size_t>(at - names_.begin());
}

Status InsertPlanner::plan(RowView row) {
  // Both the row's names and names_ ascend, so one walk pairs them; what it finds is checked in
  // the order validate_top_level_row checks it, after the key.
  std::optional<std::string_view> unknown;
  std::size_t fields = 0;
  std::size_t i = 0;
  for (const RowView::Field field : row) {
    ++fields;
    // Every name below the current field is absent from the row. For names a, b, id and row fields
    // a, id, the slot for b is cleared when id is reached. This assumes the row's names ascend.
    for (; i < names_.size() && names_[i].text < field.name; ++i) found_[i].reset();
    if (i < names_.size() && names_[i].text == field.name) {
      found_[i++] = field.value;
    } else if (!unknown) {
      unknown = field.name;
    }
  }
  // Names beyond the row's last field are absent too.
  for (; i < names_.size(); ++i) found_[i].reset();

  const std::string& primary = *info_->primary_field;
  pk_ = found_[pk_name_];
  if (!pk_) return SchemaError::InsertMissingPrimaryKey{primary};
  path_.assign(1, primary);
  QUARN_TRY(validate_value(path_, primary_def_->type, primary_def_->constraints, *pk_));
  // Only the first unknown name is reported, and only after the key has been checked.
  if (unknown) return unknown_field_error(*unknown);
  for (const ValueField& f : value_fields_) {
    QUARN_TRY(validate_top_level_field(*f.def, found_[f.name], path_));
  }
  // Checked only now, as an insert took the values field by field after the validation.
  if (repeated_required_ != nullptr) return SchemaError::InsertMissingField{*repeated_required_};

  // Reaching this point means no field was unknown, so fields equal to names_.size() means every
  // name is present. The row can then be used in place, with no copy.
  if ((!repeated_names_ || keep_repeated_) && fields == names_.size()) {
    // Nothing to add: the row is the complete row.
    row_ = row;
    image_ = row.image();
  } else {
    // The complete row is built in ascending name order, with Null for absent names and for
    // repeated ones under Null, so it matches names_.
    complete_.clear();
    packed_build::count(complete_, names_.size());
    for (std::size_t k = 0; k < names_.size(); ++k) {
      packed_build::name(complete_, names_[k].text);
      if (const std::optional<ValueView> value = complete_value(k)) {
        packed_build::value(complete_, *value);
      } else {
        packed_build::null(complete_);
      }
    }
    // row_ and image_ view complete_, which stays untouched until the next plan or
    // release_large_buffers.
    row_ = RowView(complete_.data());
    image_ = complete_;
  }

  pk_key_.clear();
  append_canonical_key_bytes(*pk_, pk_key_);

  record_values_.clear();
  for (const ValueField& f : value_fields_) {
    // A field that does not take the value logs Null, so a repeated name's later listings record
    // Null under the Null mode.
    record_values_.push_back(RecordFieldView{f.def, f.takes_value ? found_[f.name] : std::nullopt});
  }
  payload_.clear();
  QUARN_TRY(append_record_payload_v2_op(payload_, info_->collection_id, info_->schema_version,
                                        static_cast<std::uint8_t>(RecordOp::Insert), *pk_,
                                        primary_def_->type, record_values_));

  keys_.clear();
  keys_at_.clear();
  add_keys(row_, IndexOp::Insert);
  finish_entries();
  return ok_status();
}

// Unlike plan, every listing of a repeated name reads complete_value, so under Null none of them
// carries the candidate's value.
Status InsertPlanner::replace(RowView old) {
  // A replace logs the complete row: where several fields bear a name, each reads its Null.
  record_values_.clear();
  for (const ValueField& f : value_fields_) {
    record_values_.push_back(RecordFieldView{f.def, complete_value(f.name)});
  }
  payload_.clear();
  QUARN_TRY(append_record_payload_v2_op(payload_, info_->collection_id, info_->schema_version,
                                        static_cast<std::uint8_t>(RecordOp::Replace), *pk_,
                                        primary_def_->type, record_values_));
  // Deletions are appended after the insertions and then rotated to the front. With 2 insertions
  // and 3 deletions, I1 I2 D1 D2 D3 becomes D1 D2 D3 I1 I2. Only keys_at_ moves, so the offsets
  // into keys_ stay valid.
  const std::size_t insertions = keys_at_.size();
  add_keys(old, IndexOp::Delete);
  std::rotate(keys_at_.begin(), keys_at_.begin() + static_cast<std::ptrdiff_t>(insertions),
              keys_at_.end());
  finish_entries();
  return ok_status();
}

void InsertPlanner::add_keys(RowView row, IndexOp op) {
  for_each_index_key(info_->indexes, row, keys_, [&](const IndexDef& def, std::size_t at) {
    keys_at_.push_back(KeyAt{&def, op, at, keys_.size() - at});
  });
}

// Appending to keys_ can reallocate it, so spans taken earlier could dangle. Every entry also
// shares pk_key_.
void InsertPlanner::finish_entries() {
  // Views only now that keys_ no longer grows.
  entries_.clear();
  for (const KeyAt& key : keys_at_) {
    entries_.push_back(IndexEntryView{key.def->name, ByteSpan(keys_).subspan(key.at, key.size),
                                      pk_key_, info_->collection_id, key.def->kind, key.op});
  }
  index_payload_.clear();
  if (!entries_.empty()) append_index_payload(entries_, index_payload_);
}

void InsertPlanner::release_large_buffers() {
  // Buffers are trimmed above 64 KiB (64 << 10). Swapping with an empty Bytes frees the capacity,
  // which clear would keep.
  constexpr std::size_t kKept = std::size_t{64} << 10;
  for (Bytes* buffer : {&payload_, &complete_, &keys_, &index_payload_}) {
    if (buffer->capacity() > kKept) Bytes().swap(*buffer);
  }
  // The views into what was just dropped go with it.
  row_ = RowView();
  image_ = {};
  entries_.clear();
  pk_.reset();
}

std::vector<IndexEntry> index_deletes_for_existing_row(std::uint32_t collection_id,
                                                       const ScalarValue& pk,
                                                       const std::vector<IndexDef>& indexes,
                                                       RowView old_row) {
  // One scratch buffer collects all keys. Each entry copies from its offset to the current end,
  // which at that moment holds only its own key.
  std::vector<IndexEntry> entries;
  const Bytes pk_key = pk.canonical_key_bytes();
  Bytes keys;
  for_each_index_key(indexes, old_row, keys, [&](const IndexDef& def, std::size_t at) {
    entries.push_back(make_entry(def,
                                 Bytes(keys.begin() + static_cast<std::ptrdiff_t>(at), keys.end()),
                                 pk_key, collection_id, IndexOp::Delete));
  });
  return entries;
}

Status check_unique_insertions(const IndexState& indexes, std::uint32_t collection_id,
                               std::span<const IndexEntryView> entries) {
  for (const IndexEntryView& entry : entries) {
    // Only unique insertions are checked. Each is checked against the committed or staged indexes
    // given, not against the other entries in the span.
    if (entry.kind != IndexKind::Unique || entry.op != IndexOp::Insert) continue;
    const std::optional<ByteSpan> owner =
        indexes.unique_lookup(collection_id, entry.index_name, entry.key);
    // A key already owned by the same primary key passes: re-inserting pk 7 with key x, which pk 7
    // owns, succeeds, while pk 8 with key x fails.
    if (owner && !std::equal(owner->begin(), owner->end(), entry.pk.begin(), entry.pk.end())) {
      return SchemaError::UniqueIndexViolation{};
    }
  }
  return ok_status();
}

}  // namespace quarn
