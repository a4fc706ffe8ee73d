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
