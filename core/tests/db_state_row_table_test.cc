#include <algorithm>
#include <bit>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/state/row_table.h"

namespace quarn {

struct RowTableTestAccess {
  static std::uint64_t tag_of(ByteSpan pk) {
    return RowTable::mixed_hash_of(pk) & RowTable::kTagMask;
  }
  // Whether the table still knows where its dead entries lie, or must walk its buffer to pack.
  static bool knows_dead_runs(const RowTable& table) { return table.dead_runs_known_; }
};

namespace db_state_row_table_test {
namespace {

Bytes image_of(std::int64_t n) { return pack_row(Row{{"n", ScalarValue::Int64{n}}}); }

std::int64_t n_of(RowView row) { return row.find("n")->fixed<std::int64_t>(); }

// key -> n, or -1 for an erased marker.
std::map<Bytes, std::int64_t> contents(const RowTable& table) {
  std::map<Bytes, std::int64_t> out;
  for (const RowTable::Entry entry : table) {
    EXPECT_TRUE(
        out.emplace(Bytes(entry.pk.begin(), entry.pk.end()), entry.erased ? -1 : n_of(entry.row))
            .second);
  }
  return out;
}

TEST(RowTableTest, PutReplaceEraseAndMarkers) {
  RowTable table;
  const Bytes one = image_of(1);
  const Bytes two = image_of(2);
  const ByteSpan one_span(one);
  const ByteSpan two_span(two);
  EXPECT_EQ(table.put(Bytes{1}, &one_span), RowTable::Replaced::Nothing);
  EXPECT_EQ(table.put(Bytes{1}, &two_span), RowTable::Replaced::Stored);
  EXPECT_EQ(table.put(Bytes{}, nullptr), RowTable::Replaced::Nothing);  // an empty key, as a marker
  EXPECT_EQ(table.put(Bytes{}, nullptr), RowTable::Replaced::Marker);
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(n_of(table.find(Bytes{1})->row), 2);
  EXPECT_TRUE(table.find(Bytes{})->erased);
  EXPECT_FALSE(table.find(Bytes{1, 0}).has_value());
  EXPECT_TRUE(table.erase(Bytes{1}));
  EXPECT_FALSE(table.erase(Bytes{1}));
  const std::map<Bytes, std::int64_t> left = contents(table);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left.begin()->first.empty());
  EXPECT_EQ(left.begin()->second, -1);
}

#ifndef NDEBUG
// Views read stored images unchecked, so debug builds refuse a malformed one where it is stored.
TEST(RowTableTest, DebugBuildsRefuseToStoreAMalformedImage) {
  RowTable table;
  Bytes cut = image_of(1);
  cut.pop_back();
  const ByteSpan span(cut);
  EXPECT_THROW(table.put(Bytes{1}, &span), InternalFault);
  EXPECT_TRUE(table.empty());
}
#endif

TEST(RowTableTest, IterationFollowsStoringOrderAndSkipsReplacedEntries) {
  RowTable table;
  for (const std::uint8_t k : {std::uint8_t{3}, std::uint8_t{1}, std::uint8_t{2}}) {
    const Bytes image = image_of(k);
    const ByteSpan span(image);
    table.put(Bytes{k}, &span);
  }
  const Bytes again = image_of(10);
  const ByteSpan again_span(again);
  table.put(Bytes{3}, &again_span);
  std::vector<std::uint8_t> keys;
  for (const RowTable::Entry entry : table) keys.push_back(entry.pk[0]);
  EXPECT_EQ(keys, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(RowTable().begin(), RowTable().end());
}

TEST(RowTableTest, ManyChangesMatchAModelThroughCompactionsAndCopies) {
  RowTable table;
  std::map<Bytes, std::int64_t> model;
  std::mt19937 random(7);
  std::optional<std::map<Bytes, std::int64_t>> snapshot;
  std::unique_ptr<RowTable> copy;
  for (int step = 0; step < 20000; ++step) {
    const Bytes key{static_cast<std::uint8_t>(random() % 200), static_cast<std::uint8_t>(step % 3)};
    if (random() % 3 == 0) {
      EXPECT_EQ(table.erase(key), model.erase(key) == 1);
    } else {
      const Bytes image = image_of(step);
      const ByteSpan span(image);
      EXPECT_EQ(table.put(key, &span),
                model.contains(key) ? RowTable::Replaced::Stored : RowTable::Replaced::Nothing);
      model[key] = step;
    }
    if (step == 10000) {
      copy = std::make_unique<RowTable>(table);
      snapshot = model;
    }
  }
  EXPECT_EQ(contents(table), model);
  EXPECT_EQ(table.size(), model.size());
  // The copy kept its own state through the later changes.
  EXPECT_EQ(contents(*copy), *snapshot);
}

// Packing in place keeps the order, every lookup and every later change working, whether dead
// entries lead, trail or lie in runs between live ones, markers among them.
TEST(RowTableTest, DropDeadKeepsOrderAndLookupsThroughLaterChanges) {
  RowTable table;
  std::map<Bytes, std::int64_t> model;
  std::mt19937 random(11);
  auto order = [](const RowTable& t) {
    std::vector<Bytes> keys;
    for (const RowTable::Entry entry : t) keys.emplace_back(entry.pk.begin(), entry.pk.end());
    return keys;
  };
  for (int step = 0; step < 6000; ++step) {
    const Bytes key{static_cast<std::uint8_t>(random() % 150)};
    const auto choice = random() % 10;
    if (choice < 3) {
      EXPECT_EQ(table.erase(key), model.erase(key) == 1);
    } else if (choice == 3) {
      table.put(key, nullptr);
      model[key] = -1;
    } else {
      const Bytes image = image_of(step);
      const ByteSpan span(image);
      table.put(key, &span);
      model[key] = step;
    }
    if (step % 397 == 0 || step == 5999) {
      const std::vector<Bytes> before = order(table);
      const std::size_t live = table.live_bytes();
      table.drop_dead();
      EXPECT_FALSE(table.holds_dead());
      EXPECT_EQ(table.live_bytes(), live);
      EXPECT_EQ(order(table), before);
      EXPECT_EQ(contents(table), model);
      for (const auto& [k, n] : model) {
        const std::optional<RowTable::Entry> found = table.find(k);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->erased ? -1 : n_of(found->row), n);
      }
    }
  }
  EXPECT_EQ(table.size(), model.size());
}

TEST(RowTableTest, AKeyAndRowTakenFromTheTableItselfCanBeStoredAgain) {
  RowTable table;
  for (std::uint8_t k = 0; k < 100; ++k) {
    const Bytes image = image_of(k);
    const ByteSpan span(image);
    table.put(Bytes(50, k), &span);
  }
  // Each put grows the buffer the key is read from.
  for (int round = 0; round < 3; ++round) {
    for (std::uint8_t k = 0; k < 100; ++k) {
      const ByteSpan stored_key = table.find(Bytes(50, k))->pk;
      const Bytes image = image_of(k + 1000);
      const ByteSpan span(image);
      EXPECT_EQ(table.put(stored_key, &span), RowTable::Replaced::Stored);
    }
  }
  for (std::uint8_t k = 0; k < 100; ++k) EXPECT_EQ(n_of(table.find(Bytes(50, k))->row), k + 1000);
  // A stored row under another key: its image, too, is read from the growing buffer.
  for (std::uint8_t k = 0; k < 100; ++k) {
    const ByteSpan stored_image = table.find(Bytes(50, k))->row.image();
    EXPECT_EQ(table.put(Bytes(7, k), &stored_image), RowTable::Replaced::Nothing);
  }
  for (std::uint8_t k = 0; k < 100; ++k) EXPECT_EQ(n_of(table.find(Bytes(7, k))->row), k + 1000);
}

TEST(RowTableTest, ATableOfManyMiBGrowsCopiesAndCompactsWithEveryRow) {
  // Large enough that its buffer becomes a mapping of its own and is grown as one.
  auto text_of = [](std::int64_t n) {
    return std::string(static_cast<std::size_t>(1000 + n % 50), static_cast<char>('a' + n % 26));
  };
  auto image_with = [&](int n) {
    return pack_row(Row{{"n", ScalarValue::Int64{n}}, {"s", ScalarValue::String{text_of(n)}}});
  };

  RowTable table;
  std::map<Bytes, std::int64_t> model;
  for (int n = 0; n < 6000; ++n) {
    const Bytes key{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    const Bytes image = image_with(n);
    const ByteSpan span(image);
    table.put(key, &span);
    model[key] = n;
  }
  const RowTable copy(table);
  // Erasing most rows compacts the buffer into a new one.
  for (int n = 0; n < 6000; ++n) {
    if (n % 4 == 0) continue;
    const Bytes key{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    EXPECT_TRUE(table.erase(key));
    model.erase(key);
  }
  EXPECT_EQ(contents(table), model);
  // The pages past its rows handed back, it reads the same and fills them again.
  table.release_spare_pages();
  EXPECT_EQ(contents(table), model);
  for (int n = 1; n < 6000; n += 4) {
    const Bytes key{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8)};
    const Bytes image = image_with(n);
    const ByteSpan span(image);
    table.put(key, &span);
    model[key] = n;
  }
  EXPECT_EQ(contents(table), model);
  EXPECT_EQ(contents(copy).size(), 6000u);
  for (const RowTable::Entry entry : copy) {
    const std::int64_t n = n_of(entry.row);
    EXPECT_EQ(entry.row.find("s")->text(), text_of(n));
  }
  // Room reserved up front is filled without a move.
  RowTable reserved;
  reserved.reserve(std::size_t{8} << 20, 6000);
  for (const RowTable::Entry entry : copy) {
    const ByteSpan image = entry.row.image();
    reserved.put(entry.pk, &image);
  }
  EXPECT_EQ(contents(reserved), contents(copy));
}

// An image of exactly size bytes (a row of one string), or nothing where none is.
std::optional<Bytes> image_sized(std::size_t size) {
  for (std::size_t text = size < 16 ? 0 : size - 16; text <= size; ++text) {
    Bytes image = pack_row(Row{{"s", ScalarValue::String{std::string(text, 'x')}}});
    if (image.size() == size) return image;
  }
  return std::nullopt;
}

struct HeaderCase {
  std::string name;
  std::size_t pk_size;
  std::size_t image_size;  // 0 for an erased marker
};

class RowTableHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Entry headers are two bytes up to a key of 62 and an image of 254 bytes, and longer past
// either: each size round-trips beside neighbours, through replacement, erasure and the
// compaction that rewrites the buffer.
TEST_P(RowTableHeaderTest, SizesRoundTripThroughChangesAndCompaction) {
  const HeaderCase& c = GetParam();
  std::optional<Bytes> image;
  if (c.image_size != 0) {
    image = image_sized(c.image_size);
    ASSERT_TRUE(image.has_value()) << c.image_size;
  }
  const Bytes key(c.pk_size, 0xAB);
  const Bytes before = image_of(-1);
  const Bytes after = image_of(-2);
  const ByteSpan before_span(before);
  const ByteSpan after_span(after);
  RowTable table;
  table.put(Bytes{1}, &before_span);
  const ByteSpan span = image ? ByteSpan(*image) : ByteSpan();
  EXPECT_EQ(table.put(key, image ? &span : nullptr), RowTable::Replaced::Nothing);
  table.put(Bytes{2}, &after_span);

  auto check = [&] {
    const std::optional<RowTable::Entry> found = table.find(key);
    ASSERT_TRUE(found.has_value());
    EXPECT_TRUE(ByteSpanEq{}(found->pk, key));
    EXPECT_EQ(found->erased, !image.has_value());
    if (image) {
      EXPECT_TRUE(ByteSpanEq{}(found->row.image(), *image));
    }
    EXPECT_EQ(n_of(table.find(Bytes{1})->row), -1);
    EXPECT_EQ(n_of(table.find(Bytes{2})->row), -2);
    std::vector<std::size_t> sizes;
    for (const RowTable::Entry entry : table) sizes.push_back(entry.pk.size());
    EXPECT_EQ(sizes.size(), 3u);
  };
  check();
  // Stored again, the key moves to the end and its old entry dies.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(table.put(key, image ? &span : nullptr),
              image ? RowTable::Replaced::Stored : RowTable::Replaced::Marker);
    check();
  }
  std::vector<std::size_t> order;
  for (const RowTable::Entry entry : table) order.push_back(entry.pk.size());
  EXPECT_EQ(order.back(), c.pk_size);
  // Enough dead entries to compact the buffer, whose offsets all move.
  for (int round = 0; round < 400; ++round) table.put(Bytes{2}, &after_span);
  check();
  EXPECT_TRUE(table.erase(key));
  EXPECT_FALSE(table.find(key).has_value());
  EXPECT_EQ(table.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RowTableHeaderTest,
    ::testing::Values(HeaderCase{"EmptyKeySmallImage", 0, 20}, HeaderCase{"EmptyKeyMarker", 0, 0},
                      HeaderCase{"LongestShortKey", 62, 100}, HeaderCase{"FirstLongKey", 63, 100},
                      HeaderCase{"LongKeyMarker", 64, 0},
                      HeaderCase{"KeyOfTwoLengthBytes", 200, 30},
                      HeaderCase{"KeyOfThreeLengthBytes", 20000, 30},
                      HeaderCase{"LongestShortImage", 9, 254}, HeaderCase{"FirstLongImage", 9, 255},
                      HeaderCase{"ImageOfThreeLengthBytes", 9, 20000},
                      HeaderCase{"LargeKeyAndImage", 70000, 300000}),
    [](const ::testing::TestParamInfo<HeaderCase>& param) { return param.param.name; });

// Keys whose tags are equal are told apart by their bytes, through stores, replacements and
// erasures that move the slots of a run.
TEST(RowTableTest, KeysWithEqualTagsStayApart) {
  std::map<std::uint64_t, std::vector<Bytes>> by_tag;
  for (std::uint32_t n = 0; n < (1u << 17); ++n) {
    const Bytes key{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n >> 16)};
    by_tag[RowTableTestAccess::tag_of(key)].push_back(key);
  }
  std::vector<Bytes> keys;
  for (const auto& [tag, group] : by_tag) {
    if (group.size() > 1) keys.insert(keys.end(), group.begin(), group.end());
  }
  // 2^17 keys over 2^24 tags: several hundred share one.
  ASSERT_GE(keys.size(), 100u);

