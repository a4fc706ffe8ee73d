// Crash safety by enumeration: every cut of a log and every failed step of a commit leaves an
// image that opens to exactly the state of a committed prefix of its transactions; and at every
// write and sync of every kind of write, each image a power cut may leave opens, holds every
// acknowledged call and the call in flight whole or not at all, and takes a write that lasts.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "db/open.h"
#include "db/write.h"
#include "manifest.h"
#include "spill.h"
#include "testing/database_peer.h"
#include "testing/db.h"
#include "testing/db_state.h"
#include "testing/fault_store.h"
#include "testing/log_images.h"
#include "testing/matchers.h"
#include "testing/rows.h"
#include "testing/temp_dir.h"
#include "testing/threads.h"

// Its power-cut walk compacts: the planning pool and the state rebuild.
QUARN_TEST_FILE_STARTS_THREADS();

namespace quarn {
namespace db_crash_test {
namespace {

using testing::DatabaseTestPeer;
using testing::FaultStore;
using testing::IsOk;
using testing::StateSummary;

// One segment of a transaction, owning its payload.
struct TxnSegment {
  SegmentType type;
  Bytes payload;
};

// The transactions of the run: registration, inserts with index entries, a replacement, a
// delete and a schema version with a row under it.
std::vector<std::vector<TxnSegment>> transactions() {
  using testing::by_name_entry;
  return {
      {{SegmentType::Catalog, testing::create_users()}},
      {{SegmentType::Index, testing::by_name_payload("a", 1)},
       {SegmentType::Record, testing::user_record(1, "a")}},
      {{SegmentType::Index, encode_index_payload({by_name_entry("b", 2), by_name_entry("c", 3)})},
       {SegmentType::Record, testing::user_record(2, "b")},
       {SegmentType::Record, testing::user_record(3, "c")}},
      {{SegmentType::Index,
        encode_index_payload({by_name_entry("a", 1, IndexOp::Delete), by_name_entry("z", 1)})},
       {SegmentType::Record, testing::user_record(1, "z", 2)}},
      {{SegmentType::Index, testing::by_name_payload("b", 2, IndexOp::Delete)},
       {SegmentType::Record, testing::user_record(2, "", 3)}},
      {{SegmentType::Catalog, testing::users_version_2()},
       {SegmentType::Record, testing::user_record_v2(4, "d", 7)}},
  };
}

const std::vector<std::string>& probed_names() {
  static const std::vector<std::string> names = {"a", "b", "c", "z", "d"};
  return names;
}

template <class S>
StateSummary summary_of(const Database<S>& db) {
  return testing::summarize(db.catalog(), testing::latest_of(db), testing::indexes_of(db),
                            probed_names());
}

std::vector<SegmentView> views_of(const std::vector<TxnSegment>& txn) {
  std::vector<SegmentView> views;
  for (const TxnSegment& s : txn) views.push_back(SegmentView{s.type, s.payload});
  return views;
}

template <class S>
Status commit(Database<S>& db, const std::vector<TxnSegment>& txn) {
  return DatabaseTestPeer::commit(db, views_of(txn));
}

std::optional<StateSummary> open_summary(const Bytes& image) {
  auto db = Database<VecStore>::from_snapshot_bytes(image);
  EXPECT_THAT(db, IsOk());
  if (!db.ok()) return std::nullopt;
  return summary_of(db.value());
}

// The state after each prefix of the transactions, and where each commit marker ends.
class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database<VecStore>::open_in_memory();
    ASSERT_OK(db);
    states_.push_back(summary_of(db.value()));
    for (const auto& txn : txns_) {
      ASSERT_OK(commit(db.value(), txn));
      // The commit helper leaves memory to its caller: the state is what the image replays to.
      const std::optional<StateSummary> state = open_summary(db.value().snapshot_bytes());
      ASSERT_TRUE(state.has_value());
      states_.push_back(*state);
      commit_ends_.push_back(db.value().snapshot_bytes().size() - kManifestSegmentLen);
    }
    image_ = db.value().snapshot_bytes();
    // Each prefix is a different state, so a match names exactly one prefix.
    for (std::size_t k = 1; k < states_.size(); ++k) ASSERT_FALSE(states_[k] == states_[k - 1]);
  }

