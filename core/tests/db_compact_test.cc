// Compaction: round trips into a fresh image, refusals, and what a crash during the in-place
// replacement leaves at the path.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "db/database.h"
#include "durable_file.h"
#include "segments/reader.h"
#include "testing/db_state.h"
#include "testing/log_images.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

QUARN_TEST_FILE_STARTS_THREADS();

namespace quarn {
namespace db_compact_test {
namespace {

using testing::ErrorRenders;
using testing::IsOk;
using testing::read_file;
using testing::StateSummary;
using testing::TempDir;
using testing::write_file;

template <class S>
StateSummary summary_of(const Database<S>& db) {
  return testing::summarize(db.catalog(), testing::latest_of(db), testing::indexes_of(db),
                            {"a", "b", "c", "z"});
}

StateSummary summary_at(const std::filesystem::path& path) {
  auto db = Database<FileStore>::open(path.string());
  EXPECT_THAT(db, IsOk());
  return db.ok() ? summary_of(db.value()) : StateSummary{};
}

std::size_t entries_in(const std::filesystem::path& dir) {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(dir),
                                                std::filesystem::directory_iterator{}));
}

// A file database with users at schema version 3, a row replaced many times, a deleted row and
// a spill run left behind.
class CompactTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = Database<FileStore>::open(path_.string());
    ASSERT_OK(opened);
    db_.emplace(std::move(opened).value());
    ASSERT_OK(db_->register_collection_with_indexes("users", testing::users_fields(),
                                                    testing::users_indexes(), "id"));
    ASSERT_OK(db_->insert(1, testing::user_row(1, "a")));
    ASSERT_OK(db_->insert(1, testing::user_row(2, "b")));
    ASSERT_OK(db_->insert(1, testing::user_row(3, "c")));
    for (int i = 0; i < 5; ++i)
      ASSERT_OK(db_->insert(1, testing::user_row(1, "z" + std::to_string(i))));
    ASSERT_OK(db_->insert(1, testing::user_row(1, "z")));
    ASSERT_OK(db_->delete_row(1, ScalarValue::Int64{2}));
    for (int i = 0; i < 2; ++i) {
      ASSERT_OK(db_->register_schema_version_with_indexes_force(1, testing::users_fields(),
                                                                testing::users_indexes()));
    }
    ASSERT_OK_AND_ASSIGN(const std::uint64_t end, db_->store().len());
    ASSERT_OK(
        db_->store().write_all_at(end, testing::segment(SegmentType::TempSpill, Bytes(100, 9))));
    // Written behind the handle's back: only a handle that opens the file now may write it.
    db_.reset();
    auto reopened = Database<FileStore>::open(path_.string());
    ASSERT_OK(reopened);
    db_.emplace(std::move(reopened).value());
    state_ = summary_of(*db_);
  }

  TempDir dir_;
  const std::filesystem::path path_ = dir_.file("db.quarn");
  std::optional<Database<FileStore>> db_;
  StateSummary state_;
};

// name again, as an optional String.
FieldDef optional_name() {
  return FieldDef{FieldPath::make({"name"}).value(), Type::optional(Type(Type::Kind::String)), {}};
}

bool holds_segment_type(const std::filesystem::path& path, SegmentType type) {
  VecStore store(read_file(path));
  auto segments = scan_segments(store, kDataStart);
  EXPECT_THAT(segments, IsOk());
  for (const SegmentMeta& meta : segments.value()) {
    if (meta.header.segment_type == type) return true;
  }
  return false;
}

TEST_F(CompactTest, InPlaceKeepsTheLiveStateOnly) {
  const std::size_t before = read_file(path_).size();
  ASSERT_OK(db_->compact_in_place());
  EXPECT_EQ(summary_of(*db_), state_);
  EXPECT_EQ(db_->catalog().get(1)->schema_version, 3u);
  EXPECT_EQ(db_->path(), path_.string());
  EXPECT_EQ(db_->last_txn_id(), 0u);
  EXPECT_LT(read_file(path_).size(), before);
  EXPECT_FALSE(holds_segment_type(path_, SegmentType::TempSpill));
  EXPECT_EQ(entries_in(dir_.path()), 1u);
  // The handle goes on over the new file.
  ASSERT_OK(db_->insert(1, testing::user_row(5, "e")));
  db_.reset();
  ASSERT_OK_AND_ASSIGN(Database<FileStore> reopened, Database<FileStore>::open(path_.string()));
  EXPECT_EQ(testing::latest_of(reopened).size(), 3u);
}

