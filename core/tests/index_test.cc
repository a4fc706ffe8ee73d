// Index state rules (unique and non-unique, apply and delete, lookups, copies) and the index
// payload: golden bytes, round trips, version 1, every rejection.
#include "index.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/key_table.h"
#include "testing/matchers.h"

namespace quarn {
namespace index_test {
namespace {

using ::quarn::testing::ErrorRenders;
using ::quarn::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Bytes b(std::string_view text) { return Bytes(text.begin(), text.end()); }

// "02 00 ff" -> {0x02, 0x00, 0xff}; blanks are ignored.
Bytes hex(std::string_view text) {
  Bytes out;
  int pending = -1;
  for (char c : text) {
    if (c == ' ') continue;
    const int v = c <= '9' ? c - '0' : c - 'a' + 10;
    if (pending < 0) {
      pending = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(pending * 16 + v));
      pending = -1;
    }
  }
  return out;
}

IndexEntry entry(std::string name, std::string_view key, std::string_view pk,
                 IndexKind kind = IndexKind::Unique, IndexOp op = IndexOp::Insert,
                 std::uint32_t collection_id = 1) {
  return IndexEntry{std::move(name), b(key), b(pk), collection_id, kind, op};
}

IndexEntry del(std::string name, std::string_view key, std::string_view pk,
               IndexKind kind = IndexKind::Unique) {
  return entry(std::move(name), key, pk, kind, IndexOp::Delete);
}

std::optional<Bytes> unique(const IndexState& s, std::string_view name, std::string_view key,
                            std::uint32_t collection_id = 1) {
  const std::optional<ByteSpan> pk = s.unique_lookup(collection_id, name, b(key));
  if (!pk) return std::nullopt;
  return Bytes(pk->begin(), pk->end());
}

std::optional<std::vector<Bytes>> non_unique(const IndexState& s, std::string_view name,
                                             std::string_view key,
                                             std::uint32_t collection_id = 1) {
  return s.non_unique_lookup(collection_id, name, b(key));
}

constexpr IndexKind kNonUnique = IndexKind::NonUnique;

TEST(IndexStateTest, UniqueInsertIsIdempotentAndRefusesAnotherPk) {
  IndexState s;
  ASSERT_OK(s.apply(entry("u", "k", "p")));
  ASSERT_OK(s.apply(entry("u", "k", "p")));
  EXPECT_EQ(unique(s, "u", "k"), b("p"));

  EXPECT_THAT(s.apply(entry("u", "k", "q")), ErrorRenders("schema error: unique index violation"));
  EXPECT_EQ(unique(s, "u", "k"), b("p"));

  // One entry only: a single matching delete empties the key.
  ASSERT_OK(s.apply(del("u", "k", "p")));
  EXPECT_EQ(unique(s, "u", "k"), std::nullopt);
}

TEST(IndexStateTest, UniqueDeleteRemovesOnlyItsOwnPk) {
  IndexState s;
  ASSERT_OK(s.apply(entry("u", "k", "p")));
  ASSERT_OK(s.apply(del("u", "k", "q")));
  EXPECT_EQ(unique(s, "u", "k"), b("p"));
  ASSERT_OK(s.apply(del("u", "k", "p")));
  EXPECT_EQ(unique(s, "u", "k"), std::nullopt);
  // With the key gone, another primary key may take it.
  ASSERT_OK(s.apply(entry("u", "k", "q")));
  EXPECT_EQ(unique(s, "u", "k"), b("q"));
}

TEST(IndexStateTest, NonUniqueKeepsPksInByteOrderAndDropsEmptyKeys) {
  IndexState s;
  for (const char* pk : {"b", "a", "ab", "\x80", "a"}) {
    ASSERT_OK(s.apply(entry("n", "k", pk, kNonUnique)));
  }
  // Unsigned byte order: a prefix first, 0x80 after every ASCII byte; "a" only once.
  EXPECT_EQ(non_unique(s, "n", "k"), (std::vector<Bytes>{b("a"), b("ab"), b("b"), b("\x80")}));

  ASSERT_OK(s.apply(del("n", "k", "zz", kNonUnique)));
  EXPECT_EQ(non_unique(s, "n", "k")->size(), 4u);
  for (const char* pk : {"b", "a", "ab", "\x80"}) {
    ASSERT_OK(s.apply(del("n", "k", pk, kNonUnique)));
  }
  EXPECT_EQ(non_unique(s, "n", "k"), std::nullopt);
}

// Keys whose lengths need one, two and three length bytes, and keys that prefix one another,
// each keep their own primary key, committed and through an absorbed overlay.
TEST(IndexStateTest, UniqueKeysOfEveryLengthKeepTheirPks) {
  const std::size_t lengths[] = {0, 1, 2, 127, 128, 300, 20000};
  const auto key_of = [](std::size_t n) { return std::string(n, 'k'); };
  const auto pk_of = [](std::size_t n) {
    return "p" + std::to_string(n) + std::string(n % 200, 'x');
  };
  IndexState s;
  for (const std::size_t n : lengths) ASSERT_OK(s.apply(entry("u", key_of(n), pk_of(n))));
  IndexState overlay = IndexState::overlay_on(s);
  for (const std::size_t n : lengths) {
    ASSERT_OK(overlay.apply(del("u", key_of(n), pk_of(n))));
    ASSERT_OK(overlay.apply(entry("u", key_of(n), pk_of(n + 1))));
  }
  for (const std::size_t n : lengths) {
    EXPECT_EQ(unique(s, "u", key_of(n)), b(pk_of(n))) << n;
    EXPECT_EQ(unique(overlay, "u", key_of(n)), b(pk_of(n + 1))) << n;
  }
  s.absorb(std::move(overlay));
  for (const std::size_t n : lengths) {
    EXPECT_EQ(unique(s, "u", key_of(n)), b(pk_of(n + 1))) << n;
    EXPECT_THAT(s.apply(entry("u", key_of(n), pk_of(n))),
                ErrorRenders("schema error: unique index violation"));
  }
  EXPECT_EQ(unique(s, "u", key_of(3)), std::nullopt);
}

TEST(IndexStateTest, KindsLiveInSeparateMaps) {
  IndexState s;
  ASSERT_OK(s.apply(entry("i", "k", "p")));
  ASSERT_OK(s.apply(entry("i", "k", "q", kNonUnique)));
  EXPECT_EQ(unique(s, "i", "k"), b("p"));
  EXPECT_EQ(non_unique(s, "i", "k"), std::vector<Bytes>{b("q")});

  ASSERT_OK(s.apply(del("i", "k", "p")));
  EXPECT_EQ(unique(s, "i", "k"), std::nullopt);
  EXPECT_EQ(non_unique(s, "i", "k"), std::vector<Bytes>{b("q")});
}

TEST(IndexStateTest, IndexesAreKeyedByCollectionAndName) {
  IndexState s;
  ASSERT_OK(s.apply(entry("u", "k", "p", IndexKind::Unique, IndexOp::Insert, 1)));
  // Neither another collection's index of the same name nor another name conflicts.
  ASSERT_OK(s.apply(entry("u", "k", "q", IndexKind::Unique, IndexOp::Insert, 2)));
  ASSERT_OK(s.apply(entry("v", "k", "r")));
  EXPECT_EQ(unique(s, "u", "k", 1), b("p"));
  EXPECT_EQ(unique(s, "u", "k", 2), b("q"));
  EXPECT_EQ(unique(s, "v", "k"), b("r"));
  EXPECT_EQ(unique(s, "u", "k", 3), std::nullopt);
  EXPECT_EQ(unique(s, "u", "other"), std::nullopt);
}

// Entries turning among more indexes than apply() remembers, record by record, each land in
// their own index, also after the state is copied midway: the copy's entries go to its own maps.
TEST(IndexStateTest, EntriesTurningAmongManyIndexesLandInTheirOwn) {
  IndexState s;
  IndexState copy;
  const auto name = [](int i) { return std::string(1, static_cast<char>('a' + i % 3)); };
  for (int row = 0; row < 8; ++row) {
    if (row == 4) copy = s;
    for (int i = 0; i < 6; ++i) {
      const auto collection = static_cast<std::uint32_t>(1 + i / 3);
      const std::string key = "k" + std::to_string(row);
      const std::string pk = "p" + std::to_string(row) + name(i);
      for (IndexKind kind : {IndexKind::Unique, kNonUnique}) {
        ASSERT_OK(s.apply(entry(name(i), key, pk, kind, IndexOp::Insert, collection)));
        if (row >= 4) {
          ASSERT_OK(copy.apply(entry(name(i), key, pk + "'", kind, IndexOp::Insert, collection)));
        }
      }
    }
  }
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < 6; ++i) {
      const auto collection = static_cast<std::uint32_t>(1 + i / 3);
      const std::string key = "k" + std::to_string(row);
      const std::string pk = "p" + std::to_string(row) + name(i);
      EXPECT_EQ(unique(s, name(i), key, collection), b(pk));
      EXPECT_EQ(non_unique(s, name(i), key, collection), std::vector<Bytes>{b(pk)});
      const std::string copied = row < 4 ? pk : pk + "'";
      EXPECT_EQ(unique(copy, name(i), key, collection), b(copied));
      EXPECT_EQ(non_unique(copy, name(i), key, collection), std::vector<Bytes>{b(copied)});
    }
  }
}