  // How many commits a log cut at `length` holds whole.
  std::size_t committed_within(std::uint64_t length) const {
    std::size_t k = 0;
    while (k < commit_ends_.size() && commit_ends_[k] <= length) ++k;
    return k;
  }

  const std::vector<std::vector<TxnSegment>> txns_ = transactions();
  std::vector<StateSummary> states_;
  std::vector<std::uint64_t> commit_ends_;
  Bytes image_;
};

TEST_F(CrashTest, EveryCutOpensToTheCommittedPrefix) {
  for (std::uint64_t length = kDataStart; length <= image_.size(); ++length) {
    SCOPED_TRACE(length);
    const Bytes cut(image_.begin(), image_.begin() + static_cast<std::ptrdiff_t>(length));
    const std::optional<StateSummary> got = open_summary(cut);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(*got, states_[committed_within(length)]);
  }
}

// Fails every mutation of commit k in turn, on a handle that has made the k - 1 before it.
TEST_F(CrashTest, FailedCommitStepsAreCutBackAndTheHandleGoesOn) {
  for (std::size_t k = 0; k < txns_.size(); ++k) {
    std::uint64_t steps = 0;
    {
      auto probe = Database<FaultStore>::open_with_store("db", FaultStore());
      ASSERT_OK(probe);
      for (std::size_t i = 0; i < k; ++i) ASSERT_OK(commit(probe.value(), txns_[i]));
      const std::uint64_t before = probe.value().store().mutations();
      ASSERT_OK(commit(probe.value(), txns_[k]));
      steps = probe.value().store().mutations() - before;
    }
    for (std::uint64_t n = 1; n <= steps; ++n) {
      SCOPED_TRACE("commit " + std::to_string(k) + ", step " + std::to_string(n));
      auto db = Database<FaultStore>::open_with_store("db", FaultStore());
      ASSERT_OK(db);
      for (std::size_t i = 0; i < k; ++i) ASSERT_OK(commit(db.value(), txns_[i]));
      FaultStore& store = db.value().store();
      store.fail_mutation_at(store.mutations() + n);
      ASSERT_FALSE(commit(db.value(), txns_[k]).ok());
      // The cut-back was synced: what a crash keeps and what the file holds agree.
      EXPECT_EQ(open_summary(store.bytes()), states_[k]);
      EXPECT_EQ(open_summary(store.synced_bytes()), states_[k]);
      for (std::size_t i = k; i < txns_.size(); ++i) ASSERT_OK(commit(db.value(), txns_[i]));
      EXPECT_EQ(open_summary(store.bytes()), states_.back());
    }
  }
}

// Power loss in the middle of commit k, before any cut-back could run: what the last sync made
// durable opens to the prefix before it, or with it once the sync of its log has succeeded.
TEST_F(CrashTest, CrashDuringACommitKeepsTheLastSyncedPrefix) {
  for (std::size_t k = 0; k < txns_.size(); ++k) {
    FaultStore base;
    {
      auto db = Database<FaultStore>::open_with_store("db", FaultStore());
      ASSERT_OK(db);
      for (std::size_t i = 0; i < k; ++i) ASSERT_OK(commit(db.value(), txns_[i]));
      base = db.value().store();
    }
    std::uint64_t steps = 0;
    std::uint64_t writes = 0;
    {
      FaultStore probe = base;
      std::uint16_t minor = 6;
      ASSERT_OK(commit_write_txn_v6(probe, kDataStart, minor, 1, views_of(txns_[k])));
      steps = probe.mutations() - base.mutations();
      writes = probe.writes() - base.writes();
    }
    // A minor-6 commit is its writes and the manifest's, a sync, the superblock, a sync.
    ASSERT_EQ(steps, writes + 2);
    for (std::uint64_t n = 1; n <= steps; ++n) {
      for (const bool torn : {false, true}) {
        if (torn && n > writes) continue;
        SCOPED_TRACE("commit " + std::to_string(k) + ", step " + std::to_string(n) +
                     (torn ? ", torn write" : ""));
        FaultStore store = base;
        if (torn) {
          store.fail_write_at(store.writes() + n, FaultStore::eio(), 7);
        } else {
          store.fail_mutation_at(store.mutations() + n);
        }
        std::uint16_t minor = 6;
        ASSERT_FALSE(commit_write_txn_v6(store, kDataStart, minor, 1, views_of(txns_[k])).ok());
        // Once the first sync succeeded, the transaction is durable: only the superblock's write
        // (the last write) or the last sync can fail after it.
        const bool durable = torn ? n == writes : n > writes;
        EXPECT_EQ(open_summary(store.crash()), states_[durable ? k + 1 : k]);
      }
    }
  }
}

// A power cut keeps of the writes since the last sync any that reached the disk: each whole,
// lost, torn at a sector boundary, or as zeros where the file grew before its data arrived.
// A run of calls of every kind that writes is made twice on a fault store: once to learn the
// state after each call, then again with the images a power cut may leave checked at each write
// and sync: exhaustively where few writes are pending, else sampled. QUARN_POWER_CUT_SECONDS
// runs more samples on seeds from QUARN_POWER_CUT_SEED (default 1) on for that long, from each
// start.
namespace power_cut {

using testing::ChangeFate;
using Db = Database<FaultStore>;
using Part = ChangeFate::Part;

// What a check compares of a state: the collections, the rows, and the users collection's
// indexes at every key the run writes.
struct Summary {
  std::vector<CollectionInfo> collections;
  LatestRows latest;
  std::vector<std::optional<Bytes>> by_email;
  std::vector<std::optional<std::vector<Bytes>>> by_tag;

