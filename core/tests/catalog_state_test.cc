// Tests of the in-memory catalog: rule order, untouched state on refusal, name trimming,
// listing orders, independent copies and the id and version limits.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "catalog/state.h"
#include "testing/matchers.h"
#include "testing/rows.h"

namespace quarn::testing {

// Reaches the limits that would otherwise take four billion entries.
struct CatalogTestPeer {
  // Writes the id counter straight into the catalog's own state, bypassing every rule, so a test
  // can start at the id limit without creating four billion collections.
  static void set_next_id(Catalog& catalog, std::uint64_t next) {
    catalog.own_state().next_id = next;
  }
  // Copies the stored info, changes only its version and puts a new shared object in the slot
  // instead of editing the shared one, so pointers already handed out keep the old version; at()
  // means the id must already exist.
  static void set_schema_version(Catalog& catalog, std::uint32_t id, std::uint32_t version) {
    std::shared_ptr<const CollectionInfo>& slot = catalog.own_state().by_id.at(id);
    CollectionInfo info = *slot;
    info.schema_version = version;
    slot = std::make_shared<const CollectionInfo>(std::move(info));
  }
};

}  // namespace quarn::testing

namespace quarn {
namespace catalog_state_test {
namespace {

using ::quarn::testing::CatalogTestPeer;
using ::quarn::testing::ErrorRenders;
using ::quarn::testing::path;
using ::testing::ElementsAre;
using ::testing::Optional;

// Int64 fields at the given paths.
std::vector<FieldDef> fields(std::vector<std::vector<std::string>> paths,
                             Type::Kind kind = Type::Kind::Int64) {
  std::vector<FieldDef> out;
  // Each path becomes one FieldDef of the chosen kind with its last member left empty.
  for (auto& p : paths) out.push_back(FieldDef{path(std::move(p)), Type(kind), {}});
  return out;
}

// With all defaults this record passes on an empty catalog at id 1: version 1, primary "id", and
// top-level fields id and name.
CatalogRecordWire create(std::uint32_t id, std::string name,
                         std::optional<std::string> primary = "id", std::uint32_t version = 1,
                         std::vector<FieldDef> defs = fields({{"id"}, {"name"}})) {
  return CatalogRecordWire::CreateCollection{id, std::move(name),   version, std::move(defs),
                                             {}, std::move(primary)};
}

// The default fields keep top-level id and add x, so with the right version this bump passes on a
// collection created by create().
CatalogRecordWire next_version(std::uint32_t id, std::uint32_t version,
                               std::vector<FieldDef> defs = fields({{"id"}, {"name"}, {"x"}})) {
  return CatalogRecordWire::NewSchemaVersion{id, version, std::move(defs), {}};
}

// Keeps the order in which collections() yields them, so tests can check id order as well as
// membership.
std::vector<std::uint32_t> ids_of(const Catalog& catalog) {
  std::vector<std::uint32_t> ids;
  for (const CollectionInfo& info : catalog.collections()) ids.push_back(info.collection_id);
  return ids;
}

// create(2, "users") breaks only the id rule; with version 2 as well, the version error is the one
// reported, so version is checked before id, and neither refusal adds a collection.
TEST(CatalogTest, EmptyCatalogTestsVersionBeforeId) {
  Catalog catalog;
  EXPECT_EQ(catalog.next_id(), 1u);
  EXPECT_THAT(catalog.apply_record(create(2, "users")),
              ErrorRenders("schema error: unexpected collection id in catalog replay: expected 1, "
                           "got 2"));
  EXPECT_THAT(catalog.apply_record(create(2, "users", "id", 2)),
              ErrorRenders("schema error: invalid schema version: expected 1, got 2"));
  EXPECT_TRUE(catalog.collections().empty());
  EXPECT_EQ(catalog.get(1), nullptr);
}

// name becomes the instance suffix, entry is the record to refuse, and expected is the exact
// rendered error.
struct RuleCase {
  const char* name;
  CatalogRecordWire entry;
  std::string expected;
};

// Each case breaks two rules and expects the one checked first, giving the order name, version,
// id, duplicate name, primary; for example, the 1024-byte name also has version 2 and id 9 and
// still reports the name.
std::vector<RuleCase> creation_cases() {
  std::vector<RuleCase> c;
  c.push_back({"Name1024BeforeVersionAndId", create(9, std::string(1024, 'n'), "id", 2),
               "schema error: invalid collection name"});
  c.push_back(
      {"EmptyNameBeforeVersion", create(9, "", "id", 5), "schema error: invalid collection name"});
  c.push_back({"VersionBeforeId", create(9, "orders", "id", 2),
               "schema error: invalid schema version: expected 1, got 2"});
  c.push_back({"IdNotNext", create(3, "orders"),
               "schema error: unexpected collection id in catalog replay: expected 2, got 3"});
  // Id 1 is both taken and under a duplicate name; the id error wins because 2 is the expected
  // next id.
  c.push_back({"IdBeforeDuplicate", create(1, "users"),
               "schema error: unexpected collection id in catalog replay: expected 2, got 1"});
  // The primary "missing" names no field, but the duplicate name is reported first.
  c.push_back({"DuplicateBeforePrimary", create(2, "users", "missing"),
               "schema error: duplicate collection name: \"users\""});
  // "id" appears only as a segment of two-segment paths, and neither counts as a top-level field.
  c.push_back({"PrimaryOnlyNested",
               create(2, "orders", "id", 1, fields({{"a", "id"}, {"id", "a"}})),
               "schema error: primary field \"id\" not found as a top-level field"});
  return c;
}

class CatalogCreationTest : public ::testing::TestWithParam<RuleCase> {};

// Runs against a catalog that already holds users at id 1; check_record and apply_record must
// refuse with the same text, and next_id, names and ids must be exactly as before.
TEST_P(CatalogCreationTest, RefusesInOrderAndChangesNothing) {
  Catalog catalog;
  ASSERT_OK(catalog.apply_record(create(1, "users")));
  EXPECT_THAT(catalog.check_record(GetParam().entry), ErrorRenders(GetParam().expected));
  EXPECT_THAT(catalog.apply_record(GetParam().entry), ErrorRenders(GetParam().expected));
  EXPECT_EQ(catalog.next_id(), 2u);
  EXPECT_THAT(catalog.collection_names(), ElementsAre("users"));
  EXPECT_THAT(ids_of(catalog), ElementsAre(1u));
}

// gtest uses the returned name as the instance name, so each case name must be unique and contain
// only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, CatalogCreationTest, ::testing::ValuesIn(creation_cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& param) {
                           return std::string(param.param.name);
                         });

// The leading space is kept as given, and a collection without a primary field is accepted with a
// nested-only field list.
TEST(CatalogTest, CreationStoresEntryUnchanged) {
  Catalog catalog;
  ASSERT_OK(catalog.apply_record(create(1, " users")));
  // Without a primary field any fields pass, nested ones included.
  ASSERT_OK(catalog.apply_record(create(2, "legacy", std::nullopt, 1, fields({{"a", "b"}}))));
  EXPECT_EQ(catalog.next_id(), 3u);

  const CollectionInfo* users = catalog.get(1);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->name, " users");
  EXPECT_EQ(users->fields, fields({{"id"}, {"name"}}));
  EXPECT_EQ(users->primary_field, "id");
  EXPECT_EQ(users->collection_id, 1u);
  EXPECT_EQ(users->schema_version, 1u);
  EXPECT_EQ(catalog.get(2)->primary_field, std::nullopt);
  // Stored untrimmed, so a lookup (which trims what it is asked) cannot reach it.
  EXPECT_EQ(catalog.lookup_name("users"), std::nullopt);
  // " users" is trimmed to "users" before the search, so neither spelling matches the stored "
  // users".
  EXPECT_EQ(catalog.lookup_name(" users"), std::nullopt);
  EXPECT_THAT(catalog.lookup_name("legacy"), Optional(CollectionId{2}));
  EXPECT_EQ(catalog.get(3), nullptr);
}

