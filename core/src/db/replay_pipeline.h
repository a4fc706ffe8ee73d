// The open of a clean file in one pass: the file is read, its log walked and checked, and its
// state rebuilt, all at once, on three to six threads, through a ring of 1 MiB. An open reads a
// long log front to back three times (the read, the recovery walk, the replay); here the replay
// follows right behind the walk instead of waiting for it, and the walk behind the read.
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

// The state of the file's log, if its image of len bytes is a clean one: a 0.6 log whose
// superblock names no checkpoint, whose every segment is complete with its checksums right, with
// every transaction committed (no abort, none left open) and every segment applying without an
// error. The state is then exactly what recovery and replay give the same bytes. Nothing
// otherwise, and also when the file cannot be read or no thread is to be had: the caller then
// opens the file the ordinary way, which cuts what is torn or reports what is wrong, the same
// error a replay of these bytes gives; so also when a segment is longer than ring_bytes. The
// file is only read.
//
// The threads beside the walk: how many lanes apply the index segments (1 to 3), each a share of
// their entries, and how many decode records ahead of the lane that stores the rows (0 to 2).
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
