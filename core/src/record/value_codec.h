// The tagged encodings of scalars and row values: written from values or row images, read into
// values or straight into row images. Above both the value types and the row image, which is
// why it is a module of its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "record/packed_row.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "result.h"
#include "schema.h"

namespace quarn {

// What follows the kind byte of a tagged scalar of a primitive kind (the wire table at the head of
// value_codec.cc): a fixed number of bytes, or a u32 length and that many bytes. Every reader of
// tagged scalars, the general decoder and the replay's record decoder (record/record_image.cc),
// and every size check takes the widths from here.
struct TaggedScalarWidth {
  std::uint32_t fixed;  // the bytes, unless length_prefixed
  bool length_prefixed;
};
constexpr TaggedScalarWidth tagged_scalar_width(Type::Kind primitive) {
  switch (primitive) {
    case Type::Kind::Bool:
      return {1, false};
    case Type::Kind::Int64:
    case Type::Kind::Uint64:
    case Type::Kind::Float64:
    case Type::Kind::Timestamp:
      return {8, false};
    case Type::Kind::String:
    case Type::Kind::Bytes:
      return {0, true};
    case Type::Kind::Uuid:
      return {16, false};
    case Type::Kind::Optional:
    case Type::Kind::List:
    case Type::Kind::Object:
    case Type::Kind::Enum:
      break;
  }
  return {0, false};  // no tagged scalar: REQUIRES a primitive
}
// The fewest bytes a tagged scalar of the primitive kind takes, its kind byte included.
constexpr std::uint64_t min_tagged_scalar_size(Type::Kind primitive) {
  const TaggedScalarWidth width = tagged_scalar_width(primitive);
  return 1 + (width.length_prefixed ? 4 : width.fixed);
}

// Appends the kind byte and payload. RecordTypeMismatch when the kinds differ (so for every
// non-primitive type) and for a text or byte string longer than 2^32 - 1 bytes.
Status encode_tagged_scalar(Bytes& out, const ScalarValue& value, const Type& type);
// The same for a value of a row image (record/packed_row.h), read in place: RecordTypeMismatch
// also for a null, list or object.
Status encode_tagged_scalar(Bytes& out, ValueView value, const Type& type);

// Checks in order: no byte (Truncated), kind byte consumed, non-primitive type
// (UnsupportedTypeInV1), kind mismatch, payload (Truncated, then InvalidRecordUtf8).
Result<ScalarValue> decode_tagged_scalar(record::scalar::Cursor& reader, const Type& type);
// The same read with the same checks and errors, appending the value's image
// (record/packed_row.h) to out instead of building it; out may have grown on an error.
Status decode_tagged_scalar_packed(record::scalar::Cursor& reader, const Type& type,
                                   quarn::Bytes& out);

// Room reserved up front for a decoded list, whatever its count field says.
inline constexpr std::size_t kMaxListReserve = 1'048'576;
// Elements of types that encode in zero bytes (objects without members, or whose members are
// all such objects) one encoded value may hold, summed over all its lists: nothing else bounds
// them by the input size.
inline constexpr std::size_t kMaxZeroByteListElements = 1'048'576;

// Appends the value in the format driven by type (tagged scalar, optional flag, list count,
// object members in type order, enum as a String). Errors: RecordTypeMismatch (also for a
// text, byte string or list too long for its 32-bit length, and for more than
// kMaxZeroByteListElements zero-byte list elements), or TruncatedRecordPayload for an object
// member absent from the value.
Status encode_row_value(Bytes& out, const RowValue& value, const Type& type);
// The same for a value of a row image (record/packed_row.h), read in place.
Status encode_row_value(Bytes& out, ValueView value, const Type& type);

// Reads one value of the given type. A list count is refused (TruncatedRecordPayload) when the
// remaining bytes cannot hold that many elements, or when it would take the value past
// kMaxZeroByteListElements zero-byte elements; reservations are at most
// min(count, kMaxListReserve, remaining bytes).
Result<RowValue> decode_row_value(record::scalar::Cursor& reader, const Type& type);
// The same read with the same checks and errors, appending the value's image
// (record/packed_row.h) to out; out may have grown on an error.
Status decode_row_value_packed(record::scalar::Cursor& reader, const Type& type, Bytes& out);

}  // namespace quarn