// Same order idea for version records: unknown id first, then version, then keeping the primary
// field.
std::vector<RuleCase> version_cases() {
  std::vector<RuleCase> c;
  c.push_back({"UnknownId", next_version(9, 2), "schema error: unknown collection id 9"});
  // Even with an empty field list and a wrong version, the unknown id is what gets reported.
  c.push_back(
      {"UnknownIdBeforeVersion", next_version(9, 7, {}), "schema error: unknown collection id 9"});
  c.push_back({"VersionSkipped", next_version(1, 3),
               "schema error: invalid schema version: expected 2, got 3"});
  c.push_back({"VersionRepeated", next_version(1, 1),
               "schema error: invalid schema version: expected 2, got 1"});
  // The fields also drop "id", but the skipped version is reported first.
  c.push_back({"VersionBeforePrimary", next_version(1, 3, fields({{"name"}})),
               "schema error: invalid schema version: expected 2, got 3"});
  // "id" survives only as a nested segment under x, which does not count as keeping the primary
  // field.
  c.push_back({"DropsPrimary", next_version(1, 2, fields({{"name"}, {"x", "id"}})),
               "schema error: schema update must retain top-level primary field \"id\""});
  return c;
}

class CatalogNewVersionTest : public ::testing::TestWithParam<RuleCase> {};

