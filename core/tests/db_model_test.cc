// A reference model shadows seeded random runs of inserts, deletes, transactions, rollbacks
// and reopens through snapshot bytes; rows and unique-index owners are compared every step.
// A second model runs the same kind of history over thousands of rows in two collections, with
// failed commits, so that a transaction's state shares most of the committed state.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/database.h"
#include "query/operators.h"
#include "testing/db.h"
#include "testing/db_state.h"
#include "testing/fault_store.h"
#include "testing/matchers.h"

namespace quarn::testing {
namespace db_model_test {
namespace {

// Eight keys and six values ("v0" to "v5") keep clashes on unique values and rewrites of existing
// keys frequent.
constexpr std::int64_t kKeys = 8;
constexpr int kValues = 6;

// Rows by key and the owner of each unique value, committed and staged.
class Model {
 public:
  // Rows by key, with the key owning each email and each nick; the two owner maps mirror the
  // unique indexes by_email and by_nick.
  struct State {
    std::map<std::int64_t, Row> rows;
    std::map<std::string, std::int64_t> emails;
    std::map<std::string, std::int64_t> nicks;
  };

  // Reads go to the staged state while a transaction is open, as the database's reads see its
  // pending writes.
  const State& working() const { return staged_ ? *staged_ : committed_; }
  bool in_transaction() const { return staged_.has_value(); }

  // False, changing nothing, when a unique value belongs to another key.
  bool insert(std::int64_t id, const std::string& email, const std::optional<std::string>& nick) {
    State& s = working_mut();
    // Both unique checks run before anything changes, so a refused insert leaves the model
    // untouched.
    if (taken_by_other(s.emails, email, id)) return false;
    if (nick && taken_by_other(s.nicks, *nick, id)) return false;
    // The old row of the same key goes first, freeing its email and nick; taken_by_other ignores
    // values owned by this same key, so rewriting a row with its own values never clashes.
    erase(id);
    s.emails[email] = id;
    if (nick) s.nicks[*nick] = id;
    // Without a nick the model keeps stored_user's row, which is what the database is expected to
    // return for the user row that run sends.
    s.rows[id] = nick ? user(id, email, *nick) : stored_user(id, email);
    return true;
  }

  void erase(std::int64_t id) {
    State& s = working_mut();
    auto it = s.rows.find(id);
    // An absent key is a no-op, matching a delete of a missing row that succeeds in run.
    if (it == s.rows.end()) return;
    // A nick is freed only when it holds a string, so a Null nick frees nothing.
    s.emails.erase(std::get<ScalarValue::String>(it->second.at("email").value()).value);
    if (const auto* nick = std::get_if<ScalarValue::String>(&it->second.at("nick").value())) {
      s.nicks.erase(nick->value);
    }
    s.rows.erase(it);
  }

  // A transaction starts as a full copy of the committed state.
  void begin() { staged_ = committed_; }
  // Needs an open transaction, which run checks before calling it.
  void commit() {
    committed_ = std::move(*staged_);
    staged_.reset();
  }
  // Also a no-op with no transaction open, which run's rollback and reopen steps rely on.
  void rollback() { staged_.reset(); }

 private:
  static bool taken_by_other(const std::map<std::string, std::int64_t>& owners,
                             const std::string& value, std::int64_t id) {
    auto it = owners.find(value);
    return it != owners.end() && it->second != id;
  }
  State& working_mut() { return staged_ ? *staged_ : committed_; }

