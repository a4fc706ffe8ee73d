// The decoded form of a row record, shared by the payload codecs of every version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "record/row_value.h"
#include "record/scalar.h"

namespace quarn {

// The operation byte of a row record (frozen numbers). The decoder keeps any byte; only
// Delete is told apart, every other byte stores a row.
enum class RecordOp : std::uint8_t { Insert = 1, Replace = 2, Delete = 3 };

// Payload versions: 2 is written, 1 and 2 are read.
inline constexpr std::uint16_t kRecordPayloadV1 = 1;
inline constexpr std::uint16_t kRecordPayloadV2 = 2;

// Every version opens with its u16 version and puts the collection id, u32, after it: a reader
// finds the collection, and with it the schema to decode by, before decoding.
inline constexpr std::size_t kRecordVersionAt = 0;
inline constexpr std::size_t kRecordCollectionIdAt = 2;
// Then, in both versions, the schema version, u32, and the operation byte; the primary key
// follows them.
inline constexpr std::size_t kRecordSchemaVersionAt = 6;
inline constexpr std::size_t kRecordOpAt = 10;
inline constexpr std::size_t kRecordKeyAt = 11;
static_assert(kRecordCollectionIdAt == kRecordVersionAt + 2);
static_assert(kRecordSchemaVersionAt == kRecordCollectionIdAt + 4);
static_assert(kRecordOpAt == kRecordSchemaVersionAt + 4);
static_assert(kRecordKeyAt == kRecordOpAt + 1);

// The collection id of a row record of either version: the one read of it ahead of a decode.
// Nothing when the payload is too short to hold it.
inline std::optional<std::uint32_t> record_collection_id(ByteSpan payload) {
  if (payload.size() < kRecordCollectionIdAt + 4) return std::nullopt;
  return static_cast<std::uint32_t>(load_le(payload, kRecordCollectionIdAt, 4));
}

// One decoded row operation.
struct RecordPayload {
  std::uint32_t collection_id;
  std::uint32_t schema_version;
  std::uint8_t op;  // as stored; see RecordOp
  ScalarValue pk;
  Row fields;  // the non-primary top-level fields by name; empty for a delete
};

// The same operation with its row as the engine stores it: the image (record/packed_row.h) of
// the fields and the primary key together (for a delete, of the key alone).
struct PackedRecordPayload {
  std::uint32_t collection_id;
  std::uint32_t schema_version;
  std::uint8_t op;
  ScalarValue pk;
  Bytes image;
};

}  // namespace quarn
