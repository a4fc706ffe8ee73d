// Row values and rows.
#include "record/row_value.h"

#include <algorithm>
#include <utility>

namespace quarn {

bool RowValue::Object::operator==(const Object& other) const { return *row == *other.row; }

// Visits the scalar's alternative and returns it unchanged as the same alternative of Variant, so
// a scalar keeps its index (0-7) and payload here.
RowValue::RowValue(const ScalarValue& scalar)
    : value_(std::visit([](const auto& a) -> Variant { return a; }, scalar.value())) {}

RowValue RowValue::object(Row row) {
  // The row is moved into a const shared block; copies of the RowValue share that block, and
  // because it is const none of them can change it.
  return RowValue(Object{std::make_shared<const Row>(std::move(row))});
}

const Row* RowValue::as_object() const {
  const auto* object = std::get_if<Object>(&value_);
  return object == nullptr ? nullptr : object->row.get();
}

std::optional<ScalarValue> RowValue::as_scalar() const {
  return std::visit(
      [](const auto& a) -> std::optional<ScalarValue> {
        using A = std::decay_t<decltype(a)>;
        if constexpr (AlternativeOf<A, ScalarValue::Variant>) {
          return ScalarValue(a);
        } else {
          return std::nullopt;
        }
      },
      value_);
}

bool RowValue::operator==(const RowValue& other) const {
  // Different alternatives are unequal at once; this check also guarantees that the std::get below
  // finds A in other.
  if (value_.index() != other.value_.index()) return false;
  return std::visit(
      [&](const auto& a) -> bool {
        using A = std::decay_t<decltype(a)>;
        const A& b = std::get<A>(other.value_);
        if constexpr (AlternativeOf<A, ScalarValue::Variant>) {
          // Compares the raw values, so for Float64 a NaN is unequal even to itself and 0.0 equals
          // -0.0.
          return a.value == b.value;  // Float64: IEEE equality
        } else {
          return a == b;
        }
      },
      value_);
}

std::vector<const FieldDef*> non_pk_defs_in_order(const std::vector<FieldDef>& fields,
                                                  const std::string& primary) {
  std::vector<const FieldDef*> out;
  for (const FieldDef& def : fields) {
    // Fields with multi-segment paths are dropped along with the primary; the rest keep the order
    // of fields.
    if (def.path.is_top_level() && def.path.first() != primary) out.push_back(&def);
  }
  return out;
}

}  // namespace quarn