  State committed_;
  std::optional<State> staged_;
};

// Checks every possible key, absent ones included, and the owner of every possible value in both
// unique indexes, against the working state rather than the committed one.
void expect_same(const MemDb& db, const Model& model) {
  const Model::State& s = model.working();
  ASSERT_EQ(db.in_transaction(), model.in_transaction());
  for (std::int64_t id = 0; id < kKeys; ++id) {
    auto it = s.rows.find(id);
    const std::optional<Row> expected =
        it == s.rows.end() ? std::nullopt : std::optional<Row>(it->second);
    ASSERT_THAT(db.get(1, s_i64(id)), IsOkAndHolds(expected)) << "key " << id;
  }
  for (int v = 0; v < kValues; ++v) {
    for (const auto& [index, owners] :
         {std::pair{"by_email", &s.emails}, std::pair{"by_nick", &s.nicks}}) {
      const std::string value = "v" + std::to_string(v);
      auto it = owners->find(value);
      const std::optional<Bytes> expected =
          it == owners->end() ? std::nullopt
                              : std::optional<Bytes>(s_i64(it->second).canonical_key_bytes());
      ASSERT_EQ(unique_owner(testing::indexes_of(db), 1, index, value), expected)
          << index << " " << value;
    }
  }
}

void run(std::uint64_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  // Picks from 0 to n-1 by remainder; the generator is seeded, so a failing seed replays exactly.
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  MemDb db = MemDb::open_in_memory().value();
  ASSERT_OK(db.register_collection_with_indexes("users", user_fields(), user_indexes(), "id"));
  Model model;

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of 20: 9 inserts, 4 deletes, 2 begins, 2 commits, 1 rollback and 2 reopens.
    const int op = pick(20);
    const std::int64_t id = pick(static_cast<int>(kKeys));
    if (op < 9) {
      const std::string email = "v" + std::to_string(pick(kValues));
      std::optional<std::string> nick;
      // A nick in about one insert of three.
      if (pick(3) == 0) nick = "v" + std::to_string(pick(kValues));
      const Row row = nick ? user(id, email, *nick) : user(id, email);
      // The database must agree with the model: succeed where the model accepts the row and report
      // a unique violation where it refuses it.
      if (model.insert(id, email, nick)) {
        ASSERT_OK(db.insert(1, row));
      } else {
        ASSERT_THAT(db.insert(1, row), ErrorRenders("schema error: unique index violation"));
      }
    } else if (op < 13) {
      model.erase(id);
      // Deleting an absent key succeeds too.
      ASSERT_OK(db.delete_row(1, s_i64(id)));
    } else if (op < 15) {
      if (model.in_transaction()) {
        // A second begin is refused and leaves the open transaction as it was.
        ASSERT_THAT(db.begin_transaction(),
                    ErrorRenders("transaction error: nested transactions are not supported"));
      } else {
        model.begin();
        ASSERT_OK(db.begin_transaction());
      }
    } else if (op < 17) {
      if (model.in_transaction()) model.commit();
      // Commit is called with no transaction open as well, and must succeed.
      ASSERT_OK(db.commit_txn_staging());
    } else if (op < 18) {
      model.rollback();
      // Rollback with no transaction open is also accepted.
      db.rollback_transaction();
    } else {
      // A reopen drops an open transaction: nothing of it was written.
      model.rollback();
      db = MemDb::from_snapshot_bytes(db.snapshot_bytes()).value();
    }
    expect_same(db, model);
    // Stops at the first fatal failure so one divergence does not cascade into every later step.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

TEST(ModelTest, RandomRunsMatchTheModel) {
  // 24 seeds of 250 steps each.
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    run(seed, 250);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

using FaultDb = Database<FaultStore>;

// Collection ids follow registration order in run_big: users first, items second.
constexpr std::uint32_t kUsers = 1;
constexpr std::uint32_t kItems = 2;
// 2400 keys of which 2000 are preloaded, so most steps touch an existing row and some add new
// ones.
constexpr int kBigKeys = 2400;
constexpr int kPreloaded = 2000;

// items: id Int64 primary, tag String (by_tag, non-unique), code Int64 (by_code, unique).
std::vector<FieldDef> item_fields() {
  return {def("id", ty(Type::Kind::Int64)), def("tag", ty(Type::Kind::String)),
          def("code", ty(Type::Kind::Int64))};
}
std::vector<IndexDef> item_indexes() {
  return {index_def("by_tag", {"tag"}, IndexKind::NonUnique), index_def("by_code", {"code"})};
}
Row item(std::int64_t id, const std::string& tag, std::int64_t code) {
  return Row{{"id", i64(id)}, {"tag", str(tag)}, {"code", i64(code)}};
}
Bytes key_of(std::int64_t id) { return s_i64(id).canonical_key_bytes(); }
Bytes text_key(const std::string& text) { return s_str(text).canonical_key_bytes(); }

// Both collections' rows and the owners of their index keys.
struct BigState {
  std::map<std::int64_t, Row> users;
  std::map<std::string, std::int64_t> emails;
  std::map<std::int64_t, Row> items;
  // codes maps each code to its one owner, as by_code is unique; tags maps each tag to every id
  // holding it, as by_tag is not.
  std::map<std::int64_t, std::int64_t> codes;
  std::map<std::string, std::set<std::int64_t>> tags;
};

// Like Model, but also counting writes inside the open transaction, so a fault step knows whether
// a commit will write.
class BigModel {
 public:
  const BigState& working() const { return staged_ ? *staged_ : committed_; }
  const BigState& committed() const { return committed_; }
  bool in_transaction() const { return staged_.has_value(); }
  // Whether the open transaction has written anything (a commit then writes).
  bool staged_writes() const { return staged_writes_ > 0; }

  bool insert_user(std::int64_t id, const std::string& email) {
    BigState& s = mut();
    auto owner = s.emails.find(email);
    if (owner != s.emails.end() && owner->second != id) return false;
    // Freeing the old row first lets a row keep its own email.
    erase_user(id);
    s.emails[email] = id;
    s.users[id] = stored_user(id, email);
    wrote();
    return true;
  }
  void erase_user(std::int64_t id) {
    BigState& s = mut();
    auto it = s.users.find(id);
    if (it == s.users.end()) return;
    s.emails.erase(std::get<ScalarValue::String>(it->second.at("email").value()).value);
    s.users.erase(it);
    wrote();
  }
  // Only code is unique, so only it can refuse the row.
  bool insert_item(std::int64_t id, const std::string& tag, std::int64_t code) {
    BigState& s = mut();
    auto owner = s.codes.find(code);
    if (owner != s.codes.end() && owner->second != id) return false;
    erase_item(id);
    s.codes[code] = id;
    s.tags[tag].insert(id);
    s.items[id] = item(id, tag, code);
    wrote();
    return true;
  }
  void erase_item(std::int64_t id) {
    BigState& s = mut();
    auto it = s.items.find(id);
    if (it == s.items.end()) return;
    s.codes.erase(std::get<ScalarValue::Int64>(it->second.at("code").value()).value);
    const std::string tag = std::get<ScalarValue::String>(it->second.at("tag").value()).value;
    s.tags[tag].erase(id);
    // An emptied tag set is erased, so a tag no row holds is absent from the map, as expect_whole
    // expects no index key for it.
    if (s.tags[tag].empty()) s.tags.erase(tag);
    s.items.erase(it);
    wrote();
  }

  void begin() {
    staged_ = committed_;
    staged_writes_ = 0;
  }
  void commit() {
    // Unlike Model::commit this tolerates no open transaction, since run_big commits without
    // checking.
    if (staged_) committed_ = std::move(*staged_);
    staged_.reset();
  }
  void rollback() { staged_.reset(); }

 private:
  BigState& mut() { return staged_ ? *staged_ : committed_; }
  void wrote() {
    // Writes outside a transaction commit at once and are not counted.
    if (staged_) ++staged_writes_;
  }

  BigState committed_;
  std::optional<BigState> staged_;
  int staged_writes_ = 0;
};

// The model's id of a row's primary-key bytes: the bytes of a key the model holds, else nothing.
std::optional<std::int64_t> model_id(ByteSpan pk) {
  std::int64_t id = 0;
  // A key of another length cannot be one this model wrote.
  if (pk.size() != sizeof id) return std::nullopt;
  // The copied bytes only propose a candidate id; the comparison with key_of of that candidate
  // below decides, so the byte order of the encoding does not matter.
  std::memcpy(&id, pk.data(), sizeof id);
  // Made once: a check reads one for every row.
  static const std::vector<Bytes> keys = [] {
    std::vector<Bytes> made;
    for (std::int64_t k = 0; k < kBigKeys; ++k) made.push_back(key_of(k));
    return made;
  }();
  // The range check comes before the table is indexed.
  if (id < 0 || id >= kBigKeys || !std::ranges::equal(keys[static_cast<std::size_t>(id)], pk)) {
    return std::nullopt;
  }
  return id;
}

// Every row, every index key and the collection sizes of one state against one model state.
// Each stored row is matched to its model row in place, with no copy of either side: a check
// runs after most steps, over thousands of rows.
void expect_whole(const Catalog& catalog, const LatestRows& latest, const IndexState& indexes,
                  const BigState& s) {
  // For each collection, seen catches a key listed twice, and count, checked against the model and
  // size_of, catches rows the model lacks.
  for (const auto& [id, rows] : {std::pair{kUsers, &s.users}, std::pair{kItems, &s.items}}) {
    std::vector<bool> seen(kBigKeys, false);
    std::size_t count = 0;
    for (const auto entry : latest.rows_of(id)) {
      const std::optional<std::int64_t> key = model_id(entry.pk);
      ASSERT_TRUE(key.has_value()) << "collection " << id << ": a row under a key never written";
      ASSERT_FALSE(seen[static_cast<std::size_t>(*key)]) << "collection " << id << ", key " << *key;
      seen[static_cast<std::size_t>(*key)] = true;
      ++count;
      const auto expected = rows->find(*key);
      ASSERT_NE(expected, rows->end()) << "collection " << id << ": key " << *key << " is gone";
      ASSERT_EQ(entry.row.to_row(), expected->second) << "collection " << id << ", key " << *key;
    }
    ASSERT_EQ(count, rows->size()) << "collection " << id;
    ASSERT_EQ(latest.size_of(id), rows->size());
  }
  ASSERT_EQ(latest.size(), s.users.size() + s.items.size());
  for (const auto& [email, id] : s.emails) {
    ASSERT_EQ(unique_owner(indexes, kUsers, "by_email", text_key(email)), key_of(id)) << email;
  }
  for (const auto& [code, id] : s.codes) {
    ASSERT_EQ(unique_owner(indexes, kItems, "by_code", key_of(code)), key_of(id)) << code;
  }
  // The 130 tags "t0" to "t129" cover every tag the run writes: preloaded items use 120 and later
  // inserts pick from 130.
  for (int t = 0; t < 130; ++t) {
    const std::string tag = "t" + std::to_string(t);
    auto it = s.tags.find(tag);
    std::optional<std::vector<Bytes>> expected;
    if (it != s.tags.end()) {
      std::set<Bytes> keys;
      for (const std::int64_t id : it->second) keys.insert(key_of(id));
      // The expected keys are sorted by their bytes through std::set, so non_unique_lookup must
      // give them in that order; a tag nobody holds must give nullopt, not an empty list.
      expected = std::vector<Bytes>(keys.begin(), keys.end());
    }
    ASSERT_EQ(indexes.non_unique_lookup(kItems, "by_tag", text_key(tag)), expected) << tag;
  }
  // A query plans on the same state: an indexed equality and a full scan.
  Query by_tag;
  by_tag.collection_id = kItems;
  // Equality on the indexed tag t7 must find as many rows as hold it.
  by_tag.predicate = Predicate::Eq{{path({"tag"}), s_str("t7")}};
  auto tagged = s.tags.find("t7");
  ASSERT_OK_AND_ASSIGN(const std::vector<Row> found,
                       execute_query(StateView(catalog, latest, indexes), by_tag));
  ASSERT_EQ(found.size(), tagged == s.tags.end() ? 0u : tagged->second.size());
  // A query with no predicate scans all users.
  Query all;
  all.collection_id = kUsers;
  ASSERT_OK_AND_ASSIGN(const std::vector<Row> users,
                       execute_query(StateView(catalog, latest, indexes), all));
  ASSERT_EQ(users.size(), s.users.size());
}

// The working state and, while a transaction is open, the untouched committed state.
void expect_big_same(const FaultDb& db, const BigModel& model) {
  ASSERT_EQ(db.in_transaction(), model.in_transaction());
  // The working state is always checked; the committed one only while a transaction is open, when
  // it must still hold none of the staged writes.
  expect_whole(db.catalog(), testing::latest_of(db), testing::indexes_of(db), model.working());
  if (model.in_transaction()) {
    expect_whole(db.committed_state().catalog(), testing::committed_latest_of(db),
                 testing::committed_indexes_of(db), model.committed());
  }
}

// The touched keys only: cheap enough for every step.
void expect_keys_same(const FaultDb& db, const BigModel& model, std::int64_t id) {
  const BigState& s = model.working();
  auto user_it = s.users.find(id);
  ASSERT_THAT(
      db.get(kUsers, s_i64(id)),
      IsOkAndHolds(user_it == s.users.end() ? std::nullopt : std::optional<Row>(user_it->second)));
  auto item_it = s.items.find(id);
  ASSERT_THAT(
      db.get(kItems, s_i64(id)),
      IsOkAndHolds(item_it == s.items.end() ? std::nullopt : std::optional<Row>(item_it->second)));
  // row_count of both collections is checked too, cheaply.
  ASSERT_EQ(db.state().row_count(kUsers), s.users.size());
  ASSERT_EQ(db.state().row_count(kItems), s.items.size());
}

// Arms one fault that the next commit's writes or syncs meet.
void arm_commit_fault(FaultStore& store, int which) {
  if (which == 0) {
    store.fail_write_at(store.writes() + 1);
  } else if (which == 1) {
    store.fail_write_at(store.writes() + 3, FaultStore::eio(), 5);
  } else {
    store.fail_sync_at(store.syncs() + static_cast<std::uint64_t>(which - 1));
  }
}

void run_big(std::uint64_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); };
  FaultDb db = FaultDb::open_with_store("f", FaultStore()).value();
  // users carries only the unique by_email index.
  ASSERT_OK(db.register_collection_with_indexes("users", user_fields(),
                                                {index_def("by_email", {"email"})}, "id"));
  ASSERT_OK(db.register_collection_with_indexes("items", item_fields(), item_indexes(), "id"));
  BigModel model;
  // All 2000 preloaded users and items go in one transaction, so they reach the store in one
  // commit.
  ASSERT_OK(db.begin_transaction());
  model.begin();
  for (int id = 0; id < kPreloaded; ++id) {
    const std::string email = "e" + std::to_string(id);
    ASSERT_TRUE(model.insert_user(id, email));
    ASSERT_OK(db.insert(kUsers, user(id, email)));
    // 120 tags are shared by the preloaded items, and code equals id, so preloaded codes never
    // clash.
    const std::string tag = "t" + std::to_string(id % 120);
    ASSERT_TRUE(model.insert_item(id, tag, id));
    ASSERT_OK(db.insert(kItems, item(id, tag, id)));
  }
  ASSERT_OK(db.commit_txn_staging());
  model.commit();
  expect_big_same(db, model);

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Out of 40: 12 user inserts, 10 item inserts, 5 deletes, 3 begins, 2 commits, 2 rollbacks, 3
    // armed faults, 2 moves and 1 reopen.
    const int op = pick(40);
    const std::int64_t id = pick(kBigKeys);
    bool whole = false;
    if (op < 12) {
      // Most picks name an email a preloaded user already owns, so refusals are common.
      const std::string email = "e" + std::to_string(pick(kBigKeys));
      const Row row = user(id, email);
      if (model.insert_user(id, email)) {
        ASSERT_OK(db.insert(kUsers, row));
      } else {
        ASSERT_THAT(db.insert(kUsers, row), ErrorRenders("schema error: unique index violation"));
      }
    } else if (op < 22) {
      const std::string tag = "t" + std::to_string(pick(130));
      const std::int64_t code = pick(kBigKeys);
      const Row row = item(id, tag, code);
      if (model.insert_item(id, tag, code)) {
        ASSERT_OK(db.insert(kItems, row));
      } else {
        ASSERT_THAT(db.insert(kItems, row), ErrorRenders("schema error: unique index violation"));
      }
    } else if (op < 27) {
      const std::uint32_t collection = pick(2) == 0 ? kUsers : kItems;
      if (collection == kUsers) {
        model.erase_user(id);
      } else {
        model.erase_item(id);
      }
      ASSERT_OK(db.delete_row(collection, s_i64(id)));
    } else if (op < 30) {
      // Begins only when none is open, so no nested-transaction error arises here.
      if (!model.in_transaction()) {
        model.begin();
        ASSERT_OK(db.begin_transaction());
      }
    } else if (op < 32) {
      // Also runs with no transaction open, where the model does nothing and the database must
      // still succeed.
      model.commit();
      ASSERT_OK(db.commit_txn_staging());
      whole = true;
    } else if (op < 34) {
      model.rollback();
      db.rollback_transaction();
      whole = true;
    } else if (op < 37) {
      // A commit that fails loses the transaction and leaves the committed state as it was; an
      // auto-committed write that fails changes nothing.
      arm_commit_fault(db.store(), pick(4));
      if (model.in_transaction()) {
        // Only a transaction with writes makes the commit write and so meet the fault; the
        // transaction is then lost, as the model's rollback shows. An empty transaction commits
        // without meeting it.
        if (model.staged_writes()) {
          ASSERT_THAT(db.commit_txn_staging(),
                      ErrorRenders("i/o error: Input/output error (os error 5)"));
          model.rollback();
        } else {
          ASSERT_OK(db.commit_txn_staging());
          model.commit();
        }
      } else if (model.working().users.contains(id)) {
        ASSERT_THAT(db.delete_row(kUsers, s_i64(id)),
                    ErrorRenders("i/o error: Input/output error (os error 5)"));
      }
      // Clears an armed fault that no write or sync met, so it cannot fire in a later step.
      db.store().clear_faults();
      whole = true;
    } else if (op < 39) {
      // The handle moves with an open transaction, as it does in and out of a Result.
      FaultDb moved = std::move(db);
      db = std::move(moved);
    } else {
      model.rollback();
      // Reopening from the store's bytes drops the open transaction, as the model's rollback
      // shows.
      db = FaultDb::open_with_store("f", FaultStore(db.store().bytes())).value();
      whole = true;
    }
    // The touched key is checked every step; the whole state after commits, rollbacks, faults,
    // reopens and every fiftieth step.
    expect_keys_same(db, model, id);
    if (!::testing::Test::HasFatalFailure() && (whole || step % 50 == 0)) {
      expect_big_same(db, model);
    }
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A final commit, then a reopen from the bytes must rebuild the same state by replay.
  model.commit();
  ASSERT_OK(db.commit_txn_staging());
  FaultDb reopened = FaultDb::open_with_store("f", FaultStore(db.store().bytes())).value();
  expect_big_same(reopened, model);
}

// One test per seed, so that a parallel run spreads the seeds over its processes.
class BigModelTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(BigModelTest, TransactionsOverThousandsOfRowsMatchTheModel) { run_big(GetParam(), 400); }

// Seeds 1 to 4; the range's end is excluded.
INSTANTIATE_TEST_SUITE_P(Seeds, BigModelTest, ::testing::Range<std::uint64_t>(1, 5),
                         [](const ::testing::TestParamInfo<std::uint64_t>& param) {
                           return "Seed" + std::to_string(param.param);
                         });

}  // namespace
}  // namespace db_model_test
}  // namespace quarn::testing
