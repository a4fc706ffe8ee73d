// The catalog payload codec.
//
// Little-endian; a counted text is a u32 byte length and that many bytes of UTF-8.
//   [0, 2)  payload version, u16 (1 to 5; written as 4, or as 5 where a member has constraints)
//   [2, 4)  entry kind, u16 (1 CreateCollection, 2 NewSchemaVersion)
//   kind 1: collection id u32, name (counted, 1-1023 bytes), schema version u32, field list,
//           index list (v4, v5), primary name (v2-v5: u32 length, 0 = none, else UTF-8 bytes)
//   kind 2: collection id u32, schema version u32, field list, index list (v4, v5)
//   field list: u32 count, per field: path, type, constraints (v3-v5: u32 count, each a tag
//               byte and its data)
//   path: u32 segment count (>= 1), each segment counted (>= 1 byte)
//   type: tag byte 0-11; 8/9 the inner type; 10 u32 count of (path, type, and in v5 its
//         constraints as a field's); 11 u32 count of counted texts
//   index list: u32 count, per index: kind byte (1 Unique, 2 NonUnique), path, counted name
#include "catalog/codec.h"

#include <algorithm>
#include <bit>
#include <string>
#include <type_traits>
#include <utility>

namespace quarn {

namespace {

// Where the fixed head of a payload puts its fields.
constexpr std::size_t kCatalogVersionAt = 0;
// Payloads shorter than 2 bytes fail before the version is read; the kind is read only after the
// version is accepted.
constexpr std::size_t kCatalogKindAt = 2;
constexpr std::size_t kCatalogBodyAt = 4;
// Versions below this, or above the member-constraints version, fail in decode_payload as
// UnknownCatalogPayloadVersion.
constexpr std::uint16_t kOldestCatalogPayloadVersion = 1;

// Tag bytes of the object and enum types (the type's number).
constexpr std::uint8_t kTagOptional = 8;
// Tags below kTagOptional carry no data after the tag; only these four are followed by a body.
constexpr std::uint8_t kTagList = 9;
constexpr std::uint8_t kTagObject = 10;
constexpr std::uint8_t kTagEnum = 11;

// Bounds a reserve by a count read off the data. Every element takes at least one byte, so the
// remaining bytes also bound any real count. For example, a count of 4000000000 with 12 bytes left
// reserves at most 12 entries, and the loop then fails on the short read instead of allocating
// gigabytes.
std::size_t reserve_bound(std::uint32_t count, std::size_t cap, std::size_t remaining) {
  // Every element takes at least one byte, so the remaining bytes bound a real count too.
  return std::min({static_cast<std::size_t>(count), cap, remaining});
}

// A short read is UnexpectedEof, recorded in the decode's reason like every failure of the
// cursor, so that the writer-side check can word its own message.
struct EofReason {
  // Result matches the decoder's own type, so short_read can be returned straight from any take_*.
  template <class T>
  using Result = quarn::Result<T>;
  // Stores UnexpectedEof in the caller's optional, then converts the stored value. Requires reason
  // to be set, which Cursor always does. Because of this, a short read through the cursor sets the
  // reason just as fail() does.
  DbError short_read() const {
    *reason = CatalogDecodeError::UnexpectedEof{};
    return to_db_error(**reason);
  }
  // Points at the optional owned by decode_payload's caller; Cursor passes its address at
  // construction.
  std::optional<CatalogDecodeError>* reason = nullptr;
};

// The codec's byte reader; the decoder reports only the DbError of a failure, the reason stays
// with the caller.
class Cursor : public ByteCursor<EofReason> {
 public:
  // data is the body after the 4-byte head, so position() counts from the body, not from the
  // payload. The version decides which sections the decoders expect. reason must outlive the
  // cursor, since both the adaptor and reason_ refer to it.
  Cursor(ByteSpan data, std::uint16_t version, std::optional<CatalogDecodeError>& reason)
      : ByteCursor(data, 0, EofReason{&reason}), version_(version), reason_(reason) {}

