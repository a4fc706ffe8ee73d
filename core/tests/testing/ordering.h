// Test-only entry point: the engine's one in-memory ordering applied to owned rows.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "query/operators.h"
#include "record/packed_row.h"
#include "record/row_value.h"

namespace quarn::testing {

// order_and_limit over copies of rows packed as the state holds them: rows end up in the order
// (and cut to the limit) the engine gives their packed images.
inline void apply_order_by_and_limit(std::vector<Row>& rows, const std::optional<OrderBy>& order_by,
                                     std::optional<std::size_t> limit) {
  std::vector<Bytes> images;
  images.reserve(rows.size());
  std::vector<RowView> views;
  std::map<const std::uint8_t*, std::size_t> position;
  for (const Row& row : rows) {
    images.push_back(pack_row(row));
    views.emplace_back(images.back().data());
    position.emplace(images.back().data(), images.size() - 1);
  }
  order_and_limit(views, order_by, limit);
  std::vector<Row> ordered;
  ordered.reserve(views.size());
  for (const RowView view : views)
    ordered.push_back(std::move(rows[position.at(view.image().data())]));
  rows = std::move(ordered);
}

}  // namespace quarn::testing