// After the refusal the stored definition must still be version 1 with its original two fields.
TEST_P(CatalogNewVersionTest, RefusesInOrderAndKeepsOldDefinition) {
  Catalog catalog;
  ASSERT_OK(catalog.apply_record(create(1, "users")));
  EXPECT_THAT(catalog.apply_record(GetParam().entry), ErrorRenders(GetParam().expected));
  const CollectionInfo* users = catalog.get(1);
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->schema_version, 1u);
  EXPECT_EQ(users->fields, fields({{"id"}, {"name"}}));
}

INSTANTIATE_TEST_SUITE_P(Rules, CatalogNewVersionTest, ::testing::ValuesIn(version_cases()),
                         [](const ::testing::TestParamInfo<RuleCase>& param) {
                           return std::string(param.param.name);
                         });

// A version record replaces fields and indexes wholesale; name, primary field and id stay as they
// are, and next_id does not move.
TEST(CatalogTest, NewVersionReplacesDefinitionsOnly) {
  Catalog catalog;
  ASSERT_OK(catalog.apply_record(create(1, "users")));
  ASSERT_OK(catalog.apply_record(create(2, "legacy", std::nullopt)));

  // The primary field may change its type here; classification is not the catalog's job.
  std::vector<IndexDef> indexes;
  indexes.push_back(IndexDef{"by_id", path({"id"}), IndexKind::Unique});
  ASSERT_OK(catalog.apply_record(
      CatalogRecordWire::NewSchemaVersion{1, 2, fields({{"id"}}, Type::Kind::String), indexes}));
  const CollectionInfo* users = catalog.get(1);
  EXPECT_EQ(users->schema_version, 2u);
  EXPECT_EQ(users->fields, fields({{"id"}}, Type::Kind::String));
  EXPECT_EQ(users->indexes, indexes);
  EXPECT_EQ(users->name, "users");
  EXPECT_EQ(users->primary_field, "id");
  EXPECT_EQ(users->collection_id, 1u);

  // This record carries no indexes, so the by_id index from version 2 is dropped rather than
  // carried forward.
  ASSERT_OK(catalog.apply_record(next_version(1, 3, fields({{"id"}}))));
  EXPECT_TRUE(catalog.get(1)->indexes.empty());
  EXPECT_EQ(catalog.get(1)->schema_version, 3u);

  // A collection without a primary field takes any fields.
  ASSERT_OK(catalog.apply_record(next_version(2, 2, fields({{"a", "b"}}))));
  EXPECT_EQ(catalog.get(2)->schema_version, 2u);
  EXPECT_EQ(catalog.next_id(), 3u);
}