TEST(IndexStateTest, DeletesOfMissingEntriesSucceed) {
  IndexState s;
  EXPECT_OK(s.apply(del("nowhere", "k", "p")));
  EXPECT_OK(s.apply(del("nowhere", "k", "p", kNonUnique)));
  EXPECT_EQ(unique(s, "nowhere", "k"), std::nullopt);
  EXPECT_EQ(non_unique(s, "nowhere", "k"), std::nullopt);
}

TEST(IndexStateTest, EmptyKeyAndPkAreOrdinaryBytes) {
  IndexState s;
  ASSERT_OK(s.apply(entry("u", "", "")));
  EXPECT_EQ(unique(s, "u", ""), Bytes{});
  EXPECT_THAT(s.apply(entry("u", "", "p")), ErrorRenders("schema error: unique index violation"));

  ASSERT_OK(s.apply(entry("n", "", "", kNonUnique)));
  ASSERT_OK(s.apply(entry("n", "", "p", kNonUnique)));
  EXPECT_EQ(non_unique(s, "n", ""), (std::vector<Bytes>{Bytes{}, b("p")}));
}

TEST(IndexStateTest, CopiesAreIndependent) {
  IndexState committed;
  ASSERT_OK(committed.apply(entry("u", "k", "p")));
  ASSERT_OK(committed.apply(entry("n", "k", "p", kNonUnique)));

  IndexState staged = committed;
  ASSERT_OK(staged.apply(del("u", "k", "p")));
  ASSERT_OK(staged.apply(entry("n", "k", "q", kNonUnique)));
  ASSERT_OK(staged.apply(entry("u", "k2", "p")));

  EXPECT_EQ(unique(committed, "u", "k"), b("p"));
  EXPECT_EQ(unique(committed, "u", "k2"), std::nullopt);
  EXPECT_EQ(non_unique(committed, "n", "k"), std::vector<Bytes>{b("p")});
  EXPECT_EQ(unique(staged, "u", "k"), std::nullopt);
  EXPECT_EQ(non_unique(staged, "n", "k"), (std::vector<Bytes>{b("p"), b("q")}));

  // Assignment replaces the whole state, as a commit of the staged copy does.
  committed = staged;
  EXPECT_EQ(unique(committed, "u", "k2"), b("p"));
  EXPECT_EQ(non_unique(committed, "n", "k")->size(), 2u);

  // The assigned state and a moved one go on in maps of their own.
  ASSERT_OK(committed.apply(entry("n", "k", "r", kNonUnique)));
  ASSERT_OK(committed.apply(entry("u", "k3", "r")));
  EXPECT_EQ(non_unique(staged, "n", "k")->size(), 2u);
  EXPECT_EQ(unique(staged, "u", "k3"), std::nullopt);
  IndexState moved = std::move(staged);
  ASSERT_OK(moved.apply(entry("n", "k", "s", kNonUnique)));
  EXPECT_EQ(non_unique(committed, "n", "k"), (std::vector<Bytes>{b("p"), b("q"), b("r")}));
  EXPECT_EQ(non_unique(moved, "n", "k"), (std::vector<Bytes>{b("p"), b("q"), b("s")}));
}

std::vector<Bytes> contents(const PkSet& set) {
  std::vector<Bytes> out;
  set.for_each([&](ByteSpan pk) { out.emplace_back(pk.begin(), pk.end()); });
  return out;
}