  RowTable table;
  std::map<Bytes, std::int64_t> model;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Bytes image = image_of(static_cast<std::int64_t>(i));
    const ByteSpan span(image);
    EXPECT_EQ(table.put(keys[i], &span), RowTable::Replaced::Nothing);
    model[keys[i]] = static_cast<std::int64_t>(i);
  }
  for (std::size_t i = 0; i < keys.size(); i += 3) {
    EXPECT_TRUE(table.erase(keys[i]));
    model.erase(keys[i]);
  }
  for (std::size_t i = 1; i < keys.size(); i += 3) {
    const Bytes image = image_of(-static_cast<std::int64_t>(i));
    const ByteSpan span(image);
    EXPECT_EQ(table.put(keys[i], &span), RowTable::Replaced::Stored);
    model[keys[i]] = -static_cast<std::int64_t>(i);
  }
  EXPECT_EQ(contents(table), model);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::optional<RowTable::Entry> found = table.find(keys[i]);
    ASSERT_EQ(found.has_value(), model.contains(keys[i])) << i;
    if (found) {
      EXPECT_EQ(n_of(found->row), model[keys[i]]);
    }
  }
}

// Each growth of the set lays its slots out again from their tags: every key stored so far is
// found after it, and erasing half of them then leaves the rest found.
TEST(RowTableTest, GrowsFromEmptyToLargeFindingEveryKeyAfterEachGrowth) {
  RowTable table;
  const Bytes image = image_of(1);
  const ByteSpan span(image);
  auto key_of = [](std::uint32_t n) {
    return Bytes{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                 static_cast<std::uint8_t>(n >> 16), 7};
  };
  constexpr std::uint32_t kKeys = 1u << 18;
  // The key past three quarters of the first 16 slots grows the set, then every doubling's.
  for (std::uint32_t n = 0; n < kKeys; ++n) {
    table.put(key_of(n), &span);
    if (std::has_single_bit(n / 3) && n % 3 == 0 && n >= 12) {
      for (std::uint32_t k = 0; k <= n; ++k)
        ASSERT_TRUE(table.contains(key_of(k))) << n << " " << k;
      EXPECT_FALSE(table.contains(key_of(n + 1)));
    }
  }
  for (std::uint32_t n = 0; n < kKeys; n += 2) ASSERT_TRUE(table.erase(key_of(n)));
  for (std::uint32_t n = 0; n < kKeys; ++n) ASSERT_EQ(table.contains(key_of(n)), n % 2 == 1) << n;
  EXPECT_EQ(table.size(), kKeys / 2);
}