TEST_F(CompactTest, ToAnotherFileLeavesTheSourceAlone) {
  const Bytes source = read_file(path_);
  const std::filesystem::path dest = dir_.file("copy.quarn");
  write_file(dest, Bytes(100000, 1));
  ASSERT_EQ(::chmod(dest.c_str(), 0640), 0);
  ASSERT_OK(db_->compact_to(dest.string()));
  EXPECT_EQ(read_file(path_), source);
  EXPECT_EQ(summary_at(dest), state_);
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries_in(dir_.path()), 2u);
}

TEST_F(CompactTest, ToTheDatabasesOwnFileIsRefusedWhateverTheSpelling) {
  const Bytes source = read_file(path_);
  std::filesystem::create_symlink(path_, dir_.file("link"));
  std::filesystem::create_hard_link(path_, dir_.file("hard"));
  for (const std::filesystem::path& spelling :
       {path_, dir_.path() / "." / "db.quarn", dir_.file("link"), dir_.file("hard")}) {
    SCOPED_TRACE(spelling.string());
    EXPECT_THAT(db_->compact_to(spelling.string()),
                ErrorRenders("i/o error: compaction target is the database's own file; use "
                             "compact instead"));
  }
  EXPECT_EQ(read_file(path_), source);
}

TEST_F(CompactTest, OpenTransactionIsCompactedAndEnds) {
  ASSERT_OK(db_->begin_transaction());
  ASSERT_OK(db_->insert(1, testing::user_row(7, "g")));
  ASSERT_OK(db_->compact_in_place());
  EXPECT_FALSE(db_->in_transaction());
  db_.reset();
  ASSERT_OK_AND_ASSIGN(Database<FileStore> reopened, Database<FileStore>::open(path_.string()));
  EXPECT_TRUE(reopened.state().get(1, testing::user_key(7)).has_value());
}

TEST_F(CompactTest, RowsTheCurrentDefinitionRefusesFailBeforeAnythingIsWritten) {
  ASSERT_OK(db_->register_schema_version_with_indexes_force(1, testing::users_fields_v2(),
                                                            testing::users_indexes()));
  const Bytes source = read_file(path_);
  const std::filesystem::path dest = dir_.file("copy.quarn");
  EXPECT_THAT(db_->compact_in_place(), ErrorRenders("validation error at age: missing field"));
  EXPECT_THAT(db_->compact_to(dest.string()),
              ErrorRenders("validation error at age: missing field"));
  EXPECT_EQ(read_file(path_), source);
  EXPECT_EQ(entries_in(dir_.path()), 1u);
}

// A version that lists one name twice came after the rows were stored: they keep their values
// through compaction, in the handle and in what a reopen replays. Rows stored under that version
// hold null there, which the first listing refuses, as before.
TEST_F(CompactTest, NameListedTwiceKeepsTheStoredValues) {
  std::vector<FieldDef> twice = testing::users_fields();
  twice.push_back(optional_name());
  ASSERT_OK(db_->register_schema_version_with_indexes_force(1, twice, testing::users_indexes()));
  const StateSummary before = summary_of(*db_);
  const std::filesystem::path dest = dir_.file("copy.quarn");
  ASSERT_OK(db_->compact_to(dest.string()));
  EXPECT_EQ(summary_at(dest), before);
  ASSERT_OK(db_->compact_in_place());
  EXPECT_EQ(summary_of(*db_), before);
  EXPECT_EQ(summary_at(path_), before);
  EXPECT_EQ(db_->get(1, ScalarValue::Int64{1}).value(), testing::user_row(1, "z"));

  ASSERT_OK(db_->insert(1, testing::user_row(9, "n")));
  EXPECT_EQ(db_->get(1, ScalarValue::Int64{9}).value(),
            Row({{"id", RowValue(ScalarValue::Int64{9})}, {"name", RowValue()}}));
  EXPECT_THAT(db_->compact_to(dest.string()),
              ErrorRenders("validation error at name: unexpected null for required field"));
}