// A seeded random run against std::set: keys of every length from empty to several chunks, so
// prefixes, chunk splits, joins and lone oversized keys all occur.
TEST(PkSetTest, MatchesAnOrderedSetThroughInsertsAndErases) {
  for (const std::uint32_t seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    std::set<Bytes> model;
    PkSet set;
    const auto random_pk = [&] {
      const std::size_t sizes[] = {0, 1, 2, 3, 9, 130, 700};
      Bytes pk(sizes[rng() % 7]);
      // Few distinct bytes: many keys share prefixes, and re-inserts and erases hit.
      for (std::uint8_t& byte : pk) byte = static_cast<std::uint8_t>(0x7e + rng() % 4);
      return pk;
    };
    for (int step = 0; step < 4000; ++step) {
      const Bytes pk = random_pk();
      // Grow for the first half, then shrink to nothing.
      if (rng() % 4 < (step < 2000 ? 3u : 1u)) {
        ASSERT_EQ(set.insert(pk), model.insert(pk).second) << "seed " << seed;
      } else {
        ASSERT_EQ(set.erase(pk), model.erase(pk) == 1) << "seed " << seed;
      }
      ASSERT_EQ(set.contains(pk), model.contains(pk)) << "seed " << seed;
      if (step % 97 == 0 || step == 1999) {
        ASSERT_EQ(contents(set), std::vector<Bytes>(model.begin(), model.end())) << "seed " << seed;
        ASSERT_EQ(set.empty(), model.empty());
      }
    }
    for (const Bytes& pk : std::vector<Bytes>(model.begin(), model.end())) {
      ASSERT_TRUE(set.erase(pk));
    }
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.chunk_count(), 0u);
    EXPECT_FALSE(set.contains(Bytes{}));
  }
}

// One key of 100k primary keys, each 8 bytes, changed one at a time in random order: every
// change moves one chunk, not the set. Copies stay independent.
TEST(PkSetTest, LargeSetInRandomOrder) {
  constexpr std::uint64_t kCount = 100000;
  std::vector<std::uint64_t> order(kCount);
  for (std::uint64_t i = 0; i < kCount; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(7));
  const auto pk_of = [](std::uint64_t v) {
    Bytes pk(8);
    for (int i = 0; i < 8; ++i)
      pk[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    return pk;
  };
  PkSet set;
  for (const std::uint64_t v : order) ASSERT_TRUE(set.insert(pk_of(v)));
  EXPECT_GT(set.chunk_count(), 100u);
  const PkSet copy = set;
  std::vector<Bytes> all = contents(set);
  ASSERT_EQ(all.size(), kCount);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
  EXPECT_EQ(all.front(), pk_of(0));
  EXPECT_EQ(all.back(), pk_of(kCount - 1));

  for (const std::uint64_t v : order) ASSERT_TRUE(set.erase(pk_of(v)));
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(contents(copy).size(), kCount);
}

// Keys of every length up to 20 bytes, each differing from a base key in one byte (up or down)
// or in length, sort as std::set sorts them: the comparison takes keys of 8 to 16 bytes in
// words, and a wrong word boundary would misplace a key.
TEST(PkSetTest, OrdersKeysOfEveryLengthByteByByte) {
  std::set<Bytes> model;
  for (std::size_t size = 0; size <= 20; ++size) {
    const Bytes base(size, std::uint8_t{0x80});
    model.insert(base);
    for (std::size_t at = 0; at < size; ++at) {
      for (const std::uint8_t byte :
           {std::uint8_t{0x00}, std::uint8_t{0x7f}, std::uint8_t{0x81}, std::uint8_t{0xff}}) {
        Bytes pk = base;
        pk[at] = byte;
        model.insert(pk);
      }
    }
  }
  std::vector<Bytes> order(model.begin(), model.end());
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  PkSet set;
  for (const Bytes& pk : order) ASSERT_TRUE(set.insert(pk));
  EXPECT_GT(set.chunk_count(), 4u);
  EXPECT_EQ(contents(set), std::vector<Bytes>(model.begin(), model.end()));
  for (const Bytes& pk : order) {
    EXPECT_TRUE(set.contains(pk));
    EXPECT_FALSE(set.insert(pk));
  }
}

// A random run of one large set against std::set: the lengths its keys take, how many distinct
// keys and how many steps. Sets of several chunks search chunks whose keys share one length by
// bisection, so runs mix a few odd lengths into many of one length, and lengths on both sides
// of a one-byte LEB128 length, to make and unmake such chunks.
struct PkSetCase {
  std::string name;
  std::vector<std::size_t> sizes;  // picked at random, so repeats weigh more
  std::uint32_t distinct;
  int steps;
};

void PrintTo(const PkSetCase& c, std::ostream* os) { *os << c.name; }

// Nine bytes, and one key in about 30 of another length: many chunks hold one length, some not.
std::vector<std::size_t> mostly_one_length() {
  std::vector<std::size_t> sizes(30, 9);
  sizes.insert(sizes.end(), {8, 10, 17});
  return sizes;
}

class PkSetRunTest : public ::testing::TestWithParam<PkSetCase> {};

TEST_P(PkSetRunTest, MatchesAnOrderedSet) {
  const PkSetCase& c = GetParam();
  for (const std::uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    std::set<Bytes> model;
    PkSet set;
    const auto random_pk = [&] {
      const auto id = static_cast<std::uint32_t>(rng() % c.distinct);
      Bytes pk(c.sizes[rng() % c.sizes.size()]);
      // Big-endian id first, then filler: neighbours differ late, past the first 8 bytes too.
      for (std::size_t i = 0; i < pk.size(); ++i) {
        pk[i] = i < 4 ? static_cast<std::uint8_t>(id >> (24 - 8 * i)) : std::uint8_t{0x61};
      }
      if (pk.size() > 9) pk.back() = static_cast<std::uint8_t>(id);
      return pk;
    };
    for (int step = 0; step < c.steps; ++step) {
      const Bytes pk = random_pk();
      // Grow for the first half, then shrink: chunks split, then join and go.
      if (rng() % 4 < (step < c.steps / 2 ? 3u : 1u)) {
        ASSERT_EQ(set.insert(pk), model.insert(pk).second) << "seed " << seed;
      } else {
        ASSERT_EQ(set.erase(pk), model.erase(pk) == 1) << "seed " << seed;
      }
      const Bytes probe = random_pk();
      ASSERT_EQ(set.contains(probe), model.contains(probe)) << "seed " << seed;
      if (step % (c.steps / 8) == 0) {
        ASSERT_EQ(contents(set), std::vector<Bytes>(model.begin(), model.end())) << "seed " << seed;
      }
    }
    ASSERT_EQ(contents(set), std::vector<Bytes>(model.begin(), model.end())) << "seed " << seed;
    for (const Bytes& pk : std::vector<Bytes>(model.begin(), model.end())) {
      ASSERT_TRUE(set.erase(pk));
    }
    EXPECT_TRUE(set.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, PkSetRunTest,
    ::testing::Values(
        // One length throughout, as an int64 primary key gives: every chunk bisected.
        PkSetCase{"OneLength", {9}, 3000, 20000},
        // A few keys of other lengths among them, some sharing the others' first 8 bytes.
        PkSetCase{"MostlyOneLength", mostly_one_length(), 3000, 20000},
        // The longest length of one LEB128 byte, and the shortest of two.
        PkSetCase{"LengthByteEdge", {127, 127, 127, 128}, 400, 4000},
        // Keys shorter than 8 bytes, whose prefixes are padded, beside longer ones.
        PkSetCase{"ShortKeys", {4, 5, 6, 7, 8}, 3000, 20000}),
    [](const ::testing::TestParamInfo<PkSetCase>& param) { return param.param.name; });

// Keys added in ascending order fill their chunks instead of leaving each half empty.
TEST(PkSetTest, AscendingFillLeavesChunksFull) {
  PkSet set;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(set.insert(b("pk" + std::to_string(10000 + i))));  // 7 bytes, 8 with length
  }
  EXPECT_LE(set.chunk_count(), 1000 * 8 / PkSet::kMaxChunkBytes + 2);
}

}  // namespace
}  // namespace index_test

