// Checkpoints: a snapshot of the whole in-memory state in one checkpoint segment, with the log
// offset behind which replay must go on. Only read: nothing in the engine writes one, and a
// checkpoint that cannot be loaded is passed over in favour of a full replay. This module reads
// and decodes the segment; db/checkpoint_state makes the state from it, applying its records as
// replay does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "bytes.h"
#include "catalog/codec.h"
#include "index.h"
#include "result.h"
#include "storage.h"

namespace quarn {

struct CheckpointPayload {
  std::uint64_t replay_offset = 0;
  std::vector<CatalogRecordWire> catalog_records;
  std::vector<Bytes> record_payloads;  // undecoded, in payload order
  std::vector<IndexEntry> index_entries;
};

// Version 0 only. Errors: InvalidCatalogPayload "unexpected eof" and "trailing bytes in
// checkpoint payload"; UnsupportedVersion 0.<version>; the catalog and index decoders' errors.
Result<CheckpointPayload> decode_checkpoint_payload(ByteSpan payload);

// decode_checkpoint_payload with the index entries decoded as views into payload, held in
// index_storage (cleared first), instead of copies: the result's index_entries stays empty.
Result<CheckpointPayload> decode_checkpoint_payload_views(
    ByteSpan payload, std::vector<IndexEntryView>& index_storage);

// The payload of the checkpoint segment at offset, its checksum checked, or nothing when there
// is none: offset or length 0, an offset outside [kDataStart, store length), or a segment of
// another type. The segment's own payload length decides what is read, bounded by the store
// before anything is allocated. Errors: the store's (a header or payload reaching past the end
// included), the header decoder's, SegmentPayloadChecksumMismatch.
template <Store S>
Result<std::optional<Bytes>> read_checkpoint_payload(S& store, std::uint64_t offset,
                                                     std::uint32_t length);

}  // namespace quarn