  std::uint16_t version() const { return version_; }

  // Converts before moving: once reason_ takes the error by move, error is left moved-from and can
  // no longer be converted.
  DbError fail(CatalogDecodeError error) {
    DbError db = to_db_error(error);
    reason_ = std::move(error);
    return db;
  }

  // A copy of the next n bytes, which must be UTF-8; the length is tested before anything is
  // allocated.
  Result<std::string> take_text(std::size_t n) {
    // take_span tests n against the remaining bytes first, so a huge n fails as UnexpectedEof and
    // nothing is allocated.
    QUARN_ASSIGN_OR_RETURN(const ByteSpan s, take_span(n));
    return checked_text(s);
  }
  Result<std::string> take_counted_text() {
    // take_len_prefixed tests the u32 length against the bytes left before taking the view.
    QUARN_ASSIGN_OR_RETURN(const ByteSpan s, take_len_prefixed());
    return checked_text(s);
  }

 private:
  // The bytes are checked while still a view and copied only if they are valid UTF-8; a bad name
  // records InvalidUtf8.
  Result<std::string> checked_text(ByteSpan s) {
    if (!is_valid_utf8(s)) return fail(CatalogDecodeError::InvalidUtf8{});
    return std::string(s.begin(), s.end());
  }

  std::uint16_t version_;
  std::optional<CatalogDecodeError>& reason_;
};

// Top-level field constraints appear from version 3 on. Object members carry their own constraints
// only from the member-constraints version (5 in the layout above).
bool carries_constraints(std::uint16_t version) { return version >= 3; }
bool carries_member_constraints(std::uint16_t version) {
  return version >= kCatalogPayloadVersionMemberConstraints;
}
// Versions 1 to 3 have no index list, so their entries decode with whatever indexes the entry type
// starts with.
bool carries_indexes(std::uint16_t version) { return version >= 4; }
bool carries_primary_name(std::uint16_t version) { return version >= 2; }

// ---- encoding ----

void encode_field_path(const FieldPath& path, ByteWriter& out) {
  // The decoder rejects a count of 0 and empty segments, so a path must keep at least one
  // non-empty segment to round-trip.
  out.put_u32(static_cast<std::uint32_t>(path.size()));
  for (const std::string& segment : path.segments()) out.put_len_prefixed(segment);
}

void encode_constraint(const Constraint& constraint, ByteWriter& out) {
  // The tag byte says how many bytes follow: eight for tags 1 to 8, a counted pattern for Regex,
  // and nothing for Email, Url and NonEmpty.
  out.put_u8(static_cast<std::uint8_t>(constraint.tag()));
  std::visit(
      [&out](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, Constraint::MinI64> ||
                      std::is_same_v<C, Constraint::MaxI64>) {
          // Written as the two's-complement u64. decode_constraint casts the raw u64 back, so -1
          // round-trips as 0xFFFFFFFFFFFFFFFF and then back to -1.
          out.put_i64(c.value);
        } else if constexpr (std::is_same_v<C, Constraint::MinF64> ||
                             std::is_same_v<C, Constraint::MaxF64>) {
          // Written as the bit pattern, and the decoder bit_casts it back, so every double, NaN
          // payloads included, returns with identical bits.
          out.put_f64(c.value);
        } else if constexpr (std::is_same_v<C, Constraint::MinU64> ||
                             std::is_same_v<C, Constraint::MaxU64> ||
                             std::is_same_v<C, Constraint::MinLength> ||
                             std::is_same_v<C, Constraint::MaxLength>) {
          out.put_u64(c.value);
        } else if constexpr (std::is_same_v<C, Constraint::Regex>) {
          // Counted text; the decoder checks it as UTF-8 like any name.
          out.put_len_prefixed(c.pattern);
        }
      },
      constraint.value());
}

void encode_constraints(const std::vector<Constraint>& constraints, ByteWriter& out) {
  // u32 count first, so the decoder knows how many tagged constraints to read.
  out.put_u32(static_cast<std::uint32_t>(constraints.size()));
  for (const Constraint& constraint : constraints) encode_constraint(constraint, out);
}

// Declared ahead because object types and field lists encode each other recursively.
void encode_field_list(const std::vector<FieldDef>& fields, bool with_constraints,
                       bool with_member_constraints, ByteWriter& out);

// with_member_constraints: the payload is version 5, so each member's constraints follow its type.
void encode_type(const Type& type, bool with_member_constraints, ByteWriter& out) {
  // The tag is the type's number. The decoder turns a tag below 8 straight back into Type::Kind,
  // so scalar kinds and tags share numbering.
  out.put_u8(type.number());
  switch (type.kind()) {
    case Type::Kind::Optional:
    case Type::Kind::List:
      // The inner type follows with no count or length; the decoder recurses one level deeper.
      encode_type(type.inner(), with_member_constraints, out);
      break;
    case Type::Kind::Object:
      // Members take with_constraints equal to with_member_constraints, so their constraints are
      // written only in version 5. In version 4, has_member_constraints was false, so every
      // member's list was empty and nothing is dropped. This matches decode_type, which reads
      // members with carries_member_constraints.
      encode_field_list(type.members(), with_member_constraints, with_member_constraints, out);
      break;
    case Type::Kind::Enum:
      // Variants are a u32 count then counted texts; the decoder bounds its reserve by the
      // remaining bytes.
      out.put_u32(static_cast<std::uint32_t>(type.variants().size()));
      for (const std::string& variant : type.variants()) out.put_len_prefixed(variant);
      break;
    // Scalar kinds end at their tag byte.
    default:
      break;
  }
}

// A collection's fields or an object's members: a count, then each path, type and (where the
// version carries them) constraints.
void encode_field_list(const std::vector<FieldDef>& fields, bool with_constraints,
                       bool with_member_constraints, ByteWriter& out) {
  // The same layout serves top-level fields and object members; only the two flags differ between
  // the callers.
  out.put_u32(static_cast<std::uint32_t>(fields.size()));
  for (const FieldDef& field : fields) {
    encode_field_path(field.path, out);
    encode_type(field.type, with_member_constraints, out);
    // The encoder always passes true here, since versions 4 and 5 both carry field constraints.
    if (with_constraints) encode_constraints(field.constraints, out);
  }
}

// Whether a member of an object type within type, at any depth, has constraints.
bool has_member_constraints(const Type& type) {
  // Only constraints on object members count; a top-level field's own constraints never raise the
  // version.
  switch (type.kind()) {
    case Type::Kind::Optional:
    case Type::Kind::List:
      return has_member_constraints(type.inner());
    case Type::Kind::Object:
      return std::any_of(type.members().begin(), type.members().end(), [](const FieldDef& m) {
        // Recursing into each member's type finds nested objects, including those inside lists and
        // optionals of members.
        return !m.constraints.empty() || has_member_constraints(m.type);
      });
    default:
      return false;
  }
}

// Decides the payload version: true for any member constraint at any depth, so a payload is 5 only
// when it has to be and stays readable as 4 otherwise.
bool has_member_constraints(const std::vector<FieldDef>& fields) {
  return std::any_of(fields.begin(), fields.end(),
                     [](const FieldDef& field) { return has_member_constraints(field.type); });
}

void encode_indexes(const std::vector<IndexDef>& indexes, ByteWriter& out) {
  out.put_u32(static_cast<std::uint32_t>(indexes.size()));
  for (const IndexDef& index : indexes) {
    // The decoder reads 1 as Unique and 2 as NonUnique, so the enum's value is written shifted by
    // one.
    out.put_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(index.kind) + 1));
    encode_field_path(index.path, out);
    // The decoder rejects an empty name or one longer than kCatalogMaxNameBytes.
    out.put_len_prefixed(index.name);
  }
}