// One change of a packing case: a row stored under a key, an erased marker, or an erasure.
struct PackStep {
  enum class Op { Put, Marker, Erase } op;
  std::size_t key;
};

struct PackCase {
  std::string name;
  std::size_t keys;
  std::size_t text;  // bytes of text in each row: large rows put the buffer in pages of its own
  std::function<std::vector<PackStep>(std::size_t keys)> steps;  // after every key is stored
  bool packs_from_runs;   // some packing moves the entries between the dead runs it noted
  bool packs_by_walking;  // some packing walks the buffer, the runs being too many to note
};

class RowTablePackingTest : public ::testing::TestWithParam<PackCase> {};

// A table packs itself where it lies once its dead bytes outweigh the live ones, whether the
// dead entries lie in one run, in runs noted out of order, or scattered past what it notes:
// through every packing the order of iteration, every lookup and every later change stay those
// of a table that never packed.
TEST_P(RowTablePackingTest, PackingInPlaceKeepsOrderLookupsAndLaterChanges) {
  const PackCase& c = GetParam();
  auto key_of = [](std::size_t k) {
    return Bytes{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 0x5A};
  };
  RowTable table;
  // The model: each key's row number (-1 for a marker), and the keys in iteration order.
  std::map<Bytes, std::int64_t> model;
  std::vector<Bytes> order;
  std::int64_t next = 0;
  auto apply = [&](PackStep step) {
    const Bytes key = key_of(step.key);
    const auto at = std::find(order.begin(), order.end(), key);
    if (step.op == PackStep::Op::Erase) {
      EXPECT_EQ(table.erase(key), at != order.end());
      if (at != order.end()) order.erase(at);
      model.erase(key);
      return;
    }
    if (at != order.end()) order.erase(at);
    order.push_back(key);
    if (step.op == PackStep::Op::Marker) {
      table.put(key, nullptr);
      model[key] = -1;
      return;
    }
    const std::int64_t n = next++;
    const Bytes image = pack_row(
        Row{{"n", ScalarValue::Int64{n}}, {"s", ScalarValue::String{std::string(c.text, 'q')}}});
    const ByteSpan span(image);
    table.put(key, &span);
    model[key] = n;
  };
  auto check = [&] {
    std::vector<Bytes> seen;
    for (const RowTable::Entry entry : table) seen.emplace_back(entry.pk.begin(), entry.pk.end());
    ASSERT_EQ(seen, order);
    ASSERT_EQ(contents(table), model);
    for (std::size_t k = 0; k < c.keys + 1; ++k) {
      const std::optional<RowTable::Entry> found = table.find(key_of(k));
      const auto expected = model.find(key_of(k));
      ASSERT_EQ(found.has_value(), expected != model.end()) << k;
      if (found) {
        EXPECT_EQ(found->erased ? -1 : n_of(found->row), expected->second) << k;
      }
    }
  };

  for (std::size_t k = 0; k < c.keys; ++k) apply(PackStep{PackStep::Op::Put, k});
  bool from_runs = false;
  bool by_walking = false;
  for (const PackStep step : c.steps(c.keys)) {
    const bool knew = RowTableTestAccess::knows_dead_runs(table);
    const bool had_dead = table.holds_dead();
    apply(step);
    // Only a packing takes dead bytes away.
    if (had_dead && !table.holds_dead()) {
      (knew ? from_runs : by_walking) = true;
      check();
    }
  }
  check();
  EXPECT_EQ(table.size(), model.size());
  EXPECT_EQ(from_runs, c.packs_from_runs);
  EXPECT_EQ(by_walking, c.packs_by_walking);
  // The packed table keeps taking rows, into the room it kept.
  for (std::size_t k = 0; k < c.keys; k += 5) apply(PackStep{PackStep::Op::Put, k});
  check();
}