TEST(CatalogTest, LookupNameTrimsUnicodeWhiteSpace) {
  Catalog catalog;
  ASSERT_OK(catalog.apply_record(create(1, "users")));
  ASSERT_OK(catalog.apply_record(create(2, "two words")));

  // These 25 code points are the full Unicode White_Space set, from the ASCII controls through
  // U+3000.
  const std::vector<std::string> white_space = {
      "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
      "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
      "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const std::string& ws : white_space) {
    // Streaming ws into the failure message shows which character failed to trim.
    EXPECT_THAT(catalog.lookup_name(ws + "users" + ws), Optional(CollectionId{1})) << ws;
  }
  // Mixed runs of different white space are removed from both ends at once.
  EXPECT_THAT(catalog.lookup_name(" \u3000\n users\r\n\u2029"), Optional(CollectionId{1}));
  EXPECT_THAT(catalog.lookup_name("\ttwo words "), Optional(CollectionId{2}));
  // Only the ends are trimmed; the inner space survives.
  EXPECT_EQ(trim_white_space("\u00A0a b\u3000"), "a b");

  // Matching is byte-exact after trimming: no case folding, no collapsing or removing of inner
  // spaces, and empty or all-white-space input finds nothing.
  const std::vector<std::string> missing = {
      "Users", "us ers", "twowords", "two  words", "", " ", "\u3000",
      // Not White_Space: zero-width space, Mongolian vowel separator, byte-order mark.
      "\u200Busers", "users\u180E", "\uFEFFusers"};
  for (const std::string& name : missing)
    EXPECT_EQ(catalog.lookup_name(name), std::nullopt) << name;
  // A fresh catalog answers every lookup with nullopt.
  EXPECT_EQ(Catalog().lookup_name("users"), std::nullopt);
}

// Byte order puts capitals before lower case, "a" before "a b" as its prefix, space (0x20) before
// 'b', and the 0xC3 lead byte of é after all ASCII.
TEST(CatalogTest, ListsNamesInByteOrderAndCollectionsInIdOrder) {
  Catalog catalog;
  const std::vector<std::string> names = {"b", "a", "ab", "B", "\xC3\xA9", "Z", "a b"};
  std::uint32_t id = 1;
  for (const std::string& name : names) ASSERT_OK(catalog.apply_record(create(id++, name)));
  EXPECT_THAT(catalog.collection_names(), ElementsAre("B", "Z", "a", "a b", "ab", "b", "\xC3\xA9"));

  // Creates n1000 down to n941 under ids 8 to 67, so names fall in reverse byte order while ids
  // rise; collections() must still come back in id order, 1 to 67.
  for (int i = 0; i < 60; ++i) {
    ASSERT_OK(catalog.apply_record(create(id++, "n" + std::to_string(1000 - i))));
  }
  std::vector<std::uint32_t> expected;
  for (std::uint32_t i = 1; i < id; ++i) expected.push_back(i);
  EXPECT_EQ(ids_of(catalog), expected);
  // Index 3 is id 4, which was the fourth name created, "B".
  EXPECT_EQ(catalog.collections()[3].name, "B");
}

// Only one-segment paths count and the match is case-sensitive: "a" and "id" head two-segment
// paths, so both are false, and an empty list is false.
TEST(CatalogTest, HasTopLevelFieldWantsOneSegment) {
  const std::vector<FieldDef> defs = fields({{"a", "id"}, {"id", "x"}, {"ID"}, {"name"}});
  EXPECT_FALSE(Catalog::has_top_level_field(defs, "id"));
  EXPECT_TRUE(Catalog::has_top_level_field(defs, "name"));
  EXPECT_TRUE(Catalog::has_top_level_field(defs, "ID"));
  EXPECT_FALSE(Catalog::has_top_level_field(defs, "a"));
  EXPECT_FALSE(Catalog::has_top_level_field({}, "id"));
}