  bool operator==(const Summary&) const = default;
};

std::string email(std::int64_t id) { return "u" + std::to_string(id) + "@x"; }
std::string tag(std::int64_t id) { return "t" + std::to_string(id % 3); }
constexpr std::int64_t kBigRows = kSpillRunItems + 100;

template <class S>
Summary summary_of(const Database<S>& db) {
  Summary s{db.catalog().collections(), testing::latest_of(db), {}, {}};
  const Result<std::uint32_t> users = db.collection_id_named("users");
  if (!users.ok()) return s;
  const IndexState& indexes = testing::indexes_of(db);
  for (std::int64_t id = 0; id < kBigRows; ++id) {
    s.by_email.push_back(testing::unique_owner(indexes, users.value(), "by_email",
                                               testing::s_str(email(id)).canonical_key_bytes()));
  }
  for (std::int64_t id = 0; id < 3; ++id) {
    std::optional<std::vector<Bytes>> pks = indexes.non_unique_lookup(
        users.value(), "by_tag", testing::s_str(tag(id)).canonical_key_bytes());
    if (pks) std::sort(pks->begin(), pks->end());
    s.by_tag.push_back(std::move(pks));
  }
  return s;
}

std::vector<FieldDef> user_fields() {
  using testing::def;
  using testing::opt;
  using testing::ty;
  return {def("id", ty(Type::Kind::Int64)), def("email", ty(Type::Kind::String)),
          def("tag", opt(ty(Type::Kind::String))), def("note", opt(ty(Type::Kind::String)))};
}
std::vector<IndexDef> user_indexes() {
  return {testing::index_def("by_email", {"email"}),
          testing::index_def("by_tag", {"tag"}, IndexKind::NonUnique)};
}
Row user(std::int64_t id, std::size_t note = 0) {
  Row row{
      {"id", testing::i64(id)}, {"email", testing::str(email(id))}, {"tag", testing::str(tag(id))}};
  if (note > 0) row.emplace("note", testing::str(std::string(note, 'n')));
  return row;
}

std::uint32_t users_id(const Db& db) { return db.collection_id_named("users").value(); }

struct Step {
  const char* name;
  std::function<Status(Db&)> call;
};

// Every call that writes: registration, inserts small and spanning sectors, a replacement, a
// delete, transactions committed and rolled back, a schema version, backfill, index rebuild.
std::vector<Step> steps() {
  return {
      {"register",
       [](Db& db) -> Status {
         QUARN_TRY(
             db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
         return ok_status();
       }},
      {"insert", [](Db& db) { return db.insert(users_id(db), user(1)); }},
      {"insert spanning sectors", [](Db& db) { return db.insert(users_id(db), user(2, 6000)); }},
      {"replace", [](Db& db) { return db.insert(users_id(db), user(1, 700)); }},
      {"delete", [](Db& db) { return db.delete_row(users_id(db), testing::s_i64(2)); }},
      {"transaction",
       [](Db& db) -> Status {
         QUARN_TRY(db.begin_transaction());
         QUARN_TRY(db.insert(users_id(db), user(3)));
         QUARN_TRY(db.insert(users_id(db), user(4, 5000)));
         QUARN_TRY(db.delete_row(users_id(db), testing::s_i64(1)));
         return db.commit_txn_staging();
       }},
      {"rolled back",
       [](Db& db) -> Status {
         QUARN_TRY(db.begin_transaction());
         QUARN_TRY(db.insert(users_id(db), user(5)));
         db.rollback_transaction();
         return ok_status();
       }},
      {"schema version",
       [](Db& db) -> Status {
         std::vector<FieldDef> fields = user_fields();
         fields.push_back(testing::def("age", testing::opt(testing::ty(Type::Kind::Uint64))));
         QUARN_TRY(db.register_schema_version_with_indexes(users_id(db), fields, user_indexes()));
         return ok_status();
       }},
      {"backfill",
       [](Db& db) {
         return db.backfill_top_level_field_with_value(users_id(db), "age", testing::u64(7));
       }},
      {"rebuild indexes", [](Db& db) { return db.rebuild_indexes_for_collection(users_id(db)); }},
  };
}

// Enough rows in one transaction for a sort to spill runs, and the sort: it writes its own file,
// never the database's.
std::vector<Step> spilling_steps(const std::filesystem::path& spill_dir) {
  return {
      {"large transaction",
       [](Db& db) -> Status {
         QUARN_TRY(db.begin_transaction());
         for (std::int64_t id = 10; id < kBigRows; ++id)
           QUARN_TRY(db.insert(users_id(db), user(id)));
         return db.commit_txn_staging();
       }},
      {"sort that spills",
       [spill_dir](Db& db) -> Status {
         Query query;
         query.collection_id = users_id(db);
         query.order_by = OrderBy{testing::path({"email"}), OrderDirection::Desc};
         QUARN_ASSIGN_OR_RETURN(const std::vector<RowView> rows,
                                query_result_rows(db.state(), query, spill_dir.string()));
         if (rows.size() != db.state().row_count(query.collection_id)) {
           return io_error(IoErrorKind::Other, "the sort lost rows");
         }
         return ok_status();
       }},
  };
}

// The images to check at one point: with few changes pending every mix of lost, kept and zeroed,
// else none, kept all and lost all; then `samples` random fates, a third of the writes torn at a
// sector boundary.
std::vector<std::vector<ChangeFate>> fates_to_check(const std::vector<FaultStore::Change>& changes,
                                                    std::size_t samples, std::mt19937_64& rng) {
  const std::size_t n = changes.size();
  std::vector<std::vector<ChangeFate>> out;
  if (n <= 3) {
    std::size_t combos = 1;
    for (std::size_t i = 0; i < n; ++i) combos *= 3;
    for (std::size_t c = 0; c < combos; ++c) {
      std::vector<ChangeFate> fates(n);
      for (std::size_t i = 0, k = c; i < n; ++i, k /= 3) {
        fates[i].head = fates[i].tail = static_cast<Part>(k % 3);
      }
      out.push_back(std::move(fates));
    }
  } else {
    out.push_back(std::vector<ChangeFate>(n));
    out.push_back(std::vector<ChangeFate>(n, ChangeFate{Part::Lost, Part::Lost, 0}));
  }
  auto part = [&rng] { return static_cast<Part>(rng() % 3); };
  for (std::size_t k = 0; k < samples; ++k) {
    std::vector<ChangeFate> fates(n);
    for (std::size_t i = 0; i < n; ++i) {
      fates[i].head = fates[i].tail = part();
      const FaultStore::Change& change = changes[i];
      const std::uint64_t first = (change.offset / kSectorSize + 1) * kSectorSize;
      const std::uint64_t end = change.offset + change.bytes.size();
      if (change.truncate || first >= end || rng() % 3 != 0) continue;
      fates[i].split =
          first + kSectorSize * (rng() % ((end - first + kSectorSize - 1) / kSectorSize));
      fates[i].tail = part();
    }
    out.push_back(std::move(fates));
  }
  return out;
}

// The probe write: a collection of its own, registered wherever the state is.
Status probe(Db& db) {
  QUARN_TRY(db.register_collection_with_indexes(
      "probe", {testing::def("id", testing::ty(Type::Kind::Int64))}, {}, "id"));
  return ok_status();
}

// Checks the images a power cut may leave at each change of a store, against the states before
// and after the call in flight.
class Checker {
 public:
  Checker(std::size_t samples, std::uint64_t seed) : samples_(samples), rng_(seed) {}

  void expect(const Summary* before, const Summary* after, std::string call) {
    before_ = before;
    after_ = after;
    call_ = std::move(call);
    seen_.clear();
  }

  void operator()(const FaultStore& store) {
    for (const std::vector<ChangeFate>& fates : fates_to_check(store.unsynced(), samples_, rng_)) {
      Bytes image = store.power_cut(fates);
      if (!seen_.insert(std::string(image.begin(), image.end())).second) continue;
      check(image, fates);
      if (::testing::Test::HasFailure()) return;
    }
  }

  std::size_t images() const { return images_; }

  // One image: it opens to the state before or after the call in flight, and the open takes a
  // write that a reopen of what it synced finds.
  void check(const Bytes& image, const std::vector<ChangeFate>& fates = {}) {
    ++images_;
    std::string where = call_ + ", " + std::to_string(image.size()) + " bytes, fates";
    for (const ChangeFate& f : fates) {
      where +=
          " " + std::to_string(static_cast<int>(f.head)) + std::to_string(static_cast<int>(f.tail));
      if (f.split != 0) where += "@" + std::to_string(f.split);
    }
    SCOPED_TRACE(where);
    auto opened = Database<VecStore>::from_snapshot_bytes(image);
    ASSERT_OK(opened);
    const Summary got = summary_of(opened.value());
    EXPECT_TRUE(got == *before_ || got == *after_);

    // The open cuts what it does not keep, for good: a write it then takes lasts.
    auto db = Db::open_with_store("db", FaultStore(image));
    ASSERT_OK(db);
    ASSERT_OK(probe(db.value()));
    const Summary probed = summary_of(db.value());
    auto reopened = Database<VecStore>::from_snapshot_bytes(db.value().store().crash());
    ASSERT_OK(reopened);
    EXPECT_TRUE(summary_of(reopened.value()) == probed);
  }

 private:
  std::size_t samples_;
  std::mt19937_64 rng_;
  const Summary* before_ = nullptr;
  const Summary* after_ = nullptr;
  std::string call_;
  std::set<std::string> seen_;
  std::size_t images_ = 0;
};

// Runs the open of initial and then calls, first to learn each state, then checking every point.
void run(const Bytes& initial, const std::vector<Step>& calls, Checker& checker) {
  std::vector<Summary> states;
  {
    auto db = Db::open_with_store("db", FaultStore(initial));
    ASSERT_OK(db);
    states.push_back(summary_of(db.value()));
    for (const Step& step : calls) {
      SCOPED_TRACE(step.name);
      ASSERT_OK(step.call(db.value()));
      states.push_back(summary_of(db.value()));
    }
  }
  // An open that lays out an image holds the state of an empty one before and after it.
  checker.expect(&states[0], &states[0], "open");
  FaultStore store(initial);
  store.on_change(std::ref(checker));
  auto db = Db::open_with_store("db", std::move(store));
  ASSERT_OK(db);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    checker.expect(&states[k], &states[k + 1], calls[k].name);
    const std::uint64_t before = db.value().store().mutations();
    ASSERT_OK(calls[k].call(db.value()));
    if (::testing::Test::HasFailure()) return;
    if (std::string_view(calls[k].name) == "sort that spills") {
      EXPECT_EQ(db.value().store().mutations(), before);
    }
  }
}

// The three ways a database file starts: empty, a 0.2 header alone, and an unframed 0.3 log whose
// first commit upgrades its header three times.
struct Start {
  const char* name;
  Bytes image;
};

std::vector<Start> starts() {
  Bytes header_only;
  FileHeader header;
  header.minor = kFormatMinorHeaderOnly;
  encode_file_header(header, header_only);
  Bytes old_log = testing::segment(SegmentType::Catalog, testing::create_users(1, "old"));
  testing::append(old_log, testing::segment(SegmentType::Record, testing::user_record(1, "a")));
  return {{"Empty", {}},
          {"HeaderOnly0_2", header_only},
          {"Unframed0_3", testing::image_with_log(3, old_log)}};
}

std::uint64_t env_number(const char* name, std::uint64_t otherwise) {
  const char* text = std::getenv(name);
  return text == nullptr || *text == '\0' ? otherwise : std::strtoull(text, nullptr, 10);
}

// One test per start, so that a parallel run spreads the starts over its processes.
class PowerCutStartTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PowerCutStartTest, EveryWritePathLeavesImagesThatOpenWithWhatWasAcknowledged) {
  const Start start = starts()[GetParam()];
  const testing::TempDir spill_dir;
  const std::uint64_t seconds = env_number("QUARN_POWER_CUT_SECONDS", 0);
  const std::uint64_t first_seed = env_number("QUARN_POWER_CUT_SEED", 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::size_t images = 0;
  for (std::uint64_t seed = first_seed;; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<Step> calls = steps();
    // The long transaction and its sort once per seed: every later image replays its rows.
    if (std::string_view(start.name) == "Empty") {
      for (Step& step : spilling_steps(spill_dir.path())) calls.push_back(std::move(step));
    }
    Checker checker(seconds == 0 ? 12 : 48, seed);
    run(start.image, calls, checker);
    images += checker.images();
    if (::testing::Test::HasFailure()) return;
    if (std::chrono::steady_clock::now() >= until) break;
  }
  RecordProperty("images", static_cast<int>(images));
}

INSTANTIATE_TEST_SUITE_P(Starts, PowerCutStartTest, ::testing::Range<std::size_t>(0, 3),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return std::string(starts()[param.param].name);
                         });

// Compaction writes a whole new file and syncs it before it renames it over the old one (or links
// it under a new name), so a power cut leaves the old image or the new one at the name. Both open
// to the state compacted, and the new one takes commits as safely as any other image.
TEST(PowerCutTest, CompactionLeavesTheOldOrTheNewImageAndTheNewTakesCommits) {
  const testing::TempDir dir;
  const std::filesystem::path path = dir.file("db");
  const std::filesystem::path copy = dir.file("copy");
  Summary compacted;
  Bytes old_image;
  {
    ASSERT_OK_AND_ASSIGN(Database<FileStore> db, Database<FileStore>::open(path.string()));
    ASSERT_OK(db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
    const std::uint32_t users = db.collection_id_named("users").value();
    for (std::int64_t id = 1; id <= 6; ++id) ASSERT_OK(db.insert(users, user(id, 900)));
    ASSERT_OK(db.delete_row(users, testing::s_i64(2)));
    compacted = summary_of(db);
    old_image = testing::read_file(path);
    ASSERT_OK(db.compact_to(copy.string()));
    ASSERT_OK(db.compact_in_place());
    EXPECT_TRUE(summary_of(db) == compacted);
  }
  Checker checker(6, 1);
  for (const Bytes& image : {old_image, testing::read_file(path), testing::read_file(copy)}) {
    SCOPED_TRACE(image == old_image ? "old image" : "compacted image");
    checker.expect(&compacted, &compacted, "compaction");
    checker.check(image);
    run(image,
        {{"insert after compaction", [](Db& db) { return db.insert(users_id(db), user(9, 3000)); }},
         {"delete after compaction",
          [](Db& db) { return db.delete_row(users_id(db), testing::s_i64(3)); }}},
        checker);
    if (::testing::Test::HasFailure()) return;
  }
}

}  // namespace power_cut

}  // namespace
}  // namespace db_crash_test
}  // namespace quarn