// The compacted image is what a new database logs when it registers each collection, steps it to
// its schema version and inserts each live row, a commit each; the handle holds what it replays.
TEST_F(CompactTest, ImageIsWhatANewDatabaseLogsForTheLiveState) {
  ASSERT_OK(db_->register_collection_with_indexes(
      "events", testing::users_fields(),
      {IndexDef{"by_name", FieldPath::make({"name"}).value(), IndexKind::NonUnique}}, "id"));
  for (int i = 0; i < 40; ++i) {
    ASSERT_OK(db_->insert(2, testing::user_row(i % 25, "n" + std::to_string(i % 4))));
  }
  ASSERT_OK(db_->delete_row(2, ScalarValue::Int64{3}));

  ASSERT_OK_AND_ASSIGN(Database<VecStore> expected, Database<VecStore>::open_in_memory());
  const std::vector<CollectionInfo> collections = db_->catalog().collections();
  for (const CollectionInfo& info : collections) {
    ASSERT_OK(expected.register_collection_with_indexes(info.name, info.fields, info.indexes,
                                                        *info.primary_field));
    for (std::uint32_t v = 2; v <= info.schema_version; ++v) {
      ASSERT_OK(expected.register_schema_version_with_indexes_force(info.collection_id, info.fields,
                                                                    info.indexes));
    }
  }
  for (const CollectionInfo& info : collections) {
    for (const auto entry : testing::latest_of(*db_).rows_of(info.collection_id)) {
      ASSERT_OK(expected.insert(info.collection_id, entry.row.to_row()));
    }
  }

  const std::filesystem::path dest = dir_.file("copy.quarn");
  ASSERT_OK(db_->compact_to(dest.string()));
  EXPECT_EQ(read_file(dest), expected.snapshot_bytes());
  ASSERT_OK(db_->compact_in_place());
  EXPECT_EQ(read_file(path_), expected.snapshot_bytes());
  EXPECT_EQ(summary_of(*db_), summary_of(expected));
  EXPECT_EQ(testing::latest_of(*db_).size(), testing::latest_of(expected).size());
  EXPECT_EQ(testing::indexes_of(*db_).non_unique_lookup(2, "by_name", testing::name_key("n1")),
            testing::indexes_of(expected).non_unique_lookup(2, "by_name", testing::name_key("n1")));
}

// What a new in-memory database logs when it registers every collection of db, steps each to its
// schema version and inserts each live row, a commit each: the definition of a compacted image.
Bytes image_of_a_new_database_holding(const Database<FileStore>& db) {
  auto made = Database<VecStore>::open_in_memory();
  EXPECT_THAT(made, IsOk());
  Database<VecStore>& fresh = made.value();
  const std::vector<CollectionInfo> collections = db.catalog().collections();
  for (const CollectionInfo& info : collections) {
    EXPECT_THAT(fresh.register_collection_with_indexes(info.name, info.fields, info.indexes,
                                                       *info.primary_field),
                IsOk());
    for (std::uint32_t v = 2; v <= info.schema_version; ++v) {
      EXPECT_THAT(fresh.register_schema_version_with_indexes_force(info.collection_id, info.fields,
                                                                   info.indexes),
                  IsOk());
    }
  }
  for (const CollectionInfo& info : collections) {
    for (const auto entry : testing::latest_of(db).rows_of(info.collection_id)) {
      EXPECT_THAT(fresh.insert(info.collection_id, entry.row.to_row()), IsOk());
    }
  }
  return fresh.snapshot_bytes();
}

// A collection's rows in the order a scan meets them: key and image.
std::vector<std::pair<Bytes, Bytes>> rows_in_order(const LatestRows& latest, std::uint32_t id) {
  std::vector<std::pair<Bytes, Bytes>> rows;
  for (const auto entry : latest.rows_of(id)) {
    const ByteSpan image = entry.row.image();
    rows.emplace_back(Bytes(entry.pk.begin(), entry.pk.end()), Bytes(image.begin(), image.end()));
  }
  return rows;
}

// Names every history below stores, looked up in every index: an entry the rebuild left behind
// or missed shows as a lookup that differs.
const std::vector<std::string>& probed_names() {
  static const std::vector<std::string> names = {"a", "b",  "c",  "x",  "y",
                                                 "z", "n0", "n1", "n2", "w"};
  return names;
}

