// Tail recovery: where the durable part of the log ends. A segment still being written when the
// process stopped, and in format 0.6 a transaction without its commit marker, lie past that end;
// so does anything a power cut left behind the log that acknowledged calls wrote. Any other
// damage is an error, never cut off.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "result.h"
#include "segments/reader.h"
#include "storage.h"

namespace quarn {

// The offset at which the durable log ends (the store length when nothing is to be cut). Walks
// the complete segments from data_start, checking every header and every payload checksum but
// those of checkpoint and spill segments; only reads. In minor 6 the walk also checks the
// transaction framing and cuts back to the begin marker of an unfinished transaction.
// Errors: the store's; a complete header that does not decode; SegmentPayloadChecksumMismatch;
// in minor 6 marker decode errors and InvalidTxnPayload "nested TxnBegin before TxnCommit",
// "TxnCommit outside transaction", "TxnCommit txn_id does not match TxnBegin".
template <Store S>
Result<std::uint64_t> truncate_end_for_recovery(S& store, std::uint64_t data_start,
                                                std::uint16_t format_minor);
// The same, leaving in kept the walk's segments that lie before the returned end: what a strict
// scan from data_start of the store cut to that end returns.
//
// acknowledged, when given, is where the log ends that calls which returned wrote
// (acknowledged_end). A power cut may leave anything past it: there the log also ends, instead of
// failing, at the first segment whose header does not decode or whose payload checksum fails, at
// a marker that does not decode, and at a marker that breaks the framing; as at a torn segment,
// at the begin marker of a transaction left open there, else where the last good segment ends.
// Before it every check is as strict as above.
template <Store S>
Result<std::uint64_t> truncate_end_for_recovery(S& store, std::uint64_t data_start,
                                                std::uint16_t format_minor,
                                                std::vector<SegmentMeta>& kept,
                                                std::optional<std::uint64_t> acknowledged = {});

// Where the log ends that every call which returned had written, as the superblocks tell: the end
// of the manifest the newest valid superblock names, where that manifest checks out (a complete
// segment at the offset named, of type Manifest, its header and payload checksums right, naming
// its own offset and the length 50); else the same for the other valid superblock; nothing when
// neither checks out. A publish syncs the log and
// its manifest before it writes the superblock naming them: what lies past that end is at most
// the write of a call that had not returned. Errors: the store's.
template <Store S>
Result<std::optional<std::uint64_t>> acknowledged_end(S& store);

}  // namespace quarn
