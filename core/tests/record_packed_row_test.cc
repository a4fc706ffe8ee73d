/*
 * Tests the packed row image: pack_row and append_packed_row build it from a Row, RowView reads it
 * back by iteration, by name, by object path and by comparison, and is_valid_row_image decides
 * whether arbitrary bytes form one. Well-formed images come from the builders and must decode to
 * their source rows. Malformed ones are assembled with packed_build helpers and hand-written value
 * bytes, so that each validation rule can be broken on its own. The every_kind row is shared by
 * the round-trip, lookup, path and truncation tests.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "record/packed_row.h"

namespace quarn {
namespace record_packed_row_test {
namespace {

RowValue text(std::string value) { return ScalarValue::String{std::move(value)}; }
RowValue i64(std::int64_t value) { return ScalarValue::Int64{value}; }

// Holds each scalar kind at an edge of its range, nulls at top level and inside objects, an empty
// list, an empty object and nesting through lists and objects; the letter prefixes keep the
// entries in ascending name order, and the 200-character name sorts between d_f64 and f_bytes.
Row every_kind() {
  // Shared by j_list and k_object; its path deep.leaf and its null n are what
  // PathsGoThroughObjectsOnly walks.
  Row inner{{"deep", RowValue::object(Row{{"leaf", i64(-7)}})}, {"n", RowValue::Null{}}};
  return Row{
      {"a_bool", ScalarValue::Bool{true}},
      {"b_i64", i64(std::numeric_limits<std::int64_t>::min())},
      {"c_u64", ScalarValue::Uint64{std::numeric_limits<std::uint64_t>::max()}},
      {"d_f64", ScalarValue::Float64{-0.0}},
      // Longer than one varint byte holds, in both name and value.
      {std::string(200, 'e'), text(std::string(70'000, 'x'))},
      {"f_bytes", ScalarValue::Bytes{Bytes{0, 255, 0}}},
      {"g_uuid", ScalarValue::Uuid{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}},
      {"h_ts", ScalarValue::Timestamp{-1}},
      {"i_null", RowValue::Null{}},
      {"j_list", RowValue::List{i64(1), RowValue::List{}, RowValue::object(inner), text("")}},
      {"k_object", RowValue::object(inner)},
      {"l_empty_object", RowValue::object(Row{})},
  };
}

struct PackedCase {
  const char* name;
  Row row;
};

class PackedRowTest : public ::testing::TestWithParam<PackedCase> {};

// Round trip: the image must pass validation, decode to the same row, report the same field count
// and yield every field both through iteration and by name.
TEST_P(PackedRowTest, DecodesToTheRowItWasBuiltFrom) {
  const Row& row = GetParam().row;
  const Bytes image = pack_row(row);
  EXPECT_TRUE(is_valid_row_image(image));
  const RowView view(image.data());
  EXPECT_EQ(view.to_row(), row);
  EXPECT_EQ(view.size(), row.size());
  // The image's own extent is all that was appended.
  EXPECT_EQ(view.image().size(), image.size());
  // Iteration must give the names in the Row's own order.
  std::vector<std::string> names;
  for (const RowView::Field field : view) names.emplace_back(field.name);
  std::vector<std::string> expected;
  for (const auto& [name, value] : row) expected.push_back(name);
  EXPECT_EQ(names, expected);
  for (const auto& [name, value] : row) {
    // Both the decoded value and as_scalar are compared, so the view's scalar extraction must
    // agree with Row's for every kind, nulls and containers included.
    const std::optional<ValueView> found = view.find(name);
    ASSERT_TRUE(found.has_value()) << name;
    EXPECT_EQ(found->to_value(), value) << name;
    EXPECT_EQ(found->as_scalar(), value.as_scalar()) << name;
  }
}

// Cases run from no fields to every kind, covering the smallest image as well as lengths too large
// for one varint byte.
INSTANTIATE_TEST_SUITE_P(Rows, PackedRowTest,
                         ::testing::Values(PackedCase{"Empty", Row{}},
                                           PackedCase{"OneField", Row{{"id", i64(1)}}},
                                           PackedCase{"EveryKind", every_kind()}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(PackedRowTest, AppendsBehindWhatTheBufferHolds) {
  // Two sentinel bytes sit in front, so the image must start at offset 2 and leave them untouched.
  Bytes out{9, 9};
  append_packed_row(out, Row{{"id", i64(5)}});
  EXPECT_EQ(RowView(out.data() + 2).to_row(), (Row{{"id", i64(5)}}));
  EXPECT_EQ(out[0], 9);
}

TEST(PackedRowTest, FindsOnlyWhatIsThere) {
  const Bytes image = pack_row(every_kind());
  const RowView view(image.data());
  // Absent names chosen next to present ones: the empty name, prefixes of a_bool and b_i64, an
  // extension of a_bool, and a name past the last.
  for (const char* absent : {"", "a", "a_bool2", "zzz", "b_i6"}) {
    EXPECT_FALSE(view.find(absent).has_value()) << absent;
  }
}

TEST(PackedRowTest, PathsGoThroughObjectsOnly) {
  const Bytes image = pack_row(every_kind());
  const RowView view(image.data());
  auto path = [](std::vector<std::string> segments) {
    return FieldPath::make(std::move(segments)).value();
  };
  // Lookup descends through k_object and deep to the leaf; a one-segment path reaches a top-level
  // field.
  EXPECT_EQ(view.scalar_at(path({"k_object", "deep", "leaf"})),
            ScalarValue(ScalarValue::Int64{-7}));
  EXPECT_EQ(view.scalar_at(path({"b_i64"})),
            ScalarValue(ScalarValue::Int64{std::numeric_limits<std::int64_t>::min()}));
  // A null, a list, an object at the end, or a non-object on the way: no scalar.
  for (const auto& segments : std::vector<std::vector<std::string>>{{"i_null"},
                                                                    {"j_list"},
                                                                    {"k_object"},
                                                                    {"b_i64", "x"},
                                                                    {"j_list", "deep"},
                                                                    {"k_object", "missing"},
                                                                    {"k_object", "n", "x"}}) {
    EXPECT_FALSE(view.scalar_at(path(segments)).has_value()) << segments.size();
  }
  // at_path still reaches the null member that scalar_at refuses, and reports it as null.
  EXPECT_TRUE(view.at_path(path({"k_object", "n"}))->is_null());
}

// An image of count fields, each a name and the value bytes given.
Bytes image_of(const std::vector<std::pair<std::string, Bytes>>& fields) {
  // Writes the count and names with the builder but copies each value verbatim, with no ordering
  // or validity checks, so the cases below can place any bytes they like.
  Bytes out;
  packed_build::count(out, fields.size());
  for (const auto& [name, value] : fields) {
    packed_build::name(out, name);
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

Bytes value_bytes(const RowValue& value) {
  // A one-field row named v makes the count and the name's length one byte each, so the value
  // starts exactly 3 bytes in.
  Bytes image = pack_row(Row{{"v", value}});
  // The count, the name's length and the name come first.
  return Bytes(image.begin() + 3, image.end());
}

// The value as a list holding it, with the list's length or count off by delta.
Bytes list_with(const RowValue& element, std::int64_t length_delta, std::int64_t count_delta) {
  Bytes out;
  // open_list is told 1 + count_delta elements while exactly one follows; it returns where the
  // list's length is kept, which close_list fills in once the element is written.
  const std::size_t at = packed_build::open_list(out, static_cast<std::size_t>(1 + count_delta));
  const Bytes element_bytes = value_bytes(element);
  out.insert(out.end(), element_bytes.begin(), element_bytes.end());
  packed_build::close_list(out, at);
  // The delta is added to that single byte, which assumes the length fits in one byte, as it does
  // for one small element; -1 makes the list end a byte early.
  out[at] = static_cast<std::uint8_t>(out[at] + length_delta);
  return out;
}

// An Object value around a row's image, its length off by delta.
Bytes object_with(const Bytes& row, std::int64_t length_delta) {
  const std::uint64_t length = row.size() + static_cast<std::uint64_t>(length_delta);
  // All nine bytes start as the Object number; the memcpy then overwrites the last eight with the
  // length in the host's byte order.
  Bytes out(1 + sizeof length, static_cast<std::uint8_t>(ValueNumber::Object));
  std::memcpy(out.data() + 1, &length, sizeof length);
  out.insert(out.end(), row.begin(), row.end());
  return out;
}

struct ImageCase {
  const char* name;
  Bytes image;
  // Whether is_valid_row_image must accept the bytes.
  bool valid;
};

class RowImageCheckTest : public ::testing::TestWithParam<ImageCase> {};

TEST_P(RowImageCheckTest, AcceptsExactlyWellFormedImages) {
  EXPECT_EQ(is_valid_row_image(GetParam().image), GetParam().valid);
}

// Each case breaks one rule: no bytes at all, bytes after the end, names out of order or repeated,
// an unknown value number, a bad boolean, a fixed-width value or a run cut short, invalid UTF-8 in
// text where bytes need none, a count whose varint never ends, and list or object lengths or
// counts that disagree with their content.
INSTANTIATE_TEST_SUITE_P(
    Images, RowImageCheckTest,
    ::testing::Values(
        ImageCase{"Empty", image_of({}), true},
        ImageCase{"NoBytes", {}, false},
        ImageCase{"TrailingByte", [] { Bytes b = image_of({}); b.push_back(0); return b; }(),
                  false},
        ImageCase{"AscendingNames", image_of({{"", {8}}, {"a", {8}}, {"b", {8}}}), true},
        ImageCase{"DescendingNames", image_of({{"b", {8}}, {"a", {8}}}), false},
        ImageCase{"RepeatedName", image_of({{"a", {8}}, {"a", {8}}}), false},
        ImageCase{"UnknownNumber", image_of({{"a", {11}}}), false},
        ImageCase{"BoolTwo", image_of({{"a", {0, 2}}}), false},
        ImageCase{"FixedCutShort", image_of({{"a", {1, 0, 0, 0, 0, 0, 0, 0}}}), false},
        ImageCase{"TextNotUtf8", image_of({{"a", {4, 2, 0xC0, 0x80}}}), false},
        ImageCase{"BytesNeedNoUtf8", image_of({{"a", {5, 2, 0xC0, 0x80}}}), true},
        ImageCase{"RunPastTheEnd", image_of({{"a", {5, 3, 1, 2}}}), false},
        ImageCase{"Leb128NeverEnds", Bytes(12, 0x80), false},
        ImageCase{"List", image_of({{"a", list_with(i64(5), 0, 0)}}), true},
        ImageCase{"ListLengthShort", image_of({{"a", list_with(i64(5), -1, 0)}}), false},
        ImageCase{"ListLengthLong",
                  [] {
                    // The list claims one byte more than it holds; the appended byte keeps that
                    // claim within the buffer, so the refusal must come from the mismatch and not
                    // from running out of bytes.
                    Bytes b = image_of({{"a", list_with(i64(5), 1, 0)}});
                    b.push_back(8);
                    return b;
                  }(),
                  false},
        ImageCase{"ListCountHigh", image_of({{"a", list_with(i64(5), 0, 1)}}), false},
        ImageCase{"Object", image_of({{"a", object_with(image_of({{"t", {4, 1, 'x'}}}), 0)}}),
                  true},
        ImageCase{"ObjectMemberNotUtf8",
                  image_of({{"a", object_with(image_of({{"t", {4, 2, 0xC0, 0x80}}}), 0)}}), false},
        ImageCase{"ObjectLengthShort",
                  image_of({{"a", object_with(image_of({{"t", {4, 1, 'x'}}}), -1)}}), false}),
    [](const ::testing::TestParamInfo<ImageCase>& param) { return param.param.name; });

// Steps of 97 through an image over 70,000 bytes long give several hundred prefixes, starting from
// the empty one, and none may validate.
TEST(RowImageCheckTest, EveryCutOfAnImageIsRefused) {
  const Bytes image = pack_row(every_kind());
  for (std::size_t size = 0; size < image.size(); size += 97) {
    EXPECT_FALSE(is_valid_row_image(ByteSpan(image).first(size))) << size;
  }
}

// View equality compares decoded values, not bytes.
TEST(PackedRowTest, EqualityIsThatOfDecodedRows) {
  const Row nan{{"f", ScalarValue::Float64{std::nan("")}}};
  const Bytes image = pack_row(nan);
  // Same bytes, but NaN is never equal to itself, as in Row.
  EXPECT_FALSE(RowView(image.data()) == RowView(image.data()));
  const Bytes zero = pack_row(Row{{"f", ScalarValue::Float64{0.0}}});
  // A view also compares with a Row by value, so the 0.0 in the image equals the -0.0 in the row.
  EXPECT_TRUE(RowView(zero.data()) == (Row{{"f", ScalarValue::Float64{-0.0}}}));
}

}  // namespace
}  // namespace record_packed_row_test
}  // namespace quarn