// ---- decoding ----

Result<FieldPath> decode_field_path(Cursor& in) {
  // A bad path is a SchemaError returned directly and never recorded in the cursor's reason;
  // check_catalog_entry_decodes relies on that distinction.
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, in.take_u32());
  if (count == 0) return SchemaError::InvalidFieldPath{};
  std::vector<std::string> segments;
  // The reserve is bounded by the remaining bytes, so a forged count cannot force a large
  // allocation.
  segments.reserve(reserve_bound(count, kCatalogMaxSegmentReserve, in.remaining()));
  for (std::uint32_t i = 0; i < count; ++i) {
    QUARN_ASSIGN_OR_RETURN(std::string segment, in.take_counted_text());
    if (segment.empty()) return SchemaError::InvalidFieldPath{};
    segments.push_back(std::move(segment));
  }
  return FieldPath::make(std::move(segments));
}

Result<Constraint> decode_constraint(Cursor& in) {
  QUARN_ASSIGN_OR_RETURN(const std::uint8_t tag, in.take_u8());
  using Tag = ConstraintTag;
  // Any byte is cast first; values outside the known tags fall through to the default case's
  // error.
  const auto constraint_tag = static_cast<Tag>(tag);
  // The tags with an eight-byte argument are 1 to 8.
  if (constraint_tag >= Tag::MinI64 && constraint_tag <= Tag::MaxLength) {
    // The eight-byte argument is read once and then interpreted per tag, so a short read fails the
    // same way for all eight kinds.
    QUARN_ASSIGN_OR_RETURN(const std::uint64_t raw, in.take_u64());
    switch (constraint_tag) {
      case Tag::MinI64:
        return Constraint(Constraint::MinI64{static_cast<std::int64_t>(raw)});
      case Tag::MaxI64:
        return Constraint(Constraint::MaxI64{static_cast<std::int64_t>(raw)});
      case Tag::MinU64:
        return Constraint(Constraint::MinU64{raw});
      case Tag::MaxU64:
        return Constraint(Constraint::MaxU64{raw});
      case Tag::MinF64:
        return Constraint(Constraint::MinF64{std::bit_cast<double>(raw)});
      case Tag::MaxF64:
        return Constraint(Constraint::MaxF64{std::bit_cast<double>(raw)});
      case Tag::MinLength:
        return Constraint(Constraint::MinLength{raw});
      // The range test leaves MaxLength as the only tag not handled above.
      default:
        return Constraint(Constraint::MaxLength{raw});
    }
  }
  switch (constraint_tag) {
    case Tag::Regex: {
      QUARN_ASSIGN_OR_RETURN(std::string pattern, in.take_counted_text());
      return Constraint(Constraint::Regex{std::move(pattern)});
    }
    case Tag::Email:
      return Constraint(Constraint::Email{});
    case Tag::Url:
      return Constraint(Constraint::Url{});
    case Tag::NonEmpty:
      return Constraint(Constraint::NonEmpty{});
    default:
      // A FormatError, not a CatalogDecodeError, so no reason is recorded.
      return FormatError::InvalidCatalogPayload{"unknown constraint tag " + std::to_string(tag)};
  }
}