// The handle holds what a reopen of its file replays: the same catalog, the same rows in the
// same order, the same index entries.
void expect_state_of_reopen(const Database<FileStore>& db) {
  ASSERT_OK_AND_ASSIGN(const Database<FileStore> reopened, Database<FileStore>::open(db.path()));
  const std::vector<CollectionInfo> collections = db.catalog().collections();
  EXPECT_EQ(collections, reopened.catalog().collections());
  for (const CollectionInfo& info : collections) {
    const std::uint32_t id = info.collection_id;
    SCOPED_TRACE(info.name);
    EXPECT_EQ(rows_in_order(testing::latest_of(db), id),
              rows_in_order(testing::latest_of(reopened), id));
    EXPECT_EQ(testing::latest_of(db).size_of(id), testing::latest_of(reopened).size_of(id));
    const IndexState& ours = testing::indexes_of(db);
    const IndexState& theirs = testing::indexes_of(reopened);
    // Indexes a history defines at some point, the current ones among them.
    std::vector<IndexDef> defs = info.indexes;
    for (const char* index : {"by_name", "by_id", "by_tag"}) {
      defs.push_back(IndexDef{index, FieldPath::make({"name"}).value(), IndexKind::Unique});
    }
    for (const IndexDef& def : defs) {
      for (const std::string& name : probed_names()) {
        const Bytes key = testing::name_key(name);
        const std::optional<ByteSpan> owner = ours.unique_lookup(id, def.name, key);
        const std::optional<ByteSpan> their_owner = theirs.unique_lookup(id, def.name, key);
        EXPECT_EQ(owner ? std::optional<Bytes>(Bytes(owner->begin(), owner->end())) : std::nullopt,
                  their_owner
                      ? std::optional<Bytes>(Bytes(their_owner->begin(), their_owner->end()))
                      : std::nullopt)
            << def.name << " " << name;
        EXPECT_EQ(ours.non_unique_lookup(id, def.name, key),
                  theirs.non_unique_lookup(id, def.name, key))
            << def.name << " " << name;
      }
    }
  }
}

FieldDef optional_text(const std::string& name) {
  return FieldDef{FieldPath::make({name}).value(), Type::optional(Type(Type::Kind::String)), {}};
}

Row row_of(std::int64_t id, const std::string& name) { return testing::user_row(id, name); }

// A history of one file database, run on a fresh handle.
struct HistoryCase {
  std::string name;
  std::function<void(Database<FileStore>&)> run;
};

class CompactHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

// The compacted image is byte for byte what a new database logs for the live state, whichever way
// the history left its rows and indexes; after compaction in place the handle holds what a reopen
// replays, and goes on writing over it.
TEST_P(CompactHistoryTest, ImageIsANewDatabasesLogAndTheHandleHoldsWhatItReplays) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db.quarn");
  ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
  GetParam().run(db);
  const Bytes expected = image_of_a_new_database_holding(db);

  const std::filesystem::path dest = dir.file("copy.quarn");
  ASSERT_OK(db.compact_to(dest.string()));
  EXPECT_EQ(read_file(dest), expected);
  ASSERT_OK(db.compact_in_place());
  EXPECT_EQ(read_file(path), expected);
  expect_state_of_reopen(db);

  // Tables the compaction kept take replacements, deletions and new rows as any others.
  const std::uint32_t id = db.catalog().collections().front().collection_id;
  std::vector<Row> rows;
  for (const auto entry : testing::latest_of(db).rows_of(id)) rows.push_back(entry.row.to_row());
  Row added = rows.empty() ? row_of(1000, "w") : rows.front();
  added["id"] = RowValue(ScalarValue::Int64{1000});
  added["name"] = RowValue(ScalarValue::String{"w"});
  if (!rows.empty()) {
    ASSERT_OK(db.insert(id, rows.front()));
    ASSERT_OK(db.delete_row(id, *rows.back().at("id").as_scalar()));
  }
  ASSERT_OK(db.insert(id, std::move(added)));
  expect_state_of_reopen(db);
  ASSERT_OK(db.compact_in_place());
  expect_state_of_reopen(db);
}

