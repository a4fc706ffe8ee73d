// Checkpoint payloads, the state rebuilt from them, and how the open uses or passes them over.
#include "checkpoint.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/checkpoint_state.h"
#include "db/database.h"
#include "manifest.h"
#include "superblock.h"
#include "testing/log_images.h"
#include "testing/matchers.h"

namespace quarn {
namespace checkpoint_test {
namespace {

using testing::ErrorRenders;
using testing::IsOk;
using testing::IsOkAndHolds;

// Layout in order: u16 format version, u64 replay offset, u32 count then each catalog record
// length-prefixed, u32 count then each row record length-prefixed, and last the index payload
// length-prefixed.
Bytes checkpoint_payload(std::uint64_t replay_offset, const std::vector<Bytes>& catalog,
                         const std::vector<Bytes>& records, const Bytes& index,
                         std::uint16_t version = 0) {
  Bytes out;
  ByteWriter w(out);
  w.put_u16(version);
  w.put_u64(replay_offset);
  w.put_u32(static_cast<std::uint32_t>(catalog.size()));
  for (const Bytes& c : catalog) w.put_len_prefixed(c);
  w.put_u32(static_cast<std::uint32_t>(records.size()));
  for (const Bytes& r : records) w.put_len_prefixed(r);
  w.put_len_prefixed(index);
  return out;
}

// Only the replay offset varies here, so the payload's size does not depend on the offset it
// names; checkpoint_image relies on that.
Bytes users_checkpoint(std::uint64_t replay_offset) {
  return checkpoint_payload(replay_offset, {testing::create_users()},
                            {testing::user_record(1, "cp")}, testing::by_name_payload("cp", 1));
}

// Each list must decode as written, with the replay offset carried through unchanged.
TEST(CheckpointPayloadTest, DecodesItsLists) {
  ASSERT_OK_AND_ASSIGN(const CheckpointPayload p,
                       decode_checkpoint_payload(users_checkpoint(9000)));
  EXPECT_EQ(p.replay_offset, 9000u);
  ASSERT_EQ(p.catalog_records.size(), 1u);
  EXPECT_EQ(p.record_payloads, std::vector<Bytes>{testing::user_record(1, "cp")});
  EXPECT_EQ(p.index_entries, std::vector<IndexEntry>{testing::by_name_entry("cp", 1)});
}

struct BadPayload {
  const char* name;
  Bytes payload;
  const char* error;
};

Bytes with_trailing_byte() {
  Bytes p = users_checkpoint(0);
  p.push_back(0);
  return p;
}
// Claims 4294967295 catalog records and a first length of 0xFFFFFFF0 with no bytes behind them;
// the expected result is an eof error.
Bytes forged_counts() {
  Bytes p;
  ByteWriter w(p);
  w.put_u16(0);
  w.put_u64(0);
  w.put_u32(0xFFFFFFFF);  // catalog entries
  w.put_u32(0xFFFFFFF0);  // length of the first
  return p;
}

class CheckpointPayloadRejectsTest : public ::testing::TestWithParam<BadPayload> {};

TEST_P(CheckpointPayloadRejectsTest, WithItsError) {
  EXPECT_THAT(decode_checkpoint_payload(GetParam().payload), ErrorRenders(GetParam().error));
}

// Nine zero bytes hold the version and only 7 of the 8 offset bytes; 18 zero bytes hold version,
// offset and two zero counts (2+8+4+4) but no index length prefix, so both end in eof.
INSTANTIATE_TEST_SUITE_P(
    Payloads, CheckpointPayloadRejectsTest,
    ::testing::Values(
        BadPayload{"OneByte", Bytes{0}, "format error: invalid catalog payload: unexpected eof"},
        BadPayload{"Version1", checkpoint_payload(0, {}, {}, encode_index_payload({}), 1),
                   "format error: unsupported format version 0.1"},
        BadPayload{"NineBytes", Bytes(9, 0),
                   "format error: invalid catalog payload: unexpected eof"},
        BadPayload{"NoIndexPayload", Bytes(18, 0),
                   "format error: invalid catalog payload: unexpected eof"},
        BadPayload{"ForgedCounts", forged_counts(),
                   "format error: invalid catalog payload: unexpected eof"},
        BadPayload{"TrailingByte", with_trailing_byte(),
                   "format error: invalid catalog payload: trailing bytes in checkpoint payload"}),
    [](const ::testing::TestParamInfo<BadPayload>& p) { return std::string(p.param.name); });

// Two records for key 1 keep the later "b"; the record for key 2 with operation 3 leaves a row
// holding only its id, and the state counts 2 rows.
TEST(CheckpointStateTest, RecordsAreLiveRowsTheLaterOneWinning) {
  ASSERT_OK_AND_ASSIGN(const CheckpointState state,
                       state_from_checkpoint_payload(checkpoint_payload(
                           8224, {testing::create_users()},
                           {testing::user_record(1, "a"), testing::user_record(1, "b"),
                            testing::user_record(2, "", 3)},
                           encode_index_payload({}))));
  EXPECT_EQ(state.replay_offset, 8224u);
  EXPECT_EQ(state.latest.size(), 2u);
  EXPECT_EQ(state.latest.get(1, testing::user_key(1))->to_row(), testing::user_row(1, "b"));
  // Operation 3 is not a delete here: it leaves a row of the key alone.
  EXPECT_EQ(state.latest.get(1, testing::user_key(2))->to_row(),
            (Row{{"id", RowValue(ScalarValue::Int64{2})}}));
}

// A checkpoint is rebuilt through the same rules as a log replay, so a bad catalog id, a record
// for a missing collection, a too-short record payload, or an old-format collection without a
// primary key each fail the whole load.
TEST(CheckpointStateTest, StateTheRulesRefuseFails) {
  EXPECT_THAT(state_from_checkpoint_payload(
                  checkpoint_payload(0, {testing::create_users(2)}, {}, encode_index_payload({}))),
              ErrorRenders("schema error: unexpected collection id in catalog replay: expected 1, "
                           "got 2"));
  EXPECT_THAT(state_from_checkpoint_payload(checkpoint_payload(
                  0, {}, {testing::user_record(1, "a")}, encode_index_payload({}))),
              ErrorRenders("schema error: unknown collection id 1"));
  EXPECT_THAT(state_from_checkpoint_payload(checkpoint_payload(
                  0, {testing::create_users()}, {Bytes{2, 0, 1}}, encode_index_payload({}))),
              ErrorRenders("format error: truncated record payload"));
  EXPECT_THAT(state_from_checkpoint_payload(checkpoint_payload(
                  0, {testing::create_collection_old(1, 1, "legacy", testing::users_fields(), "")},
                  {testing::user_record(1, "a")}, encode_index_payload({}))),
              ErrorRenders("schema error: collection 1 has no primary key (upgrade catalog or "
                           "re-register)"));
}

// An image whose log holds: users created, a checkpoint segment, then a row committed behind
// it; slot A points at the checkpoint with the given fields.
struct CheckpointImage {
  // The full disk image, with its size checked against the planned end.
  Bytes image;
  // Offset of the checkpoint segment's header within the image.
  std::uint64_t checkpoint_at = 0;
  std::uint64_t tail_at = 0;  // the framed transaction behind the checkpoint
};

// The checkpoint names either tail_at, so the open replays the row transaction after it, or
// image_end, so there is nothing left to replay; bad_crc corrupts the checkpoint segment's
// checksum.
CheckpointImage checkpoint_image(bool point_at_tail, bool bad_crc = false) {
  CheckpointImage out;
  Bytes log = testing::marker(SegmentType::TxnBegin, 1);
  testing::append(log, testing::segment(SegmentType::Catalog, testing::create_users()));
  testing::append(log, testing::marker(SegmentType::TxnCommit, 1));
  // The log starts right after the manifest segment, so every later offset is counted from there.
  const std::uint64_t log_at = kDataStart + kManifestSegmentLen;
  out.checkpoint_at = log_at + log.size();
  // The checkpoint's own segment length is fixed whatever offset it names.
  const std::uint64_t cp_len = kSegmentHeaderSize + users_checkpoint(0).size();
  out.tail_at = out.checkpoint_at + cp_len;
  // The end is computed before the log is built so the checkpoint can name it; the size check at
  // the end confirms this sum.
  const std::uint64_t image_end = out.tail_at + 56 + 32 + testing::user_record(2, "b").size() + 56;
  testing::append(
      log, testing::segment(SegmentType::Checkpoint,
                            users_checkpoint(point_at_tail ? out.tail_at : image_end), bad_crc));
  testing::append(log, testing::marker(SegmentType::TxnBegin, 2));
  testing::append(log, testing::segment(SegmentType::Record, testing::user_record(2, "b")));
  testing::append(log, testing::marker(SegmentType::TxnCommit, 2));
  out.image = testing::image_with_log(6, log);
  EXPECT_EQ(out.image.size(), image_end);
  return out;
}

// Overwrites slot A in place with generation 100 and the given checkpoint offset and length.
void point_slot_a_at(Bytes& image, std::uint64_t offset, std::uint32_t length) {
  Superblock sb;
  sb.generation = 100;
  sb.checkpoint_offset = offset;
  sb.checkpoint_len = length;
  const Bytes slot = sb.encode();
  std::copy(slot.begin(), slot.end(), image.begin() + kSuperblockSlotAOffset);
}

// Sorted so the result does not depend on the order rows_of yields them; each row must have a
// string name.
std::vector<std::string> names_of_rows(const Database<VecStore>& db) {
  std::vector<std::string> names;
  for (const auto entry : db.state().rows_of(1)) {
    names.push_back(std::get<ScalarValue::String>(entry.row.to_row().at("name").value()).value);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "cp" comes only from the checkpoint and "b" only from the replayed tail, so both together show
// the checkpoint was loaded and then extended; its by_name entry must also be present.
TEST(CheckpointOpenTest, LoadedCheckpointIsExtendedByTheTailBehindIt) {
  CheckpointImage cp = checkpoint_image(true);
  point_slot_a_at(cp.image, cp.checkpoint_at, 1);
  ASSERT_OK_AND_ASSIGN(Database<VecStore> db, Database<VecStore>::from_snapshot_bytes(cp.image));
  EXPECT_EQ(names_of_rows(db), (std::vector<std::string>{"b", "cp"}));
  EXPECT_TRUE(db.state().unique_lookup(1, "by_name", testing::name_key("cp")));
}

// With the replay offset at the image end, the committed "b" behind the checkpoint is not
// replayed.
TEST(CheckpointOpenTest, ReplayOffsetAtTheEndUsesTheCheckpointAlone) {
  CheckpointImage cp = checkpoint_image(false);
  point_slot_a_at(cp.image, cp.checkpoint_at, 1);
  ASSERT_OK_AND_ASSIGN(Database<VecStore> db, Database<VecStore>::from_snapshot_bytes(cp.image));
  EXPECT_EQ(names_of_rows(db), (std::vector<std::string>{"cp"}));
}

// Every pointer here is unusable, yet the open still succeeds; full replay yields only "b",
// because "cp" exists only inside the checkpoint payload.
TEST(CheckpointOpenTest, PointersThatLeadToNoUsableCheckpointFallBackToFullReplay) {
  const CheckpointImage cp = checkpoint_image(true);
  struct Pointer {
    const char* name;
    std::uint64_t offset;
    std::uint32_t length;
    bool bad_crc;
  };
  const std::vector<Pointer> pointers = {
      {"OffsetZero", 0, 1, false},
      {"LengthZero", cp.checkpoint_at, 0, false},
      {"Offset8223", 8223, 1, false},
      {"OffsetAtEnd", cp.image.size(), 1, false},
      {"OtherSegmentType", cp.tail_at, 1, false},
      {"NotAHeader", cp.checkpoint_at + 1, 1, false},
      {"PayloadChecksum", cp.checkpoint_at, 1, true},
  };
  for (const Pointer& p : pointers) {
    SCOPED_TRACE(p.name);
    // Each pointer gets a fresh image, so the earlier overwrite of slot A cannot leak into it.
    Bytes image = checkpoint_image(true, p.bad_crc).image;
    point_slot_a_at(image, p.offset, p.length);
    ASSERT_OK_AND_ASSIGN(Database<VecStore> db, Database<VecStore>::from_snapshot_bytes(image));
    EXPECT_EQ(names_of_rows(db), (std::vector<std::string>{"b"}));
  }
}

// A real checkpoint with a bad checksum is an error, while an offset that starts a non-checkpoint
// segment is simply no checkpoint.
TEST(CheckpointLoadTest, ReportsWhyAPointerDoesNotLoad) {
  CheckpointImage cp = checkpoint_image(true, true);
  VecStore store(cp.image);
  EXPECT_THAT(try_load_checkpoint_state(store, cp.checkpoint_at, 1),
              ErrorRenders("format error: segment payload checksum mismatch"));
  EXPECT_THAT(try_load_checkpoint_state(store, cp.tail_at, 1),
              IsOkAndHolds(::testing::Eq(std::nullopt)));
}

TEST(CheckpointLoadTest, ForgedPayloadLengthIsRefusedBeforeAllocating) {
  // A checkpoint header hidden in a spill payload, claiming a terabyte.
  Bytes forged;
  // The header claims a payload length of 1 << 40 bytes, far past the image.
  encode_segment_header(SegmentHeader{std::uint64_t{1} << 40, 0, SegmentType::Checkpoint}, forged);
  const Bytes log = testing::segment(SegmentType::TempSpill, forged);
  Bytes image = testing::image_with_log(6, log);
  // The hidden header starts right after the spill segment's own header.
  const std::uint64_t hidden_at = kDataStart + kManifestSegmentLen + kSegmentHeaderSize;
  VecStore store(image);
  EXPECT_THAT(try_load_checkpoint_state(store, hidden_at, 1),
              ErrorRenders("i/o error: read past end of VecStore"));
  point_slot_a_at(image, hidden_at, 1);
  // The open treats the failed pointer like any unusable one and still succeeds.
  EXPECT_THAT(Database<VecStore>::from_snapshot_bytes(image), IsOk());
}

}  // namespace
}  // namespace checkpoint_test
}  // namespace quarn