Result<std::vector<Constraint>> decode_constraints(Cursor& in) {
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t n, in.take_u32());
  std::vector<Constraint> constraints;
  // The reserve is bounded by the bytes left, since each constraint takes at least its tag byte.
  constraints.reserve(reserve_bound(n, kCatalogMaxConstraintReserve, in.remaining()));
  for (std::uint32_t k = 0; k < n; ++k) {
    QUARN_ASSIGN_OR_RETURN(Constraint constraint, decode_constraint(in));
    constraints.push_back(std::move(constraint));
  }
  return constraints;
}

Result<std::vector<FieldDef>> decode_field_list(Cursor& in, std::uint32_t type_depth,
                                                bool with_constraints);

Result<Type> decode_type(Cursor& in, std::uint32_t depth) {
  // Checked before the tag is read, which bounds recursion on forged input. Top-level types start
  // at depth 0, and each Optional, List or Object adds one, so a type at depth
  // kCatalogMaxTypeNesting still passes and one level deeper fails.
  if (depth > kCatalogMaxTypeNesting) {
    return in.fail(CatalogDecodeError::TypeNestingTooDeep{kCatalogMaxTypeNesting});
  }
  QUARN_ASSIGN_OR_RETURN(const std::uint8_t tag, in.take_u8());
  // Tags 0 to 7 are the scalar kinds, with no body.
  if (tag < kTagOptional) return Type(static_cast<Type::Kind>(tag));
  switch (tag) {
    case kTagOptional: {
      QUARN_ASSIGN_OR_RETURN(Type inner, decode_type(in, depth + 1));
      return Type::optional(std::move(inner));
    }
    case kTagList: {
      QUARN_ASSIGN_OR_RETURN(Type element, decode_type(in, depth + 1));
      return Type::list(std::move(element));
    }
    case kTagObject: {
      // Members' types are read one level deeper; member constraints are read only in version 5
      // payloads.
      QUARN_ASSIGN_OR_RETURN(
          std::vector<FieldDef> members,
          decode_field_list(in, depth + 1, carries_member_constraints(in.version())));
      return Type::object(std::move(members));
    }
    case kTagEnum: {
      QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, in.take_u32());
      std::vector<std::string> variants;
      // Each variant is a counted, UTF-8-checked text; the enum's own rules are left to
      // Type::enumeration.
      variants.reserve(reserve_bound(count, kCatalogMaxListReserve, in.remaining()));
      for (std::uint32_t i = 0; i < count; ++i) {
        QUARN_ASSIGN_OR_RETURN(std::string variant, in.take_counted_text());
        variants.push_back(std::move(variant));
      }
      return Type::enumeration(std::move(variants));
    }
    default:
      // Tags 12 to 255 are rejected, as with constraint tags, without a recorded reason.
      return FormatError::InvalidCatalogPayload{"unknown type tag " + std::to_string(tag)};
  }
}