const HistoryCase kHistories[] = {
    {"Empty",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                     testing::users_indexes(), "id"));
     }},
    // Unique and non-unique indexes, rows replaced and deleted, read back by a reopen.
    {"ReplacedAndDeletedRowsReopened",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                     testing::users_indexes(), "id"));
       ASSERT_OK(db.register_collection_with_indexes(
           "events", testing::users_fields(),
           {IndexDef{"by_name", FieldPath::make({"name"}).value(), IndexKind::NonUnique}}, "id"));
       for (int i = 0; i < 30; ++i) {
         ASSERT_OK(db.insert(
             1, row_of(i % 7, std::string(1, static_cast<char>('a' + i % 3)) + std::to_string(i))));
         ASSERT_OK(db.insert(2, row_of(i % 11, "n" + std::to_string(i % 3))));
       }
       ASSERT_OK(db.insert(1, row_of(1, "x")));
       ASSERT_OK(db.delete_row(1, ScalarValue::Int64{3}));
       ASSERT_OK(db.delete_row(2, ScalarValue::Int64{4}));
       ASSERT_OK_AND_ASSIGN(db, Database<FileStore>::open(db.path()));
     }},
    // Rows stored before a version added an optional field are re-planned with it null; those
    // stored after are kept as they are.
    {"RowsStoredUnderAnOlderVersion",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                     testing::users_indexes(), "id"));
       for (int i = 0; i < 4; ++i) ASSERT_OK(db.insert(1, row_of(i, "n" + std::to_string(i))));
       std::vector<FieldDef> fields = testing::users_fields();
       fields.push_back(optional_text("note"));
       ASSERT_OK(
           db.register_schema_version_with_indexes_force(1, fields, testing::users_indexes()));
       Row noted = row_of(7, "z");
       noted.emplace("note", RowValue(ScalarValue::String{"kept"}));
       ASSERT_OK(db.insert(1, std::move(noted)));
       ASSERT_OK(db.insert(1, row_of(2, "y")));
     }},
    // An index added by a later version: the old state never indexed the rows stored before it,
    // the rebuilt one does.
    {"IndexAddedAfterRowsWereStored",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(), {}, "id"));
       for (int i = 0; i < 5; ++i) ASSERT_OK(db.insert(1, row_of(i, "n" + std::to_string(i % 2))));
       ASSERT_OK(db.register_schema_version_with_indexes_force(
           1, testing::users_fields(),
           {IndexDef{"by_name", FieldPath::make({"name"}).value(), IndexKind::NonUnique},
            IndexDef{"by_id", FieldPath::make({"id"}).value(), IndexKind::Unique}}));
       ASSERT_OK(db.insert(1, row_of(9, "n2")));
     }},
    // An index a later version drops: the old state still holds its entries, the rebuilt one
    // does not.
    {"IndexDroppedByALaterVersion",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                     testing::users_indexes(), "id"));
       for (int i = 0; i < 4; ++i) ASSERT_OK(db.insert(1, row_of(i, "n" + std::to_string(i))));
       ASSERT_OK(db.register_schema_version_with_indexes_force(1, testing::users_fields(), {}));
       ASSERT_OK(db.insert(1, row_of(8, "x")));
     }},
    // An index a later version moves to another path under its name and kind: the old state
    // holds as many of its entries as the rows give, under other keys.
    {"IndexMovedToAnotherPathByALaterVersion",
     [](Database<FileStore>& db) {
       auto by_tag_on = [](const char* field) {
         return std::vector<IndexDef>{
             IndexDef{"by_tag", FieldPath::make({field}).value(), IndexKind::NonUnique}};
       };
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                     by_tag_on("name"), "id"));
       for (int i = 0; i < 6; ++i) ASSERT_OK(db.insert(1, row_of(i, "n" + std::to_string(i % 3))));
       ASSERT_OK(db.register_schema_version_with_indexes_force(1, testing::users_fields(),
                                                               by_tag_on("id")));
     }},
    // Nested objects and lists, an index on a nested path.
    {"NestedValues",
     [](Database<FileStore>& db) {
       std::vector<FieldDef> fields = testing::users_fields();
       fields.push_back(FieldDef{
           FieldPath::make({"meta"}).value(),
           Type::object({optional_text("tag"), FieldDef{FieldPath::make({"hits"}).value(),
                                                        Type::list(Type(Type::Kind::Int64)),
                                                        {}}}),
           {}});
       ASSERT_OK(db.register_collection_with_indexes(
           "docs", fields,
           {IndexDef{"by_tag", FieldPath::make({"meta", "tag"}).value(), IndexKind::NonUnique}},
           "id"));
       for (int i = 0; i < 6; ++i) {
         Row meta{{"hits", RowValue(RowValue::List{RowValue(ScalarValue::Int64{i}),
                                                   RowValue(ScalarValue::Int64{-i})})}};
         meta.emplace("tag", RowValue(ScalarValue::String{"n" + std::to_string(i % 3)}));
         Row row = row_of(i, "c");
         row.emplace("meta", RowValue::object(std::move(meta)));
         ASSERT_OK(db.insert(1, std::move(row)));
       }
     }},
    // Constraints on members of objects, one inside a list: a reopen enforces them too.
    {"MemberConstraints",
     [](Database<FileStore>& db) {
       std::vector<FieldDef> fields = testing::users_fields();
       const FieldDef at_least_ten{FieldPath::make({"m"}).value(),
                                   Type(Type::Kind::Int64),
                                   {Constraint(Constraint::MinI64{10})}};
       fields.push_back(
           FieldDef{FieldPath::make({"meta"}).value(),
                    Type::object({at_least_ten, FieldDef{FieldPath::make({"items"}).value(),
                                                         Type::list(Type::object({at_least_ten})),
                                                         {Constraint(Constraint::MaxLength{2})}}}),
                    {}});
       ASSERT_OK(db.register_collection_with_indexes("docs", fields, {}, "id"));
       Row meta{{"m", RowValue(ScalarValue::Int64{10})}, {"items", RowValue(RowValue::List{})}};
       Row row = row_of(1, "c");
       row.emplace("meta", RowValue::object(std::move(meta)));
       ASSERT_OK(db.insert(1, std::move(row)));
       ASSERT_OK(db.register_schema_version_with_indexes_force(1, fields, {}));
     }},
    // Rows enough for many planning chunks, in two collections, some replaced and deleted, read
    // back by a reopen.
    {"ManyRowsAcrossChunks",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes(
           "users", testing::users_fields(),
           {IndexDef{"by_name", FieldPath::make({"name"}).value(), IndexKind::NonUnique}}, "id"));
       ASSERT_OK(db.register_collection_with_indexes("events", testing::users_fields(),
                                                     testing::users_indexes(), "id"));
       ASSERT_OK(db.begin_transaction());
       for (int i = 0; i < 5000; ++i) {
         ASSERT_OK(db.insert(1, row_of(i, "n" + std::to_string(i % 3))));
         if (i < 2100) {
           ASSERT_OK(db.insert(2, row_of(i, "e" + std::to_string(i))));
         }
       }
       ASSERT_OK(db.commit_txn_staging());
       for (int i = 0; i < 5000; i += 97) ASSERT_OK(db.delete_row(1, ScalarValue::Int64{i}));
       ASSERT_OK(db.insert(2, row_of(5, "x")));
       ASSERT_OK_AND_ASSIGN(db, Database<FileStore>::open(db.path()));
     }},
    // A transaction still open: its rows are compacted and it ends.
    {"OpenTransaction",
     [](Database<FileStore>& db) {
       ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                     testing::users_indexes(), "id"));
       ASSERT_OK(db.insert(1, row_of(1, "a")));
       ASSERT_OK(db.insert(1, row_of(2, "b")));
       ASSERT_OK(db.begin_transaction());
       ASSERT_OK(db.insert(1, row_of(3, "c")));
       ASSERT_OK(db.insert(1, row_of(1, "x")));
       ASSERT_OK(db.delete_row(1, ScalarValue::Int64{2}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Histories, CompactHistoryTest, ::testing::ValuesIn(kHistories),
                         [](const ::testing::TestParamInfo<HistoryCase>& param) {
                           return param.param.name;
                         });

// Rows the current definition refuses, in either order, next to each other or thousands of rows
// apart: the first refused row's error is the one reported, whether a unique key or a constraint
// refuses it, and nothing is written.
TEST(CompactErrorTest, FirstRowTheCurrentDefinitionRefusesNamesTheError) {
  using Rows = std::vector<std::pair<std::int64_t, std::string>>;
  const std::string unique = "schema error: unique index violation";
  const std::string too_long = "validation error at name: string length 4 is above maximum 3";
  // The given rows at their positions among fillers with three-letter names of their own.
  auto among_fillers = [](const Rows& placed, std::int64_t fillers) {
    Rows rows;
    std::size_t next = 0;
    for (std::int64_t i = 0; i < fillers; ++i) {
      if (next < placed.size() && placed[next].first == i) rows.push_back(placed[next++]);
      const std::string name{static_cast<char>('a' + i % 26), static_cast<char>('a' + i / 26 % 26),
                             static_cast<char>('a' + i / 676)};
      rows.emplace_back(100000 + i, name);
    }
    return rows;
  };
  struct Order {
    // In storing order: the second "x" breaks the unique index the new version adds, "long" its
    // length limit.
    Rows rows;
    std::string error;
  };
  const Order orders[] = {
      {{{1, "x"}, {2, "x"}, {3, "long"}}, unique},
      {{{3, "long"}, {1, "x"}, {2, "x"}}, too_long},
      {among_fillers({{10, "x"}, {2500, "x"}, {4000, "long"}}, 4500), unique},
      {among_fillers({{10, "x"}, {2500, "long"}, {4000, "x"}}, 4500), too_long},
      {among_fillers({{1500, "x"}, {1501, "x"}, {1502, "long"}}, 4500), unique},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.error + " among " + std::to_string(order.rows.size()) + " rows");
    TempDir dir;
    const std::filesystem::path path = dir.file("db.quarn");
    ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
    ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(), {}, "id"));
    ASSERT_OK(db.begin_transaction());
    for (const auto& [id, name] : order.rows) ASSERT_OK(db.insert(1, row_of(id, name)));
    ASSERT_OK(db.commit_txn_staging());
    std::vector<FieldDef> fields = testing::users_fields();
    fields[1].constraints.push_back(Constraint(Constraint::MaxLength{3}));
    ASSERT_OK(db.register_schema_version_with_indexes_force(1, fields, testing::users_indexes()));
    const Bytes source = read_file(path);
    EXPECT_THAT(db.compact_to(dir.file("copy.quarn").string()), ErrorRenders(order.error));
    EXPECT_THAT(db.compact_in_place(), ErrorRenders(order.error));
    EXPECT_EQ(read_file(path), source);
    EXPECT_EQ(entries_in(dir.path()), 1u);
  }
}

