// Tail recovery: where the durable log ends, for unframed and framed logs.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/recover.h"
#include "manifest.h"
#include "superblock.h"
#include "testing/log_images.h"
#include "testing/matchers.h"

namespace quarn {
namespace db_recover_test {
namespace {

using testing::cat;
using testing::ErrorRenders;
using testing::IsOkAndHolds;

// One recovery scenario. `image` is the whole store image. `safe_end` is an absolute offset. A
// non-empty `error` means the call must fail with exactly that rendering.
struct RecoveryCase {
  std::string name;
  std::uint16_t minor;
  Bytes image;
  std::uint64_t safe_end;  // when error is empty
  std::string error;
};

// The first byte after the creation manifest, which `image_with_log` places at `kDataStart`.
// `ok_case` and `BoundedCase` give their offsets relative to this point, so the tables stay
// independent of the fixed area's size.
constexpr std::uint64_t kLogStart = kDataStart + kManifestSegmentLen;

Bytes seg_record(std::int64_t id) {
  return testing::segment(SegmentType::Record, testing::user_record(id, "n"));
}
Bytes seg_index() { return testing::segment(SegmentType::Index, testing::by_name_payload("n", 1)); }
Bytes begin(std::uint64_t id) { return testing::marker(SegmentType::TxnBegin, id); }
Bytes commit(std::uint64_t id) { return testing::marker(SegmentType::TxnCommit, id); }
Bytes abort_marker(std::uint64_t id) { return testing::marker(SegmentType::TxnAbort, id); }
Bytes manifest() { return testing::segment(SegmentType::Manifest, Bytes(18, 0)); }
// Takes the first `n` bytes, so `n` must not exceed `bytes.size()`. Cutting a segment this way
// models a write torn partway through.
Bytes first(const Bytes& bytes, std::size_t n) {
  return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// A case whose log follows the creation manifest.
RecoveryCase ok_case(std::string name, std::uint16_t minor, const Bytes& log,
                     std::uint64_t safe_in_log) {
  // `safe_in_log` is relative to `kLogStart`. For example, `safe_in_log == 0` expects recovery to
  // keep only the creation manifest.
  return {std::move(name), minor, testing::image_with_log(minor, log), kLogStart + safe_in_log, ""};
}
RecoveryCase error_case(std::string name, std::uint16_t minor, const Bytes& log,
                        std::string error) {
  // `safe_end` stays 0 here; it is never compared because the case expects `error`.
  return {std::move(name), minor, testing::image_with_log(minor, log), 0, std::move(error)};
}
// The fixed area alone followed by `tail`.
RecoveryCase bare_case(std::string name, std::uint16_t minor, const Bytes& tail) {
  // Cuts the image back to `kDataStart`, dropping even the creation manifest, so `tail` sits where
  // the first segment would start. Every bare case expects nothing after `kDataStart` to survive.
  Bytes image = first(testing::image_with_log(minor), kDataStart);
  testing::append(image, tail);
  return {std::move(name), minor, image, kDataStart, ""};
}

std::vector<RecoveryCase> cases() {
  // `txn1` is a complete transaction followed by a manifest. `open2` begins transaction 2 and
  // never commits it.
  const Bytes txn1 = cat({begin(1), seg_index(), seg_record(1), commit(1), manifest()});
  const Bytes open2 = cat({begin(2), seg_index(), seg_record(2)});
  // The trailing `true` yields a segment whose payload checksum does not match, as the
  // `RowPayloadChecksum` case expects.
  Bytes bad_row = testing::segment(SegmentType::Record, testing::user_record(1, "n"), true);
  // A header that claims 2^64 - 1 payload bytes: torn, not an overflow.
  Bytes huge;
  encode_segment_header(SegmentHeader{~std::uint64_t{0}, 0, SegmentType::Record}, huge);
  Bytes type12 = seg_record(1);
  // Overwrites the segment's type byte in place. Recovery reports type 12 as unsupported version
  // 0.12 rather than as a torn tail.
  type12[kSegmentTypeAt] = 12;
  // One byte short of the 24 a marker payload must have.
  Bytes short_commit = testing::segment(SegmentType::TxnCommit, Bytes(23, 0));
  Bytes garbage_begin = testing::segment(SegmentType::TxnBegin, Bytes(3, 1));

  std::vector<RecoveryCase> out;
  // Each minor version gets the same framing cases. The prefix keeps the parameter names unique
  // across versions.
  for (const std::uint16_t minor : std::vector<std::uint16_t>{3, 5, 6}) {
    const std::string m = "Minor" + std::to_string(minor);
    out.push_back(bare_case(m + "EmptyDataArea", minor, {}));
    out.back().safe_end = kDataStart;
    // One or 31 stray bytes are dropped as a torn tail. In contrast, the 32 zero bytes of
    // `ZeroBytesAfterLastSegment` are read as a header, and the bad magic bytes in it fail the
    // recovery.
    out.push_back(bare_case(m + "OneStrayByte", minor, Bytes(1, 0x51)));
    out.push_back(bare_case(m + "ThirtyOneStrayBytes", minor, Bytes(31, 0x51)));
    // The second record is cut after 40 bytes, so the safe end is the end of the first record.
    out.push_back(ok_case(m + "PayloadCutShort", minor,
                          cat({seg_record(1), first(seg_record(2), 40)}), seg_record(1).size()));
    out.push_back(
        ok_case(m + "HugePayloadLength", minor, cat({seg_record(1), huge}), seg_record(1).size()));
    out.push_back(error_case(m + "ZeroBytesAfterLastSegment", minor,
                             cat({seg_record(1), Bytes(32, 0)}),
                             "format error: bad segment magic bytes: expected \"QSG0\", got [00, "
                             "00, 00, 00]"));
    out.push_back(error_case(m + "RowPayloadChecksum", minor, bad_row,
                             "format error: segment payload checksum mismatch"));
    out.push_back(error_case(m + "SegmentType12", minor, type12,
                             "format error: unsupported format version 0.12"));
    // Both segments carry bad checksums yet are kept in full. This shows payload checksums are
    // verified for record segments but not for these two types.
    Bytes spill_and_checkpoint =
        cat({testing::segment(SegmentType::TempSpill, Bytes(10, 1), true),
             testing::segment(SegmentType::Checkpoint, Bytes(10, 1), true)});
    out.push_back(ok_case(m + "SpillAndCheckpointChecksumsNotChecked", minor, spill_and_checkpoint,
                          spill_and_checkpoint.size()));
  }
  // The following cases depend on transaction framing, which only minor 6 enforces.
  const std::size_t t1 = txn1.size();
  out.push_back(ok_case("Minor6CompleteCommit", 6, txn1, t1));
  // The open transaction is dropped, so the safe end falls back to the begin marker of transaction
  // 2, which is the end of `txn1`.
  out.push_back(ok_case("Minor6UnfinishedTransaction", 6, cat({txn1, open2}), t1));
  out.push_back(ok_case("Minor6UnfinishedTransactionWithTornTail", 6,
                        cat({txn1, open2, first(seg_record(3), 50)}), t1));
  // A commit marker cut after 40 bytes does not close transaction 2, so it still counts as open
  // and is dropped.
  out.push_back(ok_case("Minor6CommitMarkerTorn", 6, cat({txn1, open2, first(commit(2), 40)}), t1));
  // Minor 5 does not treat `open2` as unfinished and keeps it whole, ending at `t1 +
  // open2.size()`.
  out.push_back(
      ok_case("Minor5UnfinishedTransactionKept", 5, cat({txn1, open2}), t1 + open2.size()));
  // An abort with id 9 still closes transaction 1. The record after the abort lies outside any
  // transaction and is kept.
  out.push_back(ok_case("Minor6AbortClosesWithoutIdCheck", 6,
                        cat({begin(1), seg_record(1), abort_marker(9), seg_record(2)}),
                        cat({begin(1), seg_record(1), abort_marker(9), seg_record(2)}).size()));
  // The abort marker alone is 56 bytes, the same length `last_manifest_at` counts for each marker.
  out.push_back(ok_case("Minor6AbortOutsideTransaction", 6, cat({abort_marker(1)}), 56));
  // Segments outside any begin/commit pair are durable as soon as they are complete.
  out.push_back(
      ok_case("Minor6UnframedSegmentsCountAsDurable", 6,
              cat({testing::segment(SegmentType::Catalog, testing::create_users()), seg_record(1)}),
              cat({testing::segment(SegmentType::Catalog, testing::create_users()), seg_record(1)})
                  .size()));
  out.push_back(error_case("Minor6CommitIdMismatch", 6, cat({begin(1), seg_record(1), commit(2)}),
                           "format error: invalid transaction marker payload: TxnCommit txn_id "
                           "does not match TxnBegin"));
  out.push_back(error_case("Minor6NestedBegin", 6, cat({begin(1), begin(2)}),
                           "format error: invalid transaction marker payload: nested TxnBegin "
                           "before TxnCommit"));
  // The nesting error wins over the malformed payload, so the open transaction is checked before
  // the second begin's payload is decoded.
  out.push_back(error_case("Minor6NestedBeginWithGarbagePayload", 6, cat({begin(1), garbage_begin}),
                           "format error: invalid transaction marker payload: nested TxnBegin "
                           "before TxnCommit"));
  out.push_back(error_case("Minor6CommitOutsideTransaction", 6, cat({commit(1)}),
                           "format error: invalid transaction marker payload: TxnCommit outside "
                           "transaction"));
  // The length error wins over "outside transaction", so a commit payload is decoded before its
  // placement is judged.
  out.push_back(error_case("Minor6ShortCommitOutsideTransaction", 6, short_commit,
                           "format error: invalid transaction marker payload: expected 24 bytes, "
                           "got 23"));
  return out;
}

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

TEST_P(RecoveryTest, FindsTheSafeEnd) {
  const RecoveryCase& c = GetParam();
  VecStore store(c.image);
  auto result = truncate_end_for_recovery(store, kDataStart, c.minor);
  if (c.error.empty()) {
    EXPECT_THAT(result, IsOkAndHolds(c.safe_end));
  } else {
    EXPECT_THAT(result, ErrorRenders(c.error));
  }
  // Recovery only computes the end and must never modify the store; truncation is the caller's
  // job.
  EXPECT_EQ(store.bytes(), c.image);
}

// What recovery keeps is what a strict scan of the log cut to the safe end finds, so the open
// can replay it without a second walk.
TEST_P(RecoveryTest, KeepsWhatAScanOfTheCutLogFinds) {
  const RecoveryCase& c = GetParam();
  // Error cases have no end to cut to.
  if (!c.error.empty()) return;
  VecStore store(c.image);
  std::vector<SegmentMeta> kept;
  ASSERT_OK_AND_ASSIGN(const std::uint64_t end,
                       truncate_end_for_recovery(store, kDataStart, c.minor, kept));
  ASSERT_OK(store.truncate(end));
  // A strict scan would fail on any torn or faulty byte left after `end`. The kept segments must
  // match the scan exactly, in order.
  EXPECT_THAT(scan_segments(store, kDataStart), IsOkAndHolds(kept));
}

// gtest requires parameter names to be unique and made of letters, digits and underscores, which
// every case name satisfies.
INSTANTIATE_TEST_SUITE_P(Logs, RecoveryTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<RecoveryCase>& p) {
                           return p.param.name;
                         });

// With the end of the acknowledged log given (`acknowledged` bytes into the log after the creation
// manifest): a fault past it ends the log, at the begin of a transaction open there, else where
// the last good segment ends; before it, the same fault fails as without an end.
struct BoundedCase {
  std::string name;
  std::uint16_t minor;
  Bytes log;
  std::uint64_t acknowledged;
  // Relative to `kLogStart`, like `acknowledged`.
  std::uint64_t safe_in_log;  // when error is empty
  std::string error;
};

std::vector<BoundedCase> bounded_cases() {
  const Bytes txn1 = cat({begin(1), seg_index(), seg_record(1), commit(1), manifest()});
  const std::uint64_t t1 = txn1.size();
  const Bytes txn2 = cat({begin(2), seg_record(2), commit(2), manifest()});
  const Bytes bad_row = testing::segment(SegmentType::Record, testing::user_record(1, "n"), true);
  Bytes type12 = seg_record(3);
  type12[kSegmentTypeAt] = 12;
  const Bytes short_commit = testing::segment(SegmentType::TxnCommit, Bytes(23, 0));
  const std::string kChecksum = "format error: segment payload checksum mismatch";
  // Each case with `acknowledged == t1` places its fault after `t1`. The result is `t1`, which is
  // also the begin of any transaction open there. A fault at or before the acknowledged end fails
  // exactly as unbounded recovery would.
  return {
      {"ZerosPastTheEnd", 6, cat({txn1, Bytes(4096, 0)}), t1, t1, ""},
      {"UndecodableHeaderPastTheEnd", 6, cat({txn1, type12, txn2}), t1, t1, ""},
      {"PayloadChecksumInATransactionPastTheEnd", 6,
       cat({txn1, begin(2), bad_row, commit(2), manifest()}), t1, t1, ""},
      {"MarkerThatDoesNotDecodePastTheEnd", 6, cat({txn1, short_commit, txn2}), t1, t1, ""},
      {"CommitOutsideATransactionPastTheEnd", 6, cat({txn1, commit(5), txn2}), t1, t1, ""},
      {"NestedBeginPastTheEnd", 6, cat({txn1, begin(2), seg_record(2), txn2}), t1, t1, ""},
      {"CommitOfAnotherTransactionPastTheEnd", 6, cat({txn1, begin(2), seg_record(2), commit(3)}),
       t1, t1, ""},
      {"CompleteTransactionsPastTheEndAreKept", 6, cat({txn1, txn2, Bytes(64, 0)}), t1,
       t1 + txn2.size(), ""},
      {"Minor5ZerosPastTheEnd", 5, cat({txn1, seg_record(2), Bytes(64, 0)}), t1,
       t1 + seg_record(2).size(), ""},
      {"PayloadChecksumBeforeTheEnd", 6, cat({txn1, bad_row, txn2}), t1 + bad_row.size() + 1, 0,
       kChecksum},
      {"CommitOutsideATransactionBeforeTheEnd", 6, cat({txn1, commit(5), txn2}), t1 + txn2.size(),
       0, "format error: invalid transaction marker payload: TxnCommit outside transaction"},
      {"ZerosBeforeTheEnd", 6, cat({txn1, Bytes(64, 0)}), t1 + 64, 0,
       "format error: bad segment magic bytes: expected \"QSG0\", got [00, 00, 00, 00]"},
  };
}

class BoundedRecoveryTest : public ::testing::TestWithParam<BoundedCase> {};

TEST_P(BoundedRecoveryTest, EndsTheLogAtAFaultPastTheAcknowledgedEnd) {
  const BoundedCase& c = GetParam();
  VecStore store(testing::image_with_log(c.minor, c.log));
  std::vector<SegmentMeta> kept;
  auto end =
      truncate_end_for_recovery(store, kDataStart, c.minor, kept, kLogStart + c.acknowledged);
  if (!c.error.empty()) {
    EXPECT_THAT(end, ErrorRenders(c.error));
    return;
  }
  // Only checked when no error is expected, so `end.value()` below is safe to take.
  ASSERT_THAT(end, IsOkAndHolds(kLogStart + c.safe_in_log));
  ASSERT_OK(store.truncate(end.value()));
  EXPECT_THAT(scan_segments(store, kDataStart), IsOkAndHolds(kept));
}

INSTANTIATE_TEST_SUITE_P(Logs, BoundedRecoveryTest, ::testing::ValuesIn(bounded_cases()),
                         [](const ::testing::TestParamInfo<BoundedCase>& p) {
                           return p.param.name;
                         });

// Where the manifest of published_image lies: behind a transaction of one record.
std::uint64_t last_manifest_at() { return kLogStart + 56 + seg_record(1).size() + 56; }

// A transaction and its manifest (naming `named`) after the creation manifest, with slot A
// written as the publish of generation 3 naming manifest_at.
Bytes published_image(std::uint64_t manifest_at, std::uint64_t named = last_manifest_at()) {
  // The manifest's payload names `named` as its own offset. A mismatch between the two is what
  // `NewestNamesAManifestNamingAnotherOffset` exercises.
  Bytes image = testing::image_with_log(
      6, cat({begin(1), seg_record(1), commit(1),
              testing::segment(SegmentType::Manifest,
                               ManifestV0::encode(named, kManifestSegmentLen))}));
  // Generation 3 makes slot A the newest, over slot B's generation 2.
  testing::publish_in_slot_a(image, 3, manifest_at);
  return image;
}

TEST(AcknowledgedEndTest, IsTheEndOfTheNewestManifestThatChecksOutElseNone) {
  const std::uint64_t last = last_manifest_at();
  struct Case {
    const char* name;
    Bytes image;
    std::optional<std::uint64_t> end;
  };
  Bytes neither = testing::image_with_log(6);
  // Overwriting slot B with a default superblock leaves neither slot naming a manifest, so there
  // is no acknowledged end, given as `nullopt`.
  Superblock b;  // a valid slot naming no manifest
  const Bytes slot_b = b.encode();
  std::copy(slot_b.begin(), slot_b.end(), neither.begin() + kSuperblockSlotBOffset);
  // Whenever slot A's target fails to check out, the result falls back to slot B, which names the
  // creation manifest ending at `kLogStart`. `kLogStart` itself is the begin marker, not a
  // manifest, and `last + kManifestSegmentLen` lies past the log.
  const std::vector<Case> cases = {
      {"NewImage", testing::image_with_log(6), kLogStart},
      {"NewestNamesTheLastManifest", published_image(last), last + kManifestSegmentLen},
      // The other slot (B, generation 2) names the creation manifest.
      {"NewestNamesAManifestPastTheEnd", published_image(last + kManifestSegmentLen), kLogStart},
      {"NewestNamesAnotherSegment", published_image(kLogStart), kLogStart},
      {"NewestNamesAManifestNamingAnotherOffset", published_image(last, kDataStart), kLogStart},
      {"NeitherNamesAManifest", neither, std::nullopt},
  };
  for (const Case& c : cases) {
    // Labels a failure with the case it came from, since all cases share one test body.
    SCOPED_TRACE(c.name);
    VecStore store(c.image);
    EXPECT_THAT(acknowledged_end(store), IsOkAndHolds(c.end));
  }
}

}  // namespace
}  // namespace db_recover_test
}  // namespace quarn
