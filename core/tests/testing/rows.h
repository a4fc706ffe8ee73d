// Short builders for schemas and rows in engine tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "index.h"
#include "record/row_value.h"
#include "record/scalar.h"
#include "schema.h"

namespace quarn::testing {

// The value's primitive, or RecordTypeMismatch for Null, List and Object: the conversion a test
// of values checks as_scalar through.
inline Result<ScalarValue> into_scalar(const RowValue& value) {
  std::optional<ScalarValue> scalar = value.as_scalar();
  if (!scalar) return FormatError::RecordTypeMismatch{};
  // The scalar is moved out of the optional, so the result owns it.
  return std::move(*scalar);
}

inline FieldPath path(std::vector<std::string> segments) {
  // value() expects segments that FieldPath::make accepts; every builder below that takes segments
  // goes through here.
  return FieldPath::make(std::move(segments)).value();
}

inline FieldDef def_at(std::vector<std::string> segments, Type type,
                       std::vector<Constraint> constraints = {}) {
  // Constraints default to none, so def_at(segments, type) makes an unconstrained field.
  return FieldDef{path(std::move(segments)), std::move(type), std::move(constraints)};
}

inline FieldDef def(std::string name, Type type, std::vector<Constraint> constraints = {}) {
  // This builds a one-segment path: def("age", t) is def_at({"age"}, t).
  return def_at(std::vector<std::string>{std::move(name)}, std::move(type), std::move(constraints));
}

inline IndexDef index_def(std::string name, std::vector<std::string> segments,
                          IndexKind kind = IndexKind::Unique) {
  // The kind defaults to Unique, matching the users index elsewhere in these helpers.
  return IndexDef{std::move(name), path(std::move(segments)), kind};
}

inline Type ty(Type::Kind kind) { return Type(kind); }
// The validation tests show that a field of this type may be absent or null.
inline Type opt(Type inner) { return Type::optional(std::move(inner)); }

// These ScalarValue builders serve APIs that take a primitive; i64, str and the rest below wrap
// the same values in RowValue.
inline ScalarValue s_i64(std::int64_t v) { return ScalarValue::Int64{v}; }
inline ScalarValue s_str(std::string v) { return ScalarValue::String{std::move(v)}; }

inline RowValue i64(std::int64_t v) { return RowValue(ScalarValue::Int64{v}); }
inline RowValue u64(std::uint64_t v) { return RowValue(ScalarValue::Uint64{v}); }
inline RowValue str(std::string v) { return RowValue(ScalarValue::String{std::move(v)}); }
inline RowValue list(RowValue::List items) { return RowValue(std::move(items)); }
inline RowValue obj(Row row) { return RowValue::object(std::move(row)); }
// A default RowValue is the null value that the validation cases pass for fields, elements and
// members.
inline RowValue null() { return RowValue(); }

}  // namespace quarn::testing