TEST(CompactFormatTest, EmptyDatabaseCompactsToANewImageAndOldFormatsTo6) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db");
  write_file(path, testing::image_with_log(
                       5, testing::segment(SegmentType::Catalog, testing::create_users())));
  ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
  ASSERT_EQ(db.format_minor(), 5);
  ASSERT_OK(db.compact_in_place());
  EXPECT_EQ(db.format_minor(), 6);
  EXPECT_EQ(db.catalog().collections().size(), 1u);

  write_file(path, {});
  ASSERT_OK_AND_ASSIGN(Database<FileStore> empty, Database<FileStore>::open(path.string()));
  ASSERT_OK(empty.compact_in_place());
  ASSERT_OK_AND_ASSIGN(Database<VecStore> fresh, Database<VecStore>::open_in_memory());
  EXPECT_EQ(read_file(path), fresh.snapshot_bytes());
}

// A process that dies at each step of the replacement leaves the old image or the new one at
// the path, and either opens; the open removes whatever temporary the dead process left.
TEST_F(CompactTest, CrashAtEachReplacementStepLeavesTheOldOrTheNewImageAndNoTemporary) {
  const Bytes old_image = read_file(path_);
  const std::filesystem::path compacted = dir_.file("compacted");
  ASSERT_OK(db_->compact_to(compacted.string()));
  const Bytes new_image = read_file(compacted);
  db_.reset();
  const std::vector<std::pair<ReplaceStep, bool>> steps = {
      {ReplaceStep::CreateTemp, false}, {ReplaceStep::Write, false},
      {ReplaceStep::SyncTemp, false},   {ReplaceStep::Link, false},
      {ReplaceStep::Rename, false},     {ReplaceStep::SyncDirectory, true}};
  for (const auto& [step, replaced] : steps) {
    SCOPED_TRACE(static_cast<int>(step));
    write_file(path_, old_image);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Ends at the step without any cleanup, as a killed process would; a write it was making
      // lands half.
      const ReplaceObserver die_at = [&, at = step](ReplaceStep reached, RawFileStore* file) {
        if (reached != at) return;
        if (reached == ReplaceStep::Write) {
          ignore_error(file->write_all_at(0, ByteSpan(new_image).first(new_image.size() / 2)),
                       "dying anyway");
        }
        ::_exit(0);
      };
      ignore_error(replace_file_durably(path_.string(), new_image, die_at), "never reached");
      ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(path_), replaced ? new_image : old_image);
    EXPECT_EQ(summary_at(path_), state_);
    EXPECT_EQ(entries_in(dir_.path()), 2u);
  }
}

