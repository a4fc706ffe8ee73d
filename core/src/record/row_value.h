// Row values and rows: the value of a field (primitive, null, list, object) and the ordered
// map of a row. Their encoding is record/value_codec.h.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "record/scalar.h"
#include "result.h"
#include "schema.h"

namespace quarn {

class RowValue;

// Field name to value, iterated in ascending byte order of the names (std::string's
// operator< compares as unsigned bytes). Inserting a present key replaces its value.
using Row = std::map<std::string, RowValue>;

// The value of a field. Index 0-7: the primitives (same payloads and numbers as ScalarValue);
// 8 Null; 9 List; 10 Object (frozen numbers, tied to ValueNumber in record/packed_row.h).
class RowValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using List = std::vector<RowValue>;
  // Held behind a pointer so that Row can contain RowValue; copies are deep.
  struct Object {
    std::shared_ptr<const Row> row;  // never null; treated as a value (copy-on-write)
    // Compares the rows, not the pointers.
    bool operator==(const Object& other) const;
  };

  using Variant = std::variant<ScalarValue::Bool, ScalarValue::Int64, ScalarValue::Uint64,
                               ScalarValue::Float64, ScalarValue::String, ScalarValue::Bytes,
                               ScalarValue::Uuid, ScalarValue::Timestamp, Null, List, Object>;

  RowValue() : value_(Null{}) {}
  template <AlternativeOf<Variant> A>
  RowValue(A&& alternative) : value_(std::forward<A>(alternative)) {}
  RowValue(const ScalarValue& scalar);
  static RowValue object(Row row);

  const Variant& value() const { return value_; }
  std::uint8_t number() const { return static_cast<std::uint8_t>(value_.index()); }
  bool is_null() const { return std::holds_alternative<Null>(value_); }
  bool is_primitive() const {
    return value_.index() <= alternative_index<ScalarValue::Timestamp, Variant>();
  }
  const List* as_list() const { return std::get_if<List>(&value_); }
  // The nested row of an Object value, or null.
  const Row* as_object() const;

  // A copy of the primitive, or nothing for Null, List and Object.
  std::optional<ScalarValue> as_scalar() const;

  // Structural; Float64 by IEEE equality.
  bool operator==(const RowValue& other) const;

 private:
  Variant value_;
};

// The one-segment field definitions other than the primary field, in the given order: the
// order of values in a record payload.
std::vector<const FieldDef*> non_pk_defs_in_order(const std::vector<FieldDef>& fields,
                                                  const std::string& primary);

}  // namespace quarn
