// The open of a clean file in one pass: the file is read, its log walked and checked, and its
// state rebuilt, all at once, through a ring of kOpenRingBytes. An open reads a long log front
// to back three times (the read, the recovery walk, the replay); here the replay follows right
// behind the walk instead of waiting for it, and the walk behind the read. Its threads, what each
// owns and waits for, are drawn at the head of replay_pipeline.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "db/replay.h"
#include "pager.h"

namespace quarn {

// Files of this many bytes or more are opened in one pass; below it three threads cost more
// than they save.
inline constexpr std::uint64_t kPipelinedOpenFrom = std::uint64_t{1} << 20;

// The bytes of the file an open holds at once: the walk reads over what the lanes are past.
inline constexpr std::size_t kOpenRingBytes = std::size_t{1} << 20;

// At most this many lanes apply the index segments, each a share of their entries. A lane whose
// share is empty still decodes every index segment, so more than the cores have room for only
// slows the others. default_open_lanes() asks for 2 at most: the third is reached only by tests,
// which ask for it so that the shares do not come out even.
inline constexpr std::size_t kMaxIndexLanes = 3;
// At most this many record decoders run ahead of the row lane, each decoding every
// kRecordDecoders-th block of the log.
inline constexpr std::size_t kRecordDecoders = 2;

// The state of the file's log, if its image of len bytes is a clean one: a log of format minor
// kFormatMinorFramed whose superblock names no checkpoint, whose every segment is complete with
// its checksums right, with every transaction committed (no abort, none left open) and every
// segment applying without an error. The state is then exactly what recovery and replay give the
// same bytes. Nothing otherwise, and also when the file cannot be read or no thread is to be
// had: the caller then opens the file the ordinary way, which cuts what is torn or reports what
// is wrong, the same error a replay of these bytes gives; so also when a segment is longer than
// ring_bytes. The file is only read.
//
// The threads beside the walk and the row lane: how many lanes apply the index segments, each a
// share of their entries (taken as 1 to kMaxIndexLanes), and how many decode records ahead of
// the row lane (taken as kRecordDecoders at most).
struct OpenLanes {
  std::size_t index;
  std::size_t decoders;
};
// As many as the processors this process may use give room for.
OpenLanes default_open_lanes();

std::optional<ReplayedState> replay_clean_file(FileStore& store, std::uint64_t len,
                                               std::size_t ring_bytes = kOpenRingBytes,
                                               OpenLanes lanes = default_open_lanes());

}  // namespace quarn