struct KeyTableTestAccess {
  static std::size_t buffer_bytes(const KeyTable& t) { return t.arena_.size(); }
  static std::size_t slot_count(const KeyTable& t) { return t.slots_.size(); }
};

namespace index_test {
namespace {

// A random run of the key table against std::map: which sizes of key and value, how many
// distinct keys and how many steps, and the share of steps that insert.
struct KeyTableCase {
  std::string name;
  std::vector<std::size_t> key_sizes;
  std::vector<std::size_t> value_sizes;
  std::uint32_t distinct;
  int steps;
  std::uint32_t insert_per_mille;
};

void PrintTo(const KeyTableCase& c, std::ostream* os) { *os << c.name; }

class KeyTableTest : public ::testing::TestWithParam<KeyTableCase> {};

// Every step checks the key it touched; now and then every item is checked by number and every
// key found again, so an item that lost its slot, its bytes or its number shows.
TEST_P(KeyTableTest, MatchesAMapThroughInsertsAndErases) {
  const KeyTableCase& c = GetParam();
  for (const std::uint32_t seed : {1u, 2u}) {
    std::mt19937 rng(seed);
    std::map<Bytes, Bytes> model;
    KeyTable table;
    const auto bytes_of = [&](std::uint32_t id, const std::vector<std::size_t>& sizes) {
      Bytes out(sizes[id % sizes.size()]);
      for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = static_cast<std::uint8_t>((id >> (8 * (i % 4))) + i);
      }
      return out;
    };
    const auto check_all = [&] {
      ASSERT_EQ(table.size(), model.size()) << "seed " << seed;
      std::map<Bytes, Bytes> seen;
      for (std::size_t i = 0; i < table.size(); ++i) {
        const ByteSpan key = table.key(i);
        seen.emplace(Bytes(key.begin(), key.end()),
                     Bytes(table.value(i).begin(), table.value(i).end()));
        ASSERT_EQ(table.find(key), i) << "seed " << seed;
      }
      ASSERT_EQ(seen, model) << "seed " << seed;
    };
    for (int step = 0; step < c.steps; ++step) {
      const auto id = static_cast<std::uint32_t>(rng() % c.distinct);
      const Bytes key = bytes_of(id, c.key_sizes);
      // Grow for the first half, then shrink: the second half's erases cross the compaction.
      const std::uint32_t insert_share = step < c.steps / 2 ? c.insert_per_mille : 300;
      if (rng() % 1000 < insert_share) {
        const Bytes value = bytes_of(static_cast<std::uint32_t>(step), c.value_sizes);
        const auto [i, added] = table.insert(key, value);
        const auto [it, model_added] = model.emplace(key, value);
        ASSERT_EQ(added, model_added) << "seed " << seed;
        ASSERT_TRUE(std::ranges::equal(table.value(i), it->second)) << "seed " << seed;
      } else {
        const std::size_t i = table.find(key);
        ASSERT_EQ(i != KeyTable::kNone, model.erase(key) == 1) << "seed " << seed;
        if (i != KeyTable::kNone) table.erase_at(i);
      }
      ASSERT_EQ(table.find(key) != KeyTable::kNone, model.contains(key)) << "seed " << seed;
      if (step % (c.steps / 12) == 0) check_all();
    }
    check_all();
    const KeyTable copy = table;
    while (!table.empty()) table.erase_at(table.size() / 2);
    EXPECT_EQ(KeyTableTestAccess::buffer_bytes(table), 0u);
    EXPECT_EQ(copy.size(), model.size());
    for (const auto& [key, value] : model) {
      const std::size_t i = copy.find(key);
      ASSERT_NE(i, KeyTable::kNone);
      EXPECT_TRUE(std::ranges::equal(copy.value(i), value));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, KeyTableTest,
    ::testing::Values(
        // Few keys, turned over again and again: erased bytes pile up and the buffer is
        // rewritten many times while the slots stay.
        KeyTableCase{"FewKeysChurned", {1, 6}, {0}, 8, 20000, 500},
        // Keys of 8 and 9 bytes with primary keys as values, past several doublings of the slots.
        KeyTableCase{"ManyShortKeys", {8, 9}, {9}, 30000, 60000, 800},
        // The empty key and empty value beside keys and values whose lengths take two LEB128
        // bytes.
        KeyTableCase{"EmptyAndLongBytes", {0, 1, 130, 300}, {0, 200}, 600, 8000, 600}),
    [](const ::testing::TestParamInfo<KeyTableCase>& param) { return param.param.name; });

// Erasing most of a large table rewrites its buffer down to what the rest holds and gives back
// slots; numbers stay dense and every key left is found.
TEST(KeyTableTest, ShrinksAfterMassErase) {
  KeyTable table;
  for (std::uint32_t id = 0; id < 20000; ++id) {
    table.insert(b("key" + std::to_string(id)), b("pk"));
  }
  const std::size_t full_slots = KeyTableTestAccess::slot_count(table);
  const std::size_t full_bytes = KeyTableTestAccess::buffer_bytes(table);
  for (std::uint32_t id = 0; id < 19900; ++id) {
    const std::size_t i = table.find(b("key" + std::to_string(id)));
    ASSERT_NE(i, KeyTable::kNone);
    table.erase_at(i);
  }
  EXPECT_EQ(table.size(), 100u);
  EXPECT_LT(KeyTableTestAccess::slot_count(table), full_slots / 4);
  EXPECT_LT(KeyTableTestAccess::buffer_bytes(table), full_bytes / 8);
  for (std::uint32_t id = 19900; id < 20000; ++id) {
    const std::size_t i = table.find(b("key" + std::to_string(id)));
    ASSERT_NE(i, KeyTable::kNone);
    EXPECT_TRUE(std::ranges::equal(table.key(i), b("key" + std::to_string(id))));
  }
}

// An overlay's view of one non-unique key after a run of changes, the base untouched until
// absorb, and the absorbed state the same as the changes applied to a copy of the base.
struct OverlayCase {
  const char* name;
  std::vector<const char*> base;
  std::vector<std::pair<IndexOp, const char*>> ops;
  std::optional<std::vector<Bytes>> expected;
};

class NonUniqueOverlayTest : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(NonUniqueOverlayTest, OverlaySeesChangesAndAbsorbMatchesDirectApply) {
  const OverlayCase& c = GetParam();
  IndexState base;
  for (const char* pk : c.base) ASSERT_OK(base.apply(entry("n", "k", pk, kNonUnique)));
  IndexState direct = base;
  const std::optional<std::vector<Bytes>> before = non_unique(base, "n", "k");

  IndexState overlay = IndexState::overlay_on(base);
  for (const auto& [op, pk] : c.ops) {
    ASSERT_OK(overlay.apply(entry("n", "k", pk, kNonUnique, op)));
    ASSERT_OK(direct.apply(entry("n", "k", pk, kNonUnique, op)));
    ASSERT_EQ(non_unique(overlay, "n", "k"), non_unique(direct, "n", "k")) << "after " << pk;
  }
  EXPECT_EQ(non_unique(overlay, "n", "k"), c.expected);
  EXPECT_EQ(non_unique(base, "n", "k"), before);

  base.absorb(std::move(overlay));
  EXPECT_EQ(non_unique(base, "n", "k"), c.expected);
  // The absorbed set keeps working as a committed one.
  ASSERT_OK(base.apply(entry("n", "k", "m", kNonUnique)));
  ASSERT_OK(direct.apply(entry("n", "k", "m", kNonUnique)));
  EXPECT_EQ(non_unique(base, "n", "k"), non_unique(direct, "n", "k"));
}

constexpr IndexOp kIns = IndexOp::Insert;
constexpr IndexOp kDel = IndexOp::Delete;

INSTANTIATE_TEST_SUITE_P(
    Cases, NonUniqueOverlayTest,
    ::testing::Values(OverlayCase{"AddToNewKey",
                                  {},
                                  {{kIns, "b"}, {kIns, "a"}, {kIns, "ab"}},
                                  std::vector<Bytes>{b("a"), b("ab"), b("b")}},
                      OverlayCase{
                          "AddAndRemoveOnNewKey", {}, {{kIns, "a"}, {kDel, "a"}}, std::nullopt},
                      OverlayCase{"RemoveLastOfBase", {"a"}, {{kDel, "a"}}, std::nullopt},
                      OverlayCase{"RemoveReAddRemove",
                                  {"a", "b"},
                                  {{kDel, "a"}, {kIns, "a"}, {kDel, "a"}, {kDel, "b"}, {kIns, "b"}},
                                  std::vector<Bytes>{b("b")}},
                      OverlayCase{"MixedWithPrefixes",
                                  {"a", "ab", "b"},
                                  {{kDel, "ab"},
                                   {kIns, ""},
                                   {kIns, "aa"},
                                   {kIns, "a"},
                                   {kDel, "zz"},
                                   {kIns, "abc"},
                                   {kDel, "b"}},
                                  std::vector<Bytes>{Bytes{}, b("a"), b("aa"), b("abc")}},
                      OverlayCase{"EmptyThenRefill",
                                  {"a", "b"},
                                  {{kDel, "a"}, {kDel, "b"}, {kIns, "c"}},
                                  std::vector<Bytes>{b("c")}}),
    [](const ::testing::TestParamInfo<OverlayCase>& p) { return std::string(p.param.name); });

// v2 header with one entry: collection 7, Unique, Delete, name "u", key "k", pk "p".
constexpr std::string_view kOneEntryV2 =
    "0200 01000000 07000000 01 02 01000000 75 01000000 6b 01000000 70";

TEST(IndexPayloadTest, EncodesGoldenBytes) {
  EXPECT_EQ(encode_index_payload({}), hex("0200 00000000"));
  EXPECT_EQ(encode_index_payload({entry("u", "k", "p", IndexKind::Unique, IndexOp::Delete, 7)}),
            hex(kOneEntryV2));
  EXPECT_EQ(
      encode_index_payload({entry("ix", "", "\x01\x02", kNonUnique, IndexOp::Insert, 0x01020304)}),
      hex("0200 01000000 04030201 02 01 02000000 6978 00000000 02000000 0102"));
}

TEST(IndexPayloadTest, RoundTripsEntriesInOrder) {
  const std::vector<IndexEntry> entries = {
      entry("by_email", "a@b", std::string_view("\x05\0\0\0\0\0\0\0", 8)),
      entry("by_tag", "red", "pk1", kNonUnique, IndexOp::Delete, 4294967295u),
      entry("\xc3\xa9t\xc3\xa9", "", "", kNonUnique),
      entry("by_email", std::string_view("\0\xff", 2), "x", IndexKind::Unique, IndexOp::Delete, 0),
  };
  EXPECT_THAT(decode_index_payload(encode_index_payload(entries)), IsOkAndHolds(entries));
  EXPECT_THAT(decode_index_payload(encode_index_payload({})), IsOkAndHolds(IsEmpty()));
}

TEST(IndexPayloadTest, VersionOneEntriesAreInserts) {
  const Bytes v1 =
      hex("0100 02000000"
          " 03000000 01 01000000 75 01000000 6b 01000000 70"
          " 03000000 02 01000000 6e 00000000 00000000");
  EXPECT_THAT(decode_index_payload(v1),
              IsOkAndHolds(ElementsAre(entry("u", "k", "p", IndexKind::Unique, IndexOp::Insert, 3),
                                       entry("n", "", "", kNonUnique, IndexOp::Insert, 3))));
}

TEST(IndexPayloadTest, ForgedCountFailsWithoutLargeAllocation) {
  // The count claims 2^32 - 1 entries; only one follows.
  Bytes payload = hex(kOneEntryV2);
  payload[2] = payload[3] = payload[4] = payload[5] = 0xff;
  EXPECT_THAT(decode_index_payload(payload),
              ErrorRenders("format error: invalid catalog payload: unexpected eof"));
}

struct RejectCase {
  const char* name;
  std::string_view payload;
  const char* text;
};

class IndexPayloadRejectTest : public ::testing::TestWithParam<RejectCase> {};

TEST_P(IndexPayloadRejectTest, FailsWithExactText) {
  EXPECT_THAT(decode_index_payload(hex(GetParam().payload)), ErrorRenders(GetParam().text));
}

constexpr const char* kEof = "format error: invalid catalog payload: unexpected eof";

INSTANTIATE_TEST_SUITE_P(
    EveryError, IndexPayloadRejectTest,
    ::testing::Values(
        RejectCase{"Empty", "", kEof}, RejectCase{"OneByte", "02", kEof},
        RejectCase{"VersionZero", "0000 00000000", "format error: unsupported format version 0.0"},
        RejectCase{"VersionThree", "0300 00000000", "format error: unsupported format version 0.3"},
        RejectCase{"VersionMax", "ffff", "format error: unsupported format version 0.65535"},
        RejectCase{"NoCount", "0200", kEof}, RejectCase{"ShortCount", "0200 000000", kEof},
        RejectCase{"NoEntry", "0200 01000000", kEof},
        RejectCase{"ShortCollectionId", "0200 01000000 070000", kEof},
        RejectCase{"NoKind", "0200 01000000 07000000", kEof},
        RejectCase{"KindZero", "0200 01000000 07000000 00",
                   "format error: invalid catalog payload: unknown index kind tag 0"},
        RejectCase{"KindThree", "0200 01000000 07000000 03 01",
                   "format error: invalid catalog payload: unknown index kind tag 3"},
        RejectCase{"KindMax", "0100 01000000 07000000 ff",
                   "format error: invalid catalog payload: unknown index kind tag 255"},
        RejectCase{"NoOp", "0200 01000000 07000000 01", kEof},
        RejectCase{"OpZero", "0200 01000000 07000000 01 00",
                   "format error: invalid catalog payload: unknown index op tag 0"},
        RejectCase{"OpThree", "0200 01000000 07000000 01 03",
                   "format error: invalid catalog payload: unknown index op tag 3"},
        RejectCase{"NoNameLength", "0200 01000000 07000000 01 01 0100", kEof},
        // Refused before the missing rest is read.
        RejectCase{"EmptyName", "0200 01000000 07000000 01 01 00000000",
                   "format error: invalid catalog payload: empty index name"},
        RejectCase{"EmptyNameV1", "0100 01000000 07000000 01 00000000",
                   "format error: invalid catalog payload: empty index name"},
        RejectCase{"NameLongerThanPayload", "0200 01000000 07000000 01 01 ffffffff 75", kEof},
        RejectCase{"NameNotUtf8", "0200 01000000 07000000 01 01 01000000 ff",
                   "format error: invalid catalog payload: invalid utf-8 in index name"},
        RejectCase{"NameOverlongUtf8", "0200 01000000 07000000 01 01 02000000 c080",
                   "format error: invalid catalog payload: invalid utf-8 in index name"},
        RejectCase{"NameSurrogate", "0200 01000000 07000000 01 01 03000000 eda080",
                   "format error: invalid catalog payload: invalid utf-8 in index name"},
        RejectCase{"NameCutUtf8", "0200 01000000 07000000 01 01 01000000 c3",
                   "format error: invalid catalog payload: invalid utf-8 in index name"},
        RejectCase{"NoKey", "0200 01000000 07000000 01 01 01000000 75", kEof},
        RejectCase{"KeyLongerThanPayload", "0200 01000000 07000000 01 01 01000000 75 05000000 6b",
                   kEof},
        RejectCase{"NoPk", "0200 01000000 07000000 01 01 01000000 75 01000000 6b", kEof},
        RejectCase{"ShortPk", "0200 01000000 07000000 01 01 01000000 75 01000000 6b 02000000 70",
                   kEof},
        RejectCase{"TrailingAfterEmptyList", "0200 00000000 00",
                   "format error: invalid catalog payload: trailing bytes in index payload"},
        RejectCase{"TrailingAfterEntry",
                   "0200 01000000 07000000 01 02 01000000 75 01000000 6b 01000000 70 00",
                   "format error: invalid catalog payload: trailing bytes in index payload"},
        // Read as version 1, the op byte of a version 2 entry shifts every later field.
        RejectCase{"VersionTwoEntryReadAsOne",
                   "0100 01000000 07000000 01 02 01000000 75 01000000 6b 01000000 70", kEof}),
    [](const ::testing::TestParamInfo<RejectCase>& p) { return std::string(p.param.name); });

IndexEntry owned_copy(const IndexEntryView& v) {
  return IndexEntry{std::string(v.index_name),
                    Bytes(v.key.begin(), v.key.end()),
                    Bytes(v.pk.begin(), v.pk.end()),
                    v.collection_id,
                    v.kind,
                    v.op};
}

bool lies_in(ByteSpan part, ByteSpan whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The view decoder agrees with the owning one on payload: the same entries, as views into the
// payload, or the same first error. Its storage holds another payload's entries beforehand, as
// when it is reused from segment to segment.
void expect_view_decoder_agrees(ByteSpan payload) {
  const Bytes earlier = hex(kOneEntryV2);
  std::vector<IndexEntryView> storage;
  ASSERT_OK(decode_index_payload_views(earlier, storage));
  ASSERT_EQ(storage.size(), 1u);

  const Result<std::vector<IndexEntry>> owning = decode_index_payload(payload);
  const Result<std::span<const IndexEntryView>> views =
      decode_index_payload_views(payload, storage);
  if (!owning.ok()) {
    EXPECT_THAT(views, ErrorRenders(owning.error().render()));
    return;
  }
  ASSERT_OK(views);
  std::vector<IndexEntry> copied;
  for (const IndexEntryView& v : views.value()) {
    EXPECT_TRUE(lies_in(as_span(v.index_name), payload) && lies_in(v.key, payload) &&
                lies_in(v.pk, payload));
    copied.push_back(owned_copy(v));
  }
  EXPECT_EQ(copied, owning.value());
}

TEST_P(IndexPayloadRejectTest, ViewDecoderFailsAlike) {
  expect_view_decoder_agrees(hex(GetParam().payload));
}

struct ViewDecodeCase {
  const char* name;
  Bytes payload;
};

void PrintTo(const ViewDecodeCase& c, std::ostream* os) { *os << c.name; }

class IndexPayloadViewTest : public ::testing::TestWithParam<ViewDecodeCase> {};

TEST_P(IndexPayloadViewTest, ViewDecoderGivesTheSameEntries) {
  expect_view_decoder_agrees(GetParam().payload);
}

INSTANTIATE_TEST_SUITE_P(
    Valid, IndexPayloadViewTest,
    ::testing::Values(
        ViewDecodeCase{"Empty", hex("0200 00000000")}, ViewDecodeCase{"OneEntry", hex(kOneEntryV2)},
        ViewDecodeCase{"VersionOne", hex("0100 02000000"
                                         " ffffffff 02 02000000 c3a9 00000000 01000000 01"
                                         " 00000000 01 01000000 75 02000000 6b6b 00000000")},
        ViewDecodeCase{"Mixed", encode_index_payload({
                                    entry("by_email", "a@b", std::string_view("\x05\0\0\0", 4)),
                                    entry("by_tag", "red", "pk1", kNonUnique, IndexOp::Delete, 9),
                                    entry("by_tag", "", "", kNonUnique),
                                    entry("by_email", std::string(300, 'k'), "x", IndexKind::Unique,
                                          IndexOp::Delete, 0),
                                })}),
    [](const ::testing::TestParamInfo<ViewDecodeCase>& p) { return std::string(p.param.name); });

std::string outcome(const Status& status) { return status.ok() ? "ok" : status.error().render(); }

// Every lookup over the run's small universe, to compare two states by.
std::vector<std::optional<std::vector<Bytes>>> every_lookup(const IndexState& s) {
  std::vector<std::optional<std::vector<Bytes>>> out;
  for (const std::uint32_t collection_id : {1u, 2u}) {
    for (const char* key : {"", "a", "b"}) {
      const std::optional<Bytes> owner = unique(s, "u", key, collection_id);
      out.push_back(owner ? std::optional(std::vector<Bytes>{*owner}) : std::nullopt);
      out.push_back(non_unique(s, "n", key, collection_id));
    }
  }
  return out;
}

// A seeded random run of inserts and deletes, duplicate, conflicting and absent ones included,
// applied as owned entries to one state and as views to another, committed and in an overlay:
// each step has the same outcome and leaves the same lookups, and so does the absorb. The views
// are of a copy that is gone before the next step, so a state that kept them would show it.
TEST(IndexStateTest, ApplyByViewMatchesApplyByEntry) {
  for (const bool in_overlay : {false, true}) {
    for (const std::uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(in_overlay ? "overlay" : "committed") + ", seed " +
                   std::to_string(seed));
      std::mt19937 rng(seed);
      const auto random_entry = [&] {
        const char* keys[] = {"", "a", "b"};
        const char* pks[] = {"p", "q", "pq"};
        const bool non_unique_kind = rng() % 2 == 0;
        const char* key = keys[rng() % 3];
        const char* pk = pks[rng() % 3];
        const IndexOp op = rng() % 3 == 0 ? IndexOp::Delete : IndexOp::Insert;
        const std::uint32_t collection_id = rng() % 4 == 0 ? 2 : 1;
        return entry(non_unique_kind ? "n" : "u", key, pk,
                     non_unique_kind ? kNonUnique : IndexKind::Unique, op, collection_id);
      };
      IndexState by_entry_base;
      // Violations in the setup change nothing and do not matter.
      for (int i = 0; i < 20; ++i) {
        ignore_error(by_entry_base.apply(random_entry()), "setup entries may conflict");
      }
      IndexState by_view_base = by_entry_base;
      IndexState by_entry = in_overlay ? IndexState::overlay_on(by_entry_base) : by_entry_base;
      IndexState by_view = in_overlay ? IndexState::overlay_on(by_view_base) : by_view_base;
      for (int step = 0; step < 300; ++step) {
        const IndexEntry e = random_entry();
        auto copy = std::make_unique<IndexEntry>(e);
        const Status via_view = by_view.apply(IndexEntryView{
            copy->index_name, copy->key, copy->pk, copy->collection_id, copy->kind, copy->op});
        copy.reset();
        ASSERT_EQ(outcome(via_view), outcome(by_entry.apply(e))) << "step " << step;
        ASSERT_EQ(every_lookup(by_view), every_lookup(by_entry)) << "step " << step;
      }
      if (in_overlay) {
        by_entry_base.absorb(std::move(by_entry));
        by_view_base.absorb(std::move(by_view));
        EXPECT_EQ(every_lookup(by_view_base), every_lookup(by_entry_base));
      }
    }
  }
}

// Two disjoint sets merged: the keys they share out, by their lengths, how many go to each and
// how they are shared (alternately, or one set's all below the other's). The merged set holds the
// union in order and goes on to change like any other set: its chunks, their first keys and
// their one-length marks must all be right, or a later search misses.
struct PkSetMergeCase {
  std::string name;
  std::vector<std::size_t> sizes;
  std::uint32_t in_a;
  std::uint32_t in_b;
  bool ranges;  // a's keys all below b's, else taken turn about
};

void PrintTo(const PkSetMergeCase& c, std::ostream* os) { *os << c.name; }

class PkSetMergeTest : public ::testing::TestWithParam<PkSetMergeCase> {};

TEST_P(PkSetMergeTest, HoldsTheUnionAndChangesOnLikeAnySet) {
  const PkSetMergeCase& c = GetParam();
  std::mt19937 rng(11);
  const auto pk_of = [&](std::uint32_t id) {
    Bytes pk(c.sizes[id % c.sizes.size()]);
    for (std::size_t i = 0; i < pk.size(); ++i) {
      pk[i] = i < 4 ? static_cast<std::uint8_t>(id >> (24 - 8 * i)) : std::uint8_t{0x61};
    }
    return pk;
  };
  std::set<Bytes> model;
  PkSet a;
  PkSet b;
  const std::uint32_t total = c.in_a + c.in_b;
  std::uint32_t left_a = c.in_a;
  std::uint32_t left_b = c.in_b;
  for (std::uint32_t id = 0; id < total; ++id) {
    const Bytes pk = pk_of(id);
    if (!model.insert(pk).second) continue;  // a short length repeats keys
    const bool into_a = c.ranges ? id < c.in_a : left_b == 0 || (left_a > 0 && id % 2 == 0);
    ASSERT_TRUE((into_a ? a : b).insert(pk));
    (into_a ? left_a : left_b) -= 1;
  }
  const std::vector<Bytes> expected(model.begin(), model.end());
  a.merge_disjoint(std::move(b));
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(contents(a), expected);
  for (const Bytes& pk : expected) ASSERT_TRUE(a.contains(pk));
  for (int step = 0; step < 3000; ++step) {
    const Bytes pk = pk_of(static_cast<std::uint32_t>(rng() % (total + 50)));
    if (rng() % 2 == 0) {
      ASSERT_EQ(a.insert(pk), model.insert(pk).second);
    } else {
      ASSERT_EQ(a.erase(pk), model.erase(pk) == 1);
    }
    const Bytes probe = pk_of(static_cast<std::uint32_t>(rng() % (total + 50)));
    ASSERT_EQ(a.contains(probe), model.contains(probe));
  }
  EXPECT_EQ(contents(a), std::vector<Bytes>(model.begin(), model.end()));
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, PkSetMergeTest,
    ::testing::Values(PkSetMergeCase{"BothEmpty", {9}, 0, 0, false},
                      PkSetMergeCase{"IntoEmpty", {9}, 0, 40, false},
                      PkSetMergeCase{"FromEmpty", {9}, 40, 0, false},
                      PkSetMergeCase{"TwoSmallInOneChunk", {9}, 10, 12, false},
                      PkSetMergeCase{"TwoSmallPastOneChunk", {9}, 40, 40, false},
                      PkSetMergeCase{"ManyChunksTurnAbout", {9}, 3000, 2000, false},
                      PkSetMergeCase{"ManyChunksInRanges", {9}, 2000, 3000, true},
                      PkSetMergeCase{"SmallIntoMany", {9}, 3000, 7, false},
                      PkSetMergeCase{"MixedLengths", {0, 4, 8, 9, 17, 127, 128}, 700, 900, false},
                      PkSetMergeCase{"KeysLongerThanAChunk", {9, 600}, 30, 30, false}),
    [](const ::testing::TestParamInfo<PkSetMergeCase>& param) { return param.param.name; });

// What an open with several index lanes does with the maps of each: a non-unique index's primary
// keys shared out and merged back, a unique index moved whole, an index dropped from a share.
TEST(IndexStateTest, SharesMergeBackIntoOneState) {
  const auto entry = [](std::string index, IndexKind kind, std::string key, std::string pk) {
    return IndexEntry{std::move(index), b(key), b(pk), 1, kind, IndexOp::Insert};
  };
  IndexState whole;
  IndexState first;
  IndexState second;
  for (int i = 0; i < 300; ++i) {
    const std::string pk = "pk" + std::to_string(1000 + i);
    const IndexEntry by_group =
        entry("by_group", IndexKind::NonUnique, "g" + std::to_string(i % 3), pk);
    const IndexEntry by_code = entry("by_code", IndexKind::Unique, "c" + std::to_string(i), pk);
    ASSERT_OK(whole.apply(by_group));
    ASSERT_OK(whole.apply(by_code));
    // Both shares learn the first 30; then each keeps the primary keys it is given.
    for (IndexState* share : {&first, &second}) {
      if (i < 30 || (share == &first) == (i % 2 == 0)) {
        ASSERT_OK(share->apply(by_group));
      }
    }
    ASSERT_OK(second.apply(by_code));
    ASSERT_OK(first.apply(entry("dropped", IndexKind::NonUnique, "k", pk)));
    if (i == 29) {
      EXPECT_EQ(first.non_unique_key_count(1, "by_group"), 3u);
      first.retain_non_unique(1, "by_group", [](ByteSpan kept) { return kept.back() % 2 == 0; });
      second.retain_non_unique(1, "by_group", [](ByteSpan kept) { return kept.back() % 2 == 1; });
    }
  }
  first.drop(1, "dropped", IndexKind::NonUnique);
  EXPECT_EQ(first.non_unique_key_count(1, "dropped"), 0u);
  // A dropped index is gone also from what the state found last; a new entry makes it again.
  ASSERT_OK(first.apply(entry("dropped", IndexKind::NonUnique, "k", "pk")));
  first.drop(1, "dropped", IndexKind::NonUnique);
  first.merge_disjoint(std::move(second));
  for (int g = 0; g < 3; ++g) {
    const Bytes key = b("g" + std::to_string(g));
    EXPECT_EQ(first.non_unique_lookup(1, "by_group", key),
              whole.non_unique_lookup(1, "by_group", key));
  }
  const auto owner = [](const IndexState& state, const Bytes& key) {
    const std::optional<ByteSpan> pk = state.unique_lookup(1, "by_code", key);
    return pk ? std::optional<Bytes>(Bytes(pk->begin(), pk->end())) : std::nullopt;
  };
  for (int i = 0; i < 300; ++i) {
    const Bytes key = b("c" + std::to_string(i));
    EXPECT_EQ(owner(first, key), owner(whole, key));
  }
  EXPECT_FALSE(first.non_unique_lookup(1, "dropped", b("k")).has_value());
  // The merged state changes on as the whole one does.
  for (IndexState* state : {&first, &whole}) {
    ASSERT_OK(state->apply(
        IndexEntry{"by_group", b("g0"), b("pk1000"), 1, IndexKind::NonUnique, IndexOp::Delete}));
    EXPECT_THAT(state->apply(entry("by_code", IndexKind::Unique, "c5", "other")),
                ErrorRenders("schema error: unique index violation"));
  }
  EXPECT_EQ(first.non_unique_lookup(1, "by_group", b("g0")),
            whole.non_unique_lookup(1, "by_group", b("g0")));
}

}  // namespace
}  // namespace index_test
}  // namespace quarn
