// Records straight to row images: on every payload the plan takes, it gives what the general
// decoder gives, and it takes every well-formed one of its shapes.
#include "record/record_image.h"

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "record/payload_v2.h"
#include "testing/matchers.h"
#include "testing/rows.h"

namespace quarn {
namespace record_image_test {
namespace {

using ::quarn::testing::def;
using K = Type::Kind;

// One parameter of the suite: name becomes the test's name, primary names the key field, and
// fields lists every definition in payload order, a name possibly more than once.
struct Shape {
  const char* name;
  std::string primary;
  std::vector<FieldDef> fields;
};

Type enum_of(std::vector<std::string> values) { return Type::enumeration(std::move(values)); }

// Each shape must be one RecordImagePlan::make accepts, since the parameterised test asserts a
// plan; every key is of a scalar kind, so random_payload can turn a random key value into a
// scalar.
std::vector<Shape> shapes() {
  return {
      {"RowsOfTheBenchmarks",
       "id",
       {def("id", Type(K::Int64)), def("name", Type(K::String)), def("ival", Type(K::Int64)),
        def("fval", Type(K::Float64)), def("blob", Type(K::Bytes))}},
      {"EveryPrimitiveOptionalAndEnum",
       "key",
       {def("b", Type(K::Bool)), def("u", Type(K::Uint64)), def("key", Type(K::String)),
        def("t", Type(K::Timestamp)), def("id", Type(K::Uuid)),
        def("maybe", Type::optional(Type(K::Int64))), def("colour", enum_of({"red", "blue"})),
        def("shade", Type::optional(enum_of({"dark"}))), def("a", Type(K::Float64))}},
      // A name listed twice: the later listing is the one the image keeps.
      {"ANameListedTwice",
       "pk",
       {def("x", Type(K::Int64)), def("pk", Type(K::Bool)), def("x", Type(K::String))}},
      {"KeyAlone", "k", {def("k", Type(K::Uuid))}},
      // Keys whose canonical bytes are their stored bytes, of the kinds not keyed above.
      {"FloatKey", "f", {def("f", Type(K::Float64)), def("x", Type(K::Int64))}},
      {"BytesKey", "k", {def("k", Type(K::Bytes))}},
      {"TimestampKey", "t", {def("t", Type(K::Timestamp))}},
      {"Uint64Key", "u", {def("u", Type(K::Uint64))}},
      // Nested values: the rows of the benchmarks' shapes, and nestings of every kind in turn.
      {"ObjectListOptionalUuidBytes",
       "id",
       {def("id", Type(K::Int64)),
        def("address", Type::object({def("city", Type(K::String)), def("zip", Type(K::Int64))})),
        def("tags", Type::list(Type(K::String))), def("note", Type::optional(Type(K::String))),
        def("key", Type(K::Uuid)), def("raw", Type(K::Bytes))}},
      {"WideRows",
       "id",
       {def("id", Type(K::Int64)), def("state", enum_of({"queued", "running", "done"})),
        def("created", Type(K::Timestamp)), def("score", Type::optional(Type(K::Float64))),
        def("retries", Type::optional(Type(K::Int64))),
        def("weights", Type::list(Type(K::Float64))),
        def("owner", Type::object({def("name", Type(K::String)),
                                   def("team", Type::object({def("id", Type(K::Int64)),
                                                             def("members",
                                                                 Type::list(Type(K::String)))}))})),
        def("ref", Type(K::Uuid))}},
      {"ListsOfListsAndObjects",
       "k",
       {def("grid", Type::list(Type::list(Type(K::Bool)))), def("k", Type(K::String)),
        def("points", Type::list(Type::object({def("x", Type(K::Float64)),
                                               def("y", Type::optional(Type(K::Uint64)))}))),
        def("colours", Type::list(enum_of({"red", "blue"})))}},
      {"OptionalsOfNestedValues",
       "id",
       {def("maybe_list", Type::optional(Type::list(Type(K::Int64)))), def("id", Type(K::Uuid)),
        def("twice", Type::optional(Type::optional(Type(K::Int64)))),
        def("maybe_object", Type::optional(Type::object({def("a", Type(K::Bytes))}))),
        def("inner", Type::object({def("o", Type::optional(Type::list(Type(K::Timestamp))))}))}},
      // A nested value listed twice at the top: the later listing is the one the image keeps.
      {"ANestedNameListedTwice",
       "id",
       {def("x", Type::list(Type(K::Int64))), def("id", Type(K::Int64)),
        def("x", Type::object({def("y", Type(K::String))}))}},
  };
}

// A random value of the field's type; an optional is null half the time.
RowValue random_value(const Type& type, std::mt19937_64& rng) {
  // Dispatches on the kind and recurses for optionals, lists and objects, so nesting depth follows
  // the type; a kind with no case reports a test failure and yields a null.
  switch (type.kind()) {
    case K::Bool:
      return RowValue(ScalarValue::Bool{(rng() & 1) != 0});
    case K::Int64:
      return RowValue(ScalarValue::Int64{static_cast<std::int64_t>(rng())});
    case K::Uint64:
      return RowValue(ScalarValue::Uint64{rng()});
    case K::Float64:
      // Draws from 0 to 99999 and divides by 7, so floats are finite and never NaN, which keeps
      // the equality checks meaningful; a draw of 7 gives 1.0.
      return RowValue(ScalarValue::Float64{static_cast<double>(rng() % 100000) / 7.0});
    case K::Timestamp:
      return RowValue(ScalarValue::Timestamp{static_cast<std::int64_t>(rng() % 1000000)});
    case K::String:
      // A run of zero to eleven 'a' characters followed by the same multi-byte suffix, so every
      // string carries bytes above the ASCII range.
      return RowValue(ScalarValue::String{std::string(rng() % 12, 'a') + "\xc3\xa9"});
    case K::Bytes:
      // Zero to nineteen copies of one random byte.
      return RowValue(ScalarValue::Bytes{Bytes(rng() % 20, static_cast<std::uint8_t>(rng()))});
    case K::Uuid: {
      ScalarValue::Uuid uuid{};
      for (auto& b : uuid.value) b = static_cast<std::uint8_t>(rng());
      return RowValue(uuid);
    }
    case K::Optional:
      // One random bit decides: when it is set the value is null, otherwise a value of the inner
      // type is drawn.
      return (rng() & 1) != 0 ? RowValue() : random_value(type.inner(), rng);
    case K::Enum:
      // Enum values travel as strings naming one of the variants, picked by index modulo the
      // variant count.
      return RowValue(ScalarValue::String{type.variants()[rng() % type.variants().size()]});
    case K::List: {
      RowValue::List list;
      // Zero to four elements, each drawn afresh from the element type.
      for (std::uint64_t n = rng() % 5; n > 0; --n) list.push_back(random_value(type.inner(), rng));
      return RowValue(std::move(list));
    }
    case K::Object: {
      Row row;
      for (const FieldDef& member : type.members()) {
        // Keyed by the member's first path segment; insert_or_assign lets a later member of the
        // same name replace an earlier one.
        row.insert_or_assign(member.path.first(), random_value(member.type, rng));
      }
      return RowValue::object(std::move(row));
    }
    default:
      ADD_FAILURE() << "no random value for this type";
      return RowValue();
  }
}

// A well-formed payload of the shape, with a random operation other than a delete.
Bytes random_payload(const Shape& shape, std::mt19937_64& rng) {
  // Every field named as the primary is kept out of the values; the first of them supplies the
  // key's type.
  const FieldDef* primary_def = nullptr;
  std::vector<RecordFieldValue> values;
  for (const FieldDef& f : shape.fields) {
    if (f.path.first() == shape.primary) {
      if (primary_def == nullptr) primary_def = &f;
      continue;
    }
    // Other fields get values in listing order, repeats included, which is how the repeated-name
    // shapes are exercised.
    values.emplace_back(&f, random_value(f.type, rng));
  }
  // Dereferenced without a check, relying on every shape's key being a scalar kind so that
  // as_scalar yields a value.
  const std::optional<ScalarValue> pk = random_value(primary_def->type, rng).as_scalar();
  // Collection 7, schema version 3, and an operation of 1 or 2; operation 3, a delete, is left out
  // since the plan declines deletes.
  return encode_record_payload_v2_op(7, 3, static_cast<std::uint8_t>(1 + rng() % 2), *pk,
                                     primary_def->type, values)
      .value();
}

class RecordImageTest : public ::testing::TestWithParam<Shape> {
 protected:
  // Matches random_payload's choice: the first field whose leading segment is the primary, falling
  // back to the first field when none matches.
  const FieldDef& primary_def() const {
    for (const FieldDef& f : GetParam().fields) {
      if (f.path.first() == GetParam().primary) return f;
    }
    return GetParam().fields.front();
  }
  // Both decoders on payload: the plan may decline, but what it takes it gives as the general
  // decoder does, and a payload the general decoder refuses it never takes.
  void expect_agreement(const RecordImagePlan& plan, ByteSpan payload) {
    // The fast decoder runs first and the general one runs regardless, but only a taken payload is
    // compared; a declined one passes whatever the general decoder says.
    DecodedRecordImage fast;
    const bool taken = plan.decode(payload, fast);
    const Result<PackedRecordPayload> general =
        decode_record_payload_packed(payload, GetParam().primary, primary_def(), GetParam().fields);
    if (!taken) return;
    ASSERT_THAT(general, testing::IsOk());
    EXPECT_EQ(fast.collection_id, general.value().collection_id);
    EXPECT_EQ(fast.schema_version, general.value().schema_version);
    EXPECT_EQ(fast.op, general.value().op);
    // The plan yields the key already in canonical byte form, so it is checked against the general
    // key's canonical bytes.
    EXPECT_EQ(fast.key, general.value().pk.canonical_key_bytes());
    // Compared byte for byte, so field order and encoding must match exactly, not just the decoded
    // rows.
    EXPECT_EQ(Bytes(fast.image().begin(), fast.image().end()), general.value().image);
  }
};

TEST_P(RecordImageTest, TakesEveryWellFormedPayloadAndAgreesOnEveryMutation) {
  // Every listed shape must have a plan; a shape make refuses fails here rather than being
  // skipped.
  const std::optional<RecordImagePlan> plan =
      RecordImagePlan::make(GetParam().primary, primary_def(), GetParam().fields);
  ASSERT_TRUE(plan.has_value());
  // A fixed seed makes the 300 rounds repeat identically across runs.
  std::mt19937_64 rng(20261211);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const Bytes payload = random_payload(GetParam(), rng);
    DecodedRecordImage fast;
    // An untouched well-formed payload must be taken, not merely agreed on.
    ASSERT_TRUE(plan->decode(payload, fast));
    expect_agreement(*plan, payload);
    // Cut short, lengthened, and every byte changed in turn.
    for (std::size_t cut = 0; cut < payload.size(); cut += 1 + payload.size() / 16) {
      expect_agreement(*plan, ByteSpan(payload).first(cut));
    }
    Bytes longer = payload;
    // One extra zero byte after a complete payload; if the plan takes it, the general decoder must
    // too.
    longer.push_back(0);
    expect_agreement(*plan, longer);
    for (std::size_t at = 0; at < payload.size(); ++at) {
      // Each position is mutated on a fresh copy, so only one byte differs from the original:
      // first a single random bit is flipped, then the same byte is overwritten with a random
      // value.
      Bytes changed = payload;
      changed[at] = static_cast<std::uint8_t>(changed[at] ^ (1u << (rng() % 8)));
      expect_agreement(*plan, changed);
      changed[at] = static_cast<std::uint8_t>(rng());
      expect_agreement(*plan, changed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RecordImageTest, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape>& param) {
                           // Shape names become the test names, so they must be unique and valid
                           // identifiers.
                           return std::string(param.param.name);
                         });

// Each entry adds one field beside an int64 key, and make must return no plan for any of them.
TEST(RecordImagePlanTest, OtherShapesHaveNoPlan) {
  const FieldDef id = def("id", Type(K::Int64));
  const FieldDef a = def("a", Type(K::Int64));
  const FieldDef b = def("b", Type(K::String));
  // The first entry is a field at a two-segment path rather than a plain name.
  for (const FieldDef& other :
       {testing::def_at({"a", "b"}, Type(K::Int64)),
        // Objects whose image would not list the members as the payload does.
        def("unordered", Type::object({b, a})), def("twice", Type::object({a, a})),
        def("deep", Type::object({testing::def_at({"a", "b"}, Type(K::Int64))})),
        def("listed", Type::list(Type::object({b, a}))),
        // Values that take no payload bytes.
        def("empty", Type::object({})), def("empties", Type::list(Type::object({}))),
        def("hollow", Type::list(Type::object({def("e", Type::object({}))})))}) {
    EXPECT_FALSE(RecordImagePlan::make("id", id, {id, other}).has_value());
  }
  // A key of list type is refused as well.
  const FieldDef list_key = def("id", Type::list(Type(K::Int64)));
  EXPECT_FALSE(RecordImagePlan::make("id", list_key, {list_key}).has_value());
}

TEST(RecordImagePlanTest, DeclinesDeletesAndVersionOne) {
  const std::vector<FieldDef> fields = {def("id", Type(K::Int64))};
  const std::optional<RecordImagePlan> plan = RecordImagePlan::make("id", fields[0], fields);
  ASSERT_TRUE(plan.has_value());
  DecodedRecordImage out;
  // Operation 3 is a delete; it encodes with no values.
  Bytes deleted =
      encode_record_payload_v2_op(1, 1, 3, ScalarValue::Int64{4}, fields[0].type, {}).value();
  EXPECT_FALSE(plan->decode(deleted, out));
  Bytes v1 =
      encode_record_payload_v2_op(1, 1, 1, ScalarValue::Int64{4}, fields[0].type, {}).value();
  // Setting the first byte to 1 keeps the payload readable to the general decoder, as checked
  // next, so the plan's refusal cannot come from a malformed payload.
  v1[0] = 1;
  EXPECT_TRUE(decode_record_payload_packed(v1, "id", fields[0], fields).ok());
  EXPECT_FALSE(plan->decode(v1, out));
}

}  // namespace
}  // namespace record_image_test
}  // namespace quarn
