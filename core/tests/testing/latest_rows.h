// Test-only entry point: an owned row stored into a LatestRows as the state stores images.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "db/state/latest_rows.h"
#include "record/packed_row.h"
#include "record/row_value.h"

namespace quarn::testing {

// Stores row, packed, under (collection_id, pk), replacing an earlier row.
inline void put_row(LatestRows& rows, std::uint32_t collection_id, ByteSpan pk, const Row& row) {
  rows.put_image(collection_id, pk, pack_row(row));
}

}  // namespace quarn::testing
