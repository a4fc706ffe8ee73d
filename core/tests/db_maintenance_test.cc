// Backfill and index rebuild: each one framed transaction or nothing, refused inside a
// transaction, and undone whole by a failing row, a unique conflict or a failed commit.
#include <cstdint>
#include <optional>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "testing/db.h"
#include "testing/db_state.h"
#include "testing/fault_store.h"
#include "testing/matchers.h"

namespace quarn {
namespace db_maintenance_test {
namespace {

using ::quarn::testing::def;
using ::quarn::testing::ErrorRenders;
using ::quarn::testing::FaultStore;
using ::quarn::testing::i64;
using ::quarn::testing::index_def;
using ::quarn::testing::IsOkAndHolds;
using ::quarn::testing::MemDb;
using ::quarn::testing::null;
using ::quarn::testing::opt;
using ::quarn::testing::reopen;
using ::quarn::testing::s_i64;
using ::quarn::testing::segments_from;
using ::quarn::testing::str;
using ::quarn::testing::ty;
using ::quarn::testing::types_of;
using ::quarn::testing::unique_owner;
using ::testing::ElementsAre;
using ::testing::Optional;
using K = Type::Kind;
using ST = SegmentType;

// id and score are required and nick is optional; no row written below sets nick.
std::vector<FieldDef> score_fields() {
  return {def("id", ty(K::Int64)), def("score", ty(K::Int64)), def("nick", opt(ty(K::String)))};
}

// age is required, so rows written before this version lack a required field until backfilled.
std::vector<FieldDef> with_age() {
  std::vector<FieldDef> fields = score_fields();
  fields.push_back(def("age", ty(K::Int64)));
  return fields;
}

// Both indexes are unique, since index_def is given no kind.
std::vector<IndexDef> score_indexes() {
  return {index_def("by_score", {"score"}), index_def("by_nick", {"nick"})};
}

Row scored(std::int64_t id, std::int64_t score) {
  return Row{{"id", i64(id)}, {"score", i64(score)}};
}

// "scores" (id 1) at version 1 without indexes, holding the given rows.
template <Store S>
std::optional<Bytes> score_owner(const Database<S>& db, std::int64_t score) {
  // The primary key bytes that own the score in the committed unique index by_score of collection
  // 1, or nullopt when no row does.
  return unique_owner(testing::committed_indexes_of(db), 1, "by_score",
                      s_i64(score).canonical_key_bytes());
}

template <Store S>
void fill(Database<S>& db, const std::vector<Row>& rows) {
  // The collection starts with no indexes, so indexes added by a later version find rows that were
  // never indexed.
  db.register_collection_with_indexes("scores", score_fields(), {}, "id").value();
  // Each insert commits on its own, as no transaction is open.
  for (const Row& row : rows) db.insert(1, row).value();
}

MemDb scores_db(const std::vector<Row>& rows) {
  MemDb db = MemDb::open_in_memory().value();
  fill(db, rows);
  return db;
}

TEST(BackfillTest, FillsRowsLackingTheFieldInOneTransaction) {
  MemDb db = scores_db({scored(1, 10), scored(2, 20)});
  // Forced over rows that lack the now-required age.
  ASSERT_OK(db.register_schema_version_with_indexes_force(1, with_age(), score_indexes()));
  Row third = scored(3, 30);
  third.emplace("age", i64(99));
  ASSERT_OK(db.insert(1, third));
  const std::uint64_t before = db.store().bytes().size();

  // Rows 1 and 2 lack age and row 3 has it, so two rows are replaced: one Index and one Record
  // segment each, framed by begin and commit, then a manifest.
  ASSERT_OK(db.backfill_top_level_field_with_value(1, "age", i64(7)));
  EXPECT_THAT(types_of(segments_from(db.store(), before)),
              ElementsAre(ST::TxnBegin, ST::Index, ST::Record, ST::Index, ST::Record, ST::TxnCommit,
                          ST::Manifest));
  // The backfilled row is also completed with nick as Null.
  Row first = scored(1, 10);
  first.emplace("nick", null());
  first.emplace("age", i64(7));
  EXPECT_THAT(db.get(1, s_i64(1)), IsOkAndHolds(Optional(first)));
  EXPECT_THAT(db.get(1, s_i64(3)),
              IsOkAndHolds(Optional(::testing::Contains(::testing::Pair("age", i64(99))))));
  // The replacements indexed the backfilled rows under the new definitions.
  EXPECT_EQ(score_owner(db, 10), s_i64(1).canonical_key_bytes());
  // Replaying the log on reopen gives the same rows.
  EXPECT_EQ(testing::committed_latest_of(reopen(db)), testing::committed_latest_of(db));
}

TEST(BackfillTest, NothingToFillWritesNothingButUsesAnId) {
  MemDb db = scores_db({scored(1, 10)});
  ASSERT_OK(db.register_collection_with_indexes("empty", score_fields(), {}, "id"));
  const Bytes image = db.snapshot_bytes();
  const std::uint64_t id = db.last_txn_id();
  ASSERT_OK(db.backfill_top_level_field_with_value(1, "nick", str("x")));  // present as null
  ASSERT_OK(db.backfill_top_level_field_with_value(2, "age", i64(1)));     // no rows
  EXPECT_EQ(db.snapshot_bytes(), image);
  // Each of the two calls used up one transaction id though neither wrote anything.
  EXPECT_EQ(db.last_txn_id(), id + 2);
}

TEST(BackfillTest, FailingRowChangesNoRow) {
  MemDb db = scores_db({scored(1, 10), scored(2, 20)});
  ASSERT_OK(db.register_schema_version_with_indexes_force(1, with_age(), {}));
  const Bytes image = db.snapshot_bytes();
  const LatestRows rows = testing::committed_latest_of(db);
  // A value of the wrong type and an unknown field are both refused by validation, and neither
  // leaves a transaction open or any write behind.
  EXPECT_THAT(db.backfill_top_level_field_with_value(1, "age", str("old")),
              ErrorRenders("validation error at age: expected int64"));
  EXPECT_THAT(db.backfill_top_level_field_with_value(1, "unknown", i64(1)),
              ErrorRenders("validation error at unknown: unknown field"));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.snapshot_bytes(), image);
  EXPECT_EQ(testing::committed_latest_of(db), rows);
}

TEST(BackfillTest, UniqueConflictBetweenFilledRowsChangesNoRow) {
  MemDb db = scores_db({scored(1, 10), scored(2, 20)});
  std::vector<IndexDef> indexes = score_indexes();
  indexes.push_back(index_def("by_age", {"age"}));
  ASSERT_OK(db.register_schema_version_with_indexes_force(1, with_age(), indexes));
  const Bytes image = db.snapshot_bytes();
  // Both rows would get age 5 under the unique by_age, so the second conflicts with the first and
  // the first's fill is undone too.
  EXPECT_THAT(db.backfill_top_level_field_with_value(1, "age", i64(5)),
              ErrorRenders("schema error: unique index violation"));
  EXPECT_EQ(db.snapshot_bytes(), image);
  // Row 1 still has no age field in the committed state.
  EXPECT_EQ(db.committed_state().get(1, s_i64(1).canonical_key_bytes())->find("age").has_value(),
            false);
}

TEST(MaintenanceTest, RefusedInsideATransactionAndForUnknownCollections) {
  MemDb db = scores_db({scored(1, 10)});
  ASSERT_OK(db.begin_transaction());
  ASSERT_OK(db.insert(1, scored(2, 20)));
  const std::uint64_t id = db.last_txn_id();
  // Both refusals leave the open transaction as it was: its one pending insert and its id.
  EXPECT_THAT(db.backfill_top_level_field_with_value(1, "nick", str("x")),
              ErrorRenders("transaction error: nested transactions are not supported"));
  EXPECT_THAT(db.rebuild_indexes_for_collection(1),
              ErrorRenders("transaction error: nested transactions are not supported"));
  EXPECT_TRUE(db.in_transaction());
  EXPECT_EQ(testing::txn_of(db)->pending.count(), 1u);
  EXPECT_EQ(db.last_txn_id(), id);
  // Rolled back so that the refusals for an unknown collection are checked with no transaction
  // open.
  db.rollback_transaction();

  EXPECT_THAT(db.backfill_top_level_field_with_value(4, "nick", str("x")),
              ErrorRenders("schema error: unknown collection id 4"));
  EXPECT_THAT(db.rebuild_indexes_for_collection(4),
              ErrorRenders("schema error: unknown collection id 4"));
}

TEST(RebuildTest, IndexesRowsWrittenBeforeTheIndexExisted) {
  MemDb db = scores_db({scored(1, 10), scored(2, 20)});
  ASSERT_OK(db.register_schema_version_with_indexes_force(1, score_fields(), score_indexes()));
  // The rows predate the index, so it starts empty.
  ASSERT_EQ(score_owner(db, 10), std::nullopt);
  const std::uint64_t before = db.store().bytes().size();

  ASSERT_OK(db.rebuild_indexes_for_collection(1));
  const auto logged = segments_from(db.store(), before);
  // A rebuild logs all its entries in one Index segment and no Record, as rows are not rewritten.
  EXPECT_THAT(types_of(logged), ElementsAre(ST::TxnBegin, ST::Index, ST::TxnCommit, ST::Manifest));
  // Absent nicks get no entry: two score entries only.
  EXPECT_THAT(decode_index_payload(logged[1].payload), IsOkAndHolds(::testing::SizeIs(2)));
  EXPECT_EQ(score_owner(db, 10), s_i64(1).canonical_key_bytes());
  EXPECT_EQ(score_owner(db, 20), s_i64(2).canonical_key_bytes());
  // The rebuilt entries now enforce uniqueness against new inserts.
  EXPECT_THAT(db.insert(1, scored(3, 20)), ErrorRenders("schema error: unique index violation"));

  // Again: the same entries are logged, and change nothing.
  const std::uint64_t second = db.store().bytes().size();
  ASSERT_OK(db.rebuild_indexes_for_collection(1));
  const auto again = segments_from(db.store(), second);
  ASSERT_EQ(again.size(), 4u);
  // The second rebuild logs the same two entries; replaying both on reopen still leaves row 2 as
  // owner.
  EXPECT_EQ(decode_index_payload(again[1].payload).value().size(), 2u);
  MemDb reopened = reopen(db);
  EXPECT_EQ(score_owner(reopened, 20), s_i64(2).canonical_key_bytes());
}

TEST(RebuildTest, SharedUniqueValueDiscardsTheWholeRebuild) {
  MemDb db = scores_db({scored(1, 10), scored(2, 10), scored(3, 30)});
  ASSERT_OK(db.register_schema_version_with_indexes_force(1, score_fields(), score_indexes()));
  const Bytes image = db.snapshot_bytes();
  // Rows 1 and 2 share score 10; the conflict discards even the entry for row 3, whose score 30
  // clashes with nothing.
  EXPECT_THAT(db.rebuild_indexes_for_collection(1),
              ErrorRenders("schema error: unique index violation"));
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(db.snapshot_bytes(), image);
  EXPECT_EQ(score_owner(db, 30), std::nullopt);
}

TEST(RebuildTest, NoIndexesWritesNothing) {
  MemDb db = scores_db({scored(1, 10)});
  const Bytes image = db.snapshot_bytes();
  ASSERT_OK(db.rebuild_indexes_for_collection(1));
  // With no index to rebuild, no transaction is logged.
  EXPECT_EQ(db.snapshot_bytes(), image);
}

TEST(MaintenanceTest, FailedCommitLeavesStateAndStore) {
  Database<FaultStore> db = Database<FaultStore>::open_with_store("f", FaultStore()).value();
  fill(db, {scored(1, 10), scored(2, 20)});
  ASSERT_OK(db.register_schema_version_with_indexes_force(1, with_age(), score_indexes()));
  const Bytes image = db.store().bytes();
  const LatestRows rows = testing::committed_latest_of(db);

  // Fails the store's next write, the backfill's first.
  db.store().fail_write_at(db.store().writes() + 1);
  EXPECT_THAT(db.backfill_top_level_field_with_value(1, "age", i64(1)),
              ErrorRenders("i/o error: Input/output error (os error 5)"));
  // Fails the rebuild's second write, after one has gone through.
  db.store().fail_write_at(db.store().writes() + 2);
  EXPECT_THAT(db.rebuild_indexes_for_collection(1),
              ErrorRenders("i/o error: Input/output error (os error 5)"));

  EXPECT_FALSE(db.in_transaction());
  // The store's bytes equal those taken before both calls, so not even the rebuild's first write
  // remains; rows and index are as before.
  EXPECT_EQ(db.store().bytes(), image);
  EXPECT_EQ(testing::committed_latest_of(db), rows);
  EXPECT_EQ(score_owner(db, 10), std::nullopt);
}

}  // namespace
}  // namespace db_maintenance_test
}  // namespace quarn