// A collection's fields or an object's members, their types read at type_depth.
Result<std::vector<FieldDef>> decode_field_list(Cursor& in, std::uint32_t type_depth,
                                                bool with_constraints) {
  // The count is trusted only up to reserve_bound; the loop still reads every element and fails on
  // the first short one.
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, in.take_u32());
  std::vector<FieldDef> fields;
  fields.reserve(reserve_bound(count, kCatalogMaxListReserve, in.remaining()));
  for (std::uint32_t i = 0; i < count; ++i) {
    QUARN_ASSIGN_OR_RETURN(FieldPath path, decode_field_path(in));
    QUARN_ASSIGN_OR_RETURN(Type type, decode_type(in, type_depth));
    std::vector<Constraint> constraints;
    if (with_constraints) {
      // Constraints stay empty for payloads below version 3, or for members below version 5.
      QUARN_ASSIGN_OR_RETURN(constraints, decode_constraints(in));
    }
    fields.push_back(FieldDef{std::move(path), std::move(type), std::move(constraints)});
  }
  return fields;
}

Result<std::vector<FieldDef>> decode_fields(Cursor& in) {
  // Top-level fields start at depth 0, with constraints from version 3 on.
  return decode_field_list(in, 0, carries_constraints(in.version()));
}

Result<std::vector<IndexDef>> decode_indexes(Cursor& in) {
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t count, in.take_u32());
  std::vector<IndexDef> indexes;
  indexes.reserve(reserve_bound(count, kCatalogMaxListReserve, in.remaining()));
  for (std::uint32_t i = 0; i < count; ++i) {
    QUARN_ASSIGN_OR_RETURN(const std::uint8_t kind_byte, in.take_u8());
    // Only the two bytes encode_indexes writes are accepted; anything else records
    // UnknownIndexKind with the byte.
    if (kind_byte != 1 && kind_byte != 2) {
      return in.fail(CatalogDecodeError::UnknownIndexKind{kind_byte});
    }
    QUARN_ASSIGN_OR_RETURN(FieldPath path, decode_field_path(in));
    // The length is read on its own, not through take_counted_text, so an empty or overlong name
    // gets its own error before any bytes are taken.
    QUARN_ASSIGN_OR_RETURN(const std::uint32_t len, in.take_u32());
    if (len == 0) return in.fail(CatalogDecodeError::EmptyIndexName{});
    if (len > kCatalogMaxNameBytes) return in.fail(CatalogDecodeError::IndexNameTooLong{len});
    QUARN_ASSIGN_OR_RETURN(std::string name, in.take_text(len));
    indexes.push_back(IndexDef{std::move(name), std::move(path),
                               kind_byte == 1 ? IndexKind::Unique : IndexKind::NonUnique});
  }
  return indexes;
}