// Only the temporaries of this file whose process is gone are removed.
TEST(CompactTemporaryTest, OpenRemovesTheTemporariesOfDeadProcessesOnly) {
  TempDir dir;
  const std::filesystem::path path = dir.file("db.quarn");
  ASSERT_OK(Database<FileStore>::open(path.string()));
  const pid_t dead = ::fork();
  ASSERT_GE(dead, 0);
  if (dead == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  const std::string of_dead = ".db.quarn.quarn-tmp-" + std::to_string(dead);
  const std::string of_self = ".db.quarn.quarn-tmp-" + std::to_string(::getpid());
  write_file(dir.path() / (of_dead + "-0"), Bytes(10, 1));
  write_file(dir.path() / (of_dead + "-17"), Bytes(10, 1));
  const std::vector<std::string> kept = {
      of_self + "-0", ".other.quarn-tmp-" + std::to_string(dead) + "-0",  of_dead + "-x", of_dead,
      of_dead + "-",  "db.quarn.quarn-tmp-" + std::to_string(dead) + "-0"};
  for (const std::string& name : kept) write_file(dir.path() / name, Bytes(10, 1));
  std::filesystem::create_directory(dir.path() / (of_dead + "-3"));

  ASSERT_OK(Database<FileStore>::open(path.string()));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::vector<std::string> expected = kept;
  expected.push_back("db.quarn");
  expected.push_back(of_dead + "-3");
  EXPECT_THAT(left, ::testing::UnorderedElementsAreArray(expected));
}

// The handle resolved its directory at open: a relative path keeps naming the same file.
TEST(CompactPathTest, RelativePathKeepsActingOnItsFileAfterTheWorkingDirectoryChanges) {
  TempDir dir;
  const std::filesystem::path home = dir.path() / "home";
  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  std::filesystem::create_directory(home);
  std::filesystem::create_directory(elsewhere);
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> other,
                         Database<FileStore>::open((elsewhere / "db.quarn").string()));
    ASSERT_OK(other.register_collection_with_indexes("other", testing::users_fields(), {}, "id"));
  }
  const Bytes other_image = read_file(elsewhere / "db.quarn");
  // Back where the test began however it ends.
  struct RestoreWorkingDirectory {
    std::filesystem::path start = std::filesystem::current_path();
    ~RestoreWorkingDirectory() { std::filesystem::current_path(start); }
  } restore;
  std::filesystem::current_path(home);
  auto opened = Database<FileStore>::open("db.quarn");
  std::filesystem::current_path(elsewhere);
  ASSERT_OK(opened);
  Database<FileStore> db = std::move(opened).value();
  ASSERT_OK(db.register_collection_with_indexes("users", testing::users_fields(),
                                                testing::users_indexes(), "id"));
  for (int i = 0; i < 5; ++i) ASSERT_OK(db.insert(1, testing::user_row(1, std::to_string(i))));
  const std::size_t before = read_file(home / "db.quarn").size();

  ASSERT_OK(db.compact_in_place());
  EXPECT_EQ(db.path(), "db.quarn");
  ASSERT_OK(db.insert(1, testing::user_row(2, "b")));

  EXPECT_EQ(read_file(elsewhere / "db.quarn"), other_image);
  EXPECT_EQ(entries_in(elsewhere), 1u);
  EXPECT_EQ(entries_in(home), 1u);
  EXPECT_LT(read_file(home / "db.quarn").size(), before);
  ASSERT_OK_AND_ASSIGN(Database<FileStore> reopened,
                       Database<FileStore>::open((home / "db.quarn").string()));
  EXPECT_EQ(testing::latest_of(reopened).size(), 2u);
  EXPECT_EQ(reopened.catalog().collections().at(0).name, "users");
}

