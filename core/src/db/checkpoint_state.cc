// A checkpoint's state, made with replay's record apply.
#include "db/checkpoint_state.h"

#include <vector>

#include "db/replay.h"

namespace quarn {

Result<CheckpointState> state_from_checkpoint_payload(ByteSpan payload) {
  // The index entries are views into payload, which lives through this call.
  std::vector<IndexEntryView> index_entries;
  QUARN_ASSIGN_OR_RETURN(CheckpointPayload decoded,
                         decode_checkpoint_payload_views(payload, index_entries));
  CheckpointState state;
  state.replay_offset = decoded.replay_offset;
  for (CatalogRecordWire& entry : decoded.catalog_records) {
    QUARN_TRY(state.catalog.apply_record(std::move(entry)));
  }
  for (const Bytes& record : decoded.record_payloads) {
    QUARN_TRY(apply_record_segment(record, state.catalog, state.latest, RecordSource::Checkpoint));
  }
  for (const IndexEntryView& entry : index_entries) QUARN_TRY(state.indexes.apply(entry));
  return state;
}

}  // namespace quarn