// The pointer taken before copying must still be returned by the original and show version 1 after
// the copy changes collection 1, so copying and changing never edits a shared entry.
TEST(CatalogTest, CopiesAreIndependent) {
  Catalog committed;
  ASSERT_OK(committed.apply_record(create(1, "users")));
  const CollectionInfo* before = committed.get(1);

  Catalog staged = committed;
  ASSERT_OK(staged.apply_record(next_version(1, 2)));
  ASSERT_OK(staged.apply_record(create(2, "orders")));
  EXPECT_EQ(staged.get(1)->schema_version, 2u);
  EXPECT_EQ(staged.next_id(), 3u);

  // The committed catalog, and what it handed out, are untouched.
  EXPECT_EQ(committed.get(1), before);
  EXPECT_EQ(before->schema_version, 1u);
  EXPECT_EQ(before->fields, fields({{"id"}, {"name"}}));
  EXPECT_EQ(committed.next_id(), 2u);
  EXPECT_EQ(committed.lookup_name("orders"), std::nullopt);
  EXPECT_THAT(committed.collection_names(), ElementsAre("users"));

  // Nor does a change to the original reach the copy.
  ASSERT_OK(committed.apply_record(create(2, "other")));
  EXPECT_EQ(staged.lookup_name("other"), std::nullopt);
  EXPECT_THAT(staged.collection_names(), ElementsAre("orders", "users"));
}

TEST(CatalogTest, RefusesCreationOnceLastIdIsTaken) {
  Catalog catalog;
  // The counter is set to the last 32-bit id; after taking it, next_id stays at UINT32_MAX instead
  // of wrapping.
  CatalogTestPeer::set_next_id(catalog, UINT32_MAX);
  ASSERT_OK(catalog.apply_record(create(UINT32_MAX, "last")));
  EXPECT_EQ(catalog.next_id(), UINT32_MAX);

  // The saturated next id would let this one overwrite collection 4294967295.
  const std::string refused =
      "schema error: incompatible schema change: collection id limit reached (cannot create "
      "further collections)";
  EXPECT_THAT(catalog.check_record(create(UINT32_MAX, "more")), ErrorRenders(refused));
  EXPECT_THAT(catalog.apply_record(create(UINT32_MAX, "more")), ErrorRenders(refused));
  // Every further creation hits the limit, whether it names the saturated id or 0.
  EXPECT_THAT(catalog.apply_record(create(0, "more")), ErrorRenders(refused));
  // The earlier rules still come first.
  EXPECT_THAT(catalog.apply_record(create(UINT32_MAX, "more", "id", 2)),
              ErrorRenders("schema error: invalid schema version: expected 1, got 2"));

  EXPECT_EQ(catalog.get(UINT32_MAX)->name, "last");
  EXPECT_THAT(catalog.collection_names(), ElementsAre("last"));
  // Its versions still go on.
  EXPECT_OK(catalog.apply_record(next_version(UINT32_MAX, 2)));
}

TEST(CatalogTest, RefusesVersionPastTheLast) {
  Catalog catalog;
  ASSERT_OK(catalog.apply_record(create(1, "users")));
  // Starting at UINT32_MAX - 1 lets one bump reach UINT32_MAX.
  CatalogTestPeer::set_schema_version(catalog, 1, UINT32_MAX - 1);
  ASSERT_OK(catalog.apply_record(next_version(1, UINT32_MAX)));

  // current + 1 saturates to current: a second definition under one version number.
  EXPECT_THAT(catalog.apply_record(next_version(1, UINT32_MAX, fields({{"id"}}))),
              ErrorRenders("schema error: schema version limit reached (cannot bump further)"));
  // The refused record changes nothing: the fields are still id, name and x from the accepted
  // bump.
  EXPECT_EQ(catalog.get(1)->fields, fields({{"id"}, {"name"}, {"x"}}));
}

}  // namespace
}  // namespace catalog_state_test
}  // namespace quarn