TEST_F(CompactTest, FailedWriteOfTheNewImageKeepsTheOldFileAndTheHandleWritable) {
  const Bytes source = read_file(path_);
  // The temporary file cannot grow past this, so its write fails with EFBIG.
  const Status compacted = [&] {
    testing::FileSizeLimit limit(8300);
    return db_->compact_in_place();
  }();

  EXPECT_THAT(compacted, ErrorRenders("i/o error: File too large (os error 27)"));
  EXPECT_EQ(read_file(path_), source);
  EXPECT_EQ(entries_in(dir_.path()), 1u);
  ASSERT_OK(db_->insert(1, testing::user_row(8, "h")));
  db_.reset();
  ASSERT_OK_AND_ASSIGN(Database<FileStore> reopened, Database<FileStore>::open(path_.string()));
  EXPECT_EQ(testing::latest_of(reopened).size(), 3u);
}

TEST_F(CompactTest, CompactToOverADatabaseAnotherHandleIsWritingIsRefused) {
  const std::filesystem::path dest = dir_.file("dest.quarn");
  ASSERT_OK(Database<FileStore>::open(dest.string()));
  const Bytes before = read_file(dest);
  ASSERT_OK_AND_ASSIGN(RawFileStore holder,
                       RawFileStore::open(dest.string(), OpenMode::ExistingOnly));
  ASSERT_OK_AND_ASSIGN(std::optional<FileWriteLock> lock,
                       FileWriteLock::acquire(holder.fd(), std::chrono::milliseconds(0)));
  EXPECT_THAT(db_->compact_to(dest.string()),
              ErrorRenders("i/o error: the database file is being written by another handle; "
                           "wait for it, then open the database again to write to it"));
  EXPECT_EQ(read_file(dest), before);
  lock.reset();
  ASSERT_OK(db_->compact_to(dest.string()));
  EXPECT_EQ(summary_at(dest), state_);
}

}  // namespace
}  // namespace db_compact_test
}  // namespace quarn
