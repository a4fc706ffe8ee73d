// The state a checkpoint holds: its decoded payload (checkpoint.h) applied to empty state, its
// records through the same apply as replay's.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "bytes.h"
#include "catalog/state.h"
#include "checkpoint.h"
#include "db/state/latest_rows.h"
#include "index.h"
#include "result.h"
#include "storage.h"

namespace quarn {

struct CheckpointState {
  Catalog catalog;
  LatestRows latest;
  IndexState indexes;
  std::uint64_t replay_offset = 0;
};

// The state the payload describes: its catalog entries applied in order to an empty catalog,
// every record stored as a live row (operation and schema version not examined), its index
// entries applied to an empty index state. Errors: the decoder's; the catalog's refusals;
// TruncatedRecordPayload, UnknownCollectionId, NoPrimaryKey, PrimaryFieldNotFound and the record
// decoder's errors; the index state's refusals.
Result<CheckpointState> state_from_checkpoint_payload(ByteSpan payload);

// The state of the checkpoint segment at offset, or nothing when there is none (as
// read_checkpoint_payload). Errors: read_checkpoint_payload's, then those of
// state_from_checkpoint_payload.
template <Store S>
Result<std::optional<CheckpointState>> try_load_checkpoint_state(S& store, std::uint64_t offset,
                                                                 std::uint32_t length) {
  QUARN_ASSIGN_OR_RETURN(const std::optional<Bytes> payload,
                         read_checkpoint_payload(store, offset, length));
  if (!payload) return std::optional<CheckpointState>();
  QUARN_ASSIGN_OR_RETURN(CheckpointState state, state_from_checkpoint_payload(*payload));
  return std::optional<CheckpointState>(std::move(state));
}

}  // namespace quarn