// Length 0 means no primary field, which is how encode_catalog_payload writes a missing one.
Result<std::optional<std::string>> decode_optional_primary_name(Cursor& in) {
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t len, in.take_u32());
  if (len == 0) return std::optional<std::string>();
  if (len > kCatalogMaxNameBytes) return in.fail(CatalogDecodeError::CollectionNameTooLong{len});
  QUARN_ASSIGN_OR_RETURN(std::string name, in.take_text(len));
  return std::optional<std::string>(std::move(name));
}

// Sections are read in the order encode_catalog_payload writes them, each optional one gated by
// the payload version.
Result<CatalogRecordWire> decode_create_collection(Cursor& in) {
  CatalogRecordWire::CreateCollection entry;
  QUARN_ASSIGN_OR_RETURN(entry.collection_id, in.take_u32());
  QUARN_ASSIGN_OR_RETURN(const std::uint32_t name_len, in.take_u32());
  if (name_len == 0) return in.fail(CatalogDecodeError::EmptyCollectionName{});
  if (name_len > kCatalogMaxNameBytes) {
    return in.fail(CatalogDecodeError::CollectionNameTooLong{name_len});
  }
  QUARN_ASSIGN_OR_RETURN(entry.name, in.take_text(name_len));
  QUARN_ASSIGN_OR_RETURN(entry.schema_version, in.take_u32());
  QUARN_ASSIGN_OR_RETURN(entry.fields, decode_fields(in));
  if (carries_indexes(in.version())) {
    QUARN_ASSIGN_OR_RETURN(entry.indexes, decode_indexes(in));
  }
  if (carries_primary_name(in.version())) {
    QUARN_ASSIGN_OR_RETURN(entry.primary_field, decode_optional_primary_name(in));
  }
  return CatalogRecordWire(std::move(entry));
}

// Same as a create entry without a name or primary field.
Result<CatalogRecordWire> decode_new_schema_version(Cursor& in) {
  CatalogRecordWire::NewSchemaVersion entry;
  QUARN_ASSIGN_OR_RETURN(entry.collection_id, in.take_u32());
  QUARN_ASSIGN_OR_RETURN(entry.schema_version, in.take_u32());
  QUARN_ASSIGN_OR_RETURN(entry.fields, decode_fields(in));
  if (carries_indexes(in.version())) {
    QUARN_ASSIGN_OR_RETURN(entry.indexes, decode_indexes(in));
  }
  return CatalogRecordWire(std::move(entry));
}