std::vector<PackStep> replace_in_order(std::size_t keys, std::size_t rounds) {
  std::vector<PackStep> steps;
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < keys; ++k) steps.push_back(PackStep{PackStep::Op::Put, k});
  }
  return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RowTablePackingTest,
    ::testing::Values(
        // Replaced in storing order, each round: the dead entries lie in one or two runs.
        PackCase{"InStoringOrder", 300, 10,
                 [](std::size_t keys) { return replace_in_order(keys, 6); }, true, false},
        // The same in a buffer of pages of its own.
        PackCase{"InStoringOrderLargeRows", 1500, 1000,
                 [](std::size_t keys) { return replace_in_order(keys, 4); }, true, false},
        // Blocks replaced in order, the blocks last to first: runs noted out of order.
        PackCase{"BlocksLastToFirst", 640, 10,
                 [](std::size_t keys) {
                   std::vector<PackStep> steps;
                   for (int round = 0; round < 4; ++round) {
                     for (std::size_t block = keys / 64; block-- > 0;) {
                       for (std::size_t k = block * 64; k < block * 64 + 64; ++k) {
                         steps.push_back(PackStep{PackStep::Op::Put, k});
                       }
                     }
                   }
                   return steps;
                 },
                 true, false},
        // Scattered deaths, markers among the rows: too many runs to note.
        PackCase{"ScatteredWithMarkersAndErasures", 500, 10,
                 [](std::size_t keys) {
                   std::vector<PackStep> steps;
                   std::mt19937 random(5);
                   for (int i = 0; i < 6000; ++i) {
                     const auto choice = random() % 10;
                     const PackStep::Op op = choice < 2    ? PackStep::Op::Erase
                                             : choice == 2 ? PackStep::Op::Marker
                                                           : PackStep::Op::Put;
                     steps.push_back(PackStep{op, random() % keys});
                   }
                   return steps;
                 },
                 false, true},
        // Most rows erased from a large table, which then packs into a fraction of its pages
        // and hands the rest back; the erased keys then come back.
        PackCase{"MostErasedThenStoredAgain", 1500, 1000,
                 [](std::size_t keys) {
                   std::vector<PackStep> steps;
                   for (std::size_t k = keys / 8; k < keys; ++k) {
                     steps.push_back(PackStep{PackStep::Op::Erase, k});
                   }
                   for (std::size_t k = keys / 8; k < keys; ++k) {
                     steps.push_back(PackStep{PackStep::Op::Put, k});
                   }
                   return steps;
                 },
                 true, false},
        // The same with every eighth row kept: the runs are too many to note, until the table
        // has packed and holds fewer.
        PackCase{"MostErasedInRunsThenStoredAgain", 1500, 1000,
                 [](std::size_t keys) {
                   std::vector<PackStep> steps;
                   for (std::size_t k = 0; k < keys; ++k) {
                     if (k % 8 != 0) steps.push_back(PackStep{PackStep::Op::Erase, k});
                   }
                   for (std::size_t k = 0; k < keys; ++k) {
                     if (k % 8 != 0) steps.push_back(PackStep{PackStep::Op::Put, k});
                   }
                   return steps;
                 },
                 true, true}),
    [](const ::testing::TestParamInfo<PackCase>& param) { return param.param.name; });

