// The fixed area of a new image and the superblock choice of the open sequence.
#pragma once

#include "bytes.h"
#include "file_format.h"
#include "manifest.h"
#include "result.h"
#include "storage.h"
#include "superblock.h"

namespace quarn {

// Lays out the superblock slots of a new image, unsynced: one zero byte at kDataStart - 1 (so the
// image spans the fixed area), slot A with generation 1 and no manifest, slot B a valid superblock
// with every field 0. Write errors are returned at once.
template <Store S>
Status init_superblocks(S& store);

// The newer valid superblock of the two slots (slot A on a tie). Errors: the store's read error
// for an image shorter than kDataStart bytes; SuperblockChecksumMismatch when neither slot is
// valid.
template <Store S>
Result<Superblock> read_and_select_superblock(S& store);

// How long a new image is: the fixed area and one manifest.
inline constexpr std::uint64_t kNewImageSize = kDataStart + kManifestSegmentLen;

// The unit a disk writes whole: a power cut tears a write only between two of them.
inline constexpr std::uint64_t kSectorSize = 512;

// The bytes of a new, empty image whose header says format minor `minor`: the header, slot A
// with generation 1 and no manifest, slot B with generation 2 naming the manifest at kDataStart,
// and that manifest; kNewImageSize bytes.
Bytes new_image_bytes(std::uint16_t minor);

// Lays out a new, empty image of format kFormatMinor in a store that is empty or holds what such a
// layout left when it was cut short (interrupted_layout): everything behind the header in one
// write, a sync, then the header, a sync. Until the header is on the disk the store reads as one
// still to be laid out, so a power cut at any point leaves either that or the whole image.
// REQUIRES: the store is empty or interrupted_layout.
template <Store S>
Status write_new_image(S& store);

// write_new_image for a store in use under its name (a file other handles may open): a failed
// write or sync cuts the store back to empty (best effort) before its error is returned.
template <Store S>
Status write_new_image_in_place(S& store);

}  // namespace quarn