// Decodes a whole payload; `reason` receives the CatalogDecodeError behind a failure, if any.
Result<CatalogRecordWire> decode_payload(ByteSpan payload,
                                         std::optional<CatalogDecodeError>& reason) {
  // Errors found in the fixed head never reach a cursor, so they are recorded here the same way.
  auto fail = [&reason](CatalogDecodeError error) {
    reason = error;
    return to_db_error(error);
  };
  // The version is judged before the kind's two bytes are required.
  if (payload.size() < kCatalogKindAt) return fail(CatalogDecodeError::UnexpectedEof{});
  // An unknown version is reported even when the kind's bytes are missing, so a 2-byte payload of
  // version 9 names the version, not EOF.
  const auto version = static_cast<std::uint16_t>(load_le(payload, kCatalogVersionAt, 2));
  if (version < kOldestCatalogPayloadVersion || version > kCatalogPayloadVersionMemberConstraints) {
    return fail(CatalogDecodeError::UnknownCatalogPayloadVersion{version});
  }
  if (payload.size() < kCatalogBodyAt) return fail(CatalogDecodeError::UnexpectedEof{});
  const auto kind = static_cast<std::uint16_t>(load_le(payload, kCatalogKindAt, 2));
  if (kind != kCatalogEntryCreateCollection && kind != kCatalogEntryNewSchemaVersion) {
    return fail(CatalogDecodeError::UnknownEntryKind{kind});
  }
  // The cursor starts after the head; any failure through it records its reason in the caller's
  // optional.
  Cursor in(payload.subspan(kCatalogBodyAt), version, reason);
  Result<CatalogRecordWire> entry = kind == kCatalogEntryCreateCollection
                                        ? decode_create_collection(in)
                                        : decode_new_schema_version(in);
  // A failure is passed on as it stands, since its reason, if any, is already recorded.
  if (!entry.ok()) return entry;
  // A payload must be consumed exactly, so appended bytes fail as TrailingBytes.
  if (!in.at_end()) return fail(CatalogDecodeError::TrailingBytes{});
  return entry;
}

// For example, with_got("UnknownEntryKind", 7) gives "UnknownEntryKind { got: 7 }".
std::string with_got(const char* name, std::uint64_t got) {
  return std::string(name) + " { got: " + std::to_string(got) + " }";
}

}  // namespace

// The static_assert in the last branch stops compilation if a new alternative is added without its
// own branch.
std::string CatalogDecodeError::debug() const {
  using E = CatalogDecodeError;
  return std::visit(
      [](const auto& e) -> std::string {
        using A = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<A, E::UnexpectedEof>) {
          return "UnexpectedEof";
        } else if constexpr (std::is_same_v<A, E::UnknownCatalogPayloadVersion>) {
          return with_got("UnknownCatalogPayloadVersion", e.got);
        } else if constexpr (std::is_same_v<A, E::UnknownEntryKind>) {
          return with_got("UnknownEntryKind", e.got);
        } else if constexpr (std::is_same_v<A, E::TrailingBytes>) {
          return "TrailingBytes";
        } else if constexpr (std::is_same_v<A, E::TypeNestingTooDeep>) {
          return "TypeNestingTooDeep { max: " + std::to_string(e.max) + " }";
        } else if constexpr (std::is_same_v<A, E::InvalidUtf8>) {
          return "InvalidUtf8";
        } else if constexpr (std::is_same_v<A, E::CollectionNameTooLong>) {
          return with_got("CollectionNameTooLong", e.got);
        } else if constexpr (std::is_same_v<A, E::EmptyCollectionName>) {
          return "EmptyCollectionName";
        } else if constexpr (std::is_same_v<A, E::IndexNameTooLong>) {
          return with_got("IndexNameTooLong", e.got);
        } else if constexpr (std::is_same_v<A, E::EmptyIndexName>) {
          return "EmptyIndexName";
        } else {
          static_assert(std::is_same_v<A, E::UnknownIndexKind>);
          return with_got("UnknownIndexKind", e.got);
        }
      },
      value_);
}

// Every decode failure becomes InvalidCatalogPayload carrying the debug text, for example
// "TrailingBytes".
DbError to_db_error(const CatalogDecodeError& error) {
  return FormatError::InvalidCatalogPayload{error.debug()};
}