// Storing later (a replay's way) against storing at once: a step puts a row under a key, or
// erases a key that may hold nothing.
struct LaterCase {
  std::string name;
  std::size_t keys;
  std::function<std::vector<PackStep>(std::size_t keys)> steps;
};

class RowTableLaterTest : public ::testing::TestWithParam<LaterCase> {};

// Whatever is stored later, once settled, is the table the same steps give at once: the same
// rows in the same order, the same keys found, size and live bytes, through the sets' growths,
// packings and keys that share a tag, and across a settling at any point.
TEST_P(RowTableLaterTest, SettledTableIsTheOneStoredAtOnce) {
  const LaterCase& c = GetParam();
  // Three bytes: 2^17 keys share a few hundred tags.
  auto key_of = [](std::size_t k) {
    return Bytes{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                 static_cast<std::uint8_t>(k >> 16)};
  };
  RowTable now;
  RowTable later;
  auto same = [&] {
    later.settle();
    std::vector<std::pair<Bytes, std::int64_t>> expected;
    std::vector<std::pair<Bytes, std::int64_t>> seen;
    for (const RowTable::Entry entry : now)
      expected.emplace_back(Bytes(entry.pk.begin(), entry.pk.end()), n_of(entry.row));
    for (const RowTable::Entry entry : later)
      seen.emplace_back(Bytes(entry.pk.begin(), entry.pk.end()), n_of(entry.row));
    ASSERT_EQ(seen, expected);
    ASSERT_EQ(later.size(), now.size());
    ASSERT_EQ(later.live_bytes(), now.live_bytes());
    for (std::size_t k = 0; k <= c.keys; ++k) {
      const std::optional<RowTable::Entry> found = later.find(key_of(k));
      ASSERT_EQ(found.has_value(), now.contains(key_of(k))) << k;
      if (found) {
        EXPECT_EQ(n_of(found->row), n_of(now.find(key_of(k))->row)) << k;
      }
    }
  };
  const std::vector<PackStep> steps = c.steps(c.keys);
  std::int64_t n = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Bytes key = key_of(steps[i].key);
    if (steps[i].op == PackStep::Op::Erase) {
      now.erase(key);
      later.put_later(key, nullptr);
    } else {
      const Bytes image = image_of(n++);
      const ByteSpan span(image);
      now.put(key, &span);
      later.put_later(key, &span);
    }
    // Once in the middle, settled where no batch ends.
    if (i == steps.size() / 2 + 7) same();
  }
  same();
  // A table is copied only once settled.
  for (std::size_t k = 0; k < c.keys; k += 3) {
    const Bytes image = image_of(n++);
    const ByteSpan span(image);
    now.put(key_of(k), &span);
    later.put_later(key_of(k), &span);
  }
  EXPECT_THROW(RowTable{later}, InternalFault);
  same();
  const RowTable copy(later);
  std::vector<Bytes> copied;
  std::vector<Bytes> settled;
  for (const RowTable::Entry entry : copy) copied.emplace_back(entry.pk.begin(), entry.pk.end());
  for (const RowTable::Entry entry : later) settled.emplace_back(entry.pk.begin(), entry.pk.end());
  EXPECT_EQ(copied, settled);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, RowTableLaterTest,
    ::testing::Values(
        // Many more keys than a set that stays in the cache holds, each stored once.
        LaterCase{"NewKeys", 100000, [](std::size_t keys) { return replace_in_order(keys, 1); }},
        // Every row replaced in storing order, round after round: packings between settlings.
        LaterCase{"ReplacedInStoringOrder", 40000,
                  [](std::size_t keys) { return replace_in_order(keys, 5); }},
        // Stores and erasures at random, an erasure finding nothing as often as not.
        LaterCase{"StoredAndErasedAtRandom", 1u << 17,
                  [](std::size_t keys) {
                    std::vector<PackStep> steps;
                    std::mt19937 random(11);
                    for (std::size_t i = 0; i < 3 * keys; ++i) {
                      const PackStep::Op op =
                          random() % 10 < 3 ? PackStep::Op::Erase : PackStep::Op::Put;
                      steps.push_back(PackStep{op, random() % keys});
                    }
                    return steps;
                  }},
        // All erased, the set shrinking below where storing later pays, then stored again.
        LaterCase{"AllErasedThenStoredAgain", 60000,
                  [](std::size_t keys) {
                    std::vector<PackStep> steps = replace_in_order(keys, 1);
                    for (std::size_t k = 0; k < keys; ++k) {
                      steps.push_back(PackStep{PackStep::Op::Erase, k});
                    }
                    for (std::size_t k = keys; k-- > 0;) {
                      steps.push_back(PackStep{PackStep::Op::Put, k});
                    }
                    return steps;
                  }}),
    [](const ::testing::TestParamInfo<LaterCase>& param) { return param.param.name; });

}  // namespace
}  // namespace db_state_row_table_test
}  // namespace quarn