// Version 5 is written only when a member has constraints, otherwise kCatalogPayloadVersion.
// Requires the entry to hold one of the two kinds, since next is used whenever create is null.
Bytes encode_catalog_payload(const CatalogRecordWire& entry) {
  Bytes bytes;
  ByteWriter out(bytes);
  const auto* create = std::get_if<CatalogRecordWire::CreateCollection>(&entry.value());
  const auto* next = std::get_if<CatalogRecordWire::NewSchemaVersion>(&entry.value());
  const std::vector<FieldDef>& fields = create != nullptr ? create->fields : next->fields;
  // Computed before anything is written, because the version goes first and also decides whether
  // member constraints are encoded.
  const bool member_constraints = has_member_constraints(fields);
  out.put_u16(member_constraints ? kCatalogPayloadVersionMemberConstraints
                                 : kCatalogPayloadVersion);
  if (create != nullptr) {
    out.put_u16(kCatalogEntryCreateCollection);
    out.put_u32(create->collection_id);
    out.put_len_prefixed(create->name);
    out.put_u32(create->schema_version);
    // Indexes and the primary name always follow, since every version written carries them.
    encode_field_list(create->fields, true, member_constraints, out);
    encode_indexes(create->indexes, out);
    // A missing primary field is written as an empty text, so an empty name and no name both
    // decode as no name.
    out.put_len_prefixed(create->primary_field.value_or(std::string()));
  } else {
    out.put_u16(kCatalogEntryNewSchemaVersion);
    out.put_u32(next->collection_id);
    out.put_u32(next->schema_version);
    encode_field_list(next->fields, true, member_constraints, out);
    encode_indexes(next->indexes, out);
  }
  return bytes;
}

// Only the DbError is returned; the detailed reason is dropped here.
Result<CatalogRecordWire> decode_catalog_payload(ByteSpan payload) {
  std::optional<CatalogDecodeError> reason;
  return decode_payload(payload, reason);
}

// Encodes the entry and decodes it back, so that an entry whose own bytes would not decode is
// refused with a schema error before it is written.
Status check_catalog_entry_decodes(const CatalogRecordWire& entry) {
  const Bytes payload = encode_catalog_payload(entry);
  std::optional<CatalogDecodeError> reason;
  Result<CatalogRecordWire> decoded = decode_payload(payload, reason);
  if (decoded.ok()) return ok_status();
  // No reason means the failure came from outside the cursor: a SchemaError from a field path, or
  // a FormatError from an unknown tag.
  if (!reason) {
    // Not a decode error of its own (an invalid field path): already a clear refusal.
    if (decoded.error().is<SchemaError>()) return std::move(decoded).error();
    return SchemaError::IncompatibleChange{"catalog entry would not decode: " +
                                           decoded.error().inner_text()};
  }
  using E = CatalogDecodeError;
  // Name faults of a collection, empty or over kCatalogMaxNameBytes, become the usual invalid-name
  // error.
  if (reason->is<E::EmptyCollectionName>() || reason->is<E::CollectionNameTooLong>()) {
    return SchemaError::InvalidCollectionName{};
  }
  std::string why;
  if (reason->is<E::EmptyIndexName>()) {
    why = "index name must not be empty";
  } else if (const auto* too_long = std::get_if<E::IndexNameTooLong>(&reason->value())) {
    why = "index name of " + std::to_string(too_long->got) + " bytes is longer than " +
          std::to_string(kCatalogMaxNameBytes) + " bytes";
  } else if (reason->is<E::TypeNestingTooDeep>()) {
    why = "field type nested more than " + std::to_string(kCatalogMaxTypeNesting) + " levels deep";
  } else if (reason->is<E::InvalidUtf8>()) {
    why = "name or text is not valid UTF-8";
  } else {
    // Other reasons, such as TrailingBytes, keep their debug text.
    why = "catalog entry would not decode: " + reason->debug();
  }
  return SchemaError::IncompatibleChange{std::move(why)};
}

}  // namespace quarn
