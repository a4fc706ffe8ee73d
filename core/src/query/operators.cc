// Row sources, the row iterator, the in-memory ordering and the two ways to run a query.
#include "query/operators.h"

#include <algorithm>
#include <utility>

namespace quarn {
namespace {

// An absent filter admits every row; otherwise the row must satisfy it.
bool passes(RowView row, const std::optional<Predicate>& filter) {
  return !filter || eval_predicate(row, *filter);
}

// -1, 0 or 1 for the ascending order: missing values last, unordered pairs equal.
int compare_sort_values(const std::optional<ScalarValue>& a, const std::optional<ScalarValue>& b) {
  // A present value sorts before a missing one and two missing values tie. For example, a = 5 with
  // b missing gives -1, and a missing with b = 5 gives 1.
  if (!a || !b) return a ? -1 : (b ? 1 : 0);
  const std::partial_ordering order = scalar_partial_cmp(*a, *b);
  // An unordered result, from NaN or from values of different kinds, maps to 0, so such pairs
  // count as ties rather than as misordered.
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// Bottom-up merge sort of positions. It takes from the right run only when that element is
// strictly before the left one, so it is stable, and it ends with a permutation whatever the
// comparison does: mixed kinds and NaN make it no strict weak order, which std::sort and
// std::stable_sort require.
template <class Before>
std::vector<std::size_t> stable_merge_sort(std::size_t n, Before before) {
  // With n of 0 or 1 the width loop never runs, and the identity permutation is returned.
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::vector<std::size_t> buffer(n);
  // Each pass merges neighbouring runs of `width` positions into runs of twice that: 1 into 2,
  // then 2 into 4. For n = 5 the widths are 1, 2 and 4, and the loop stops at 8.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      // Both bounds are clamped to n, so the last run may be short or have an empty right half
      // (mid == hi). In that case the left half is copied unchanged.
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t left = lo;
      std::size_t right = mid;
      std::size_t out = lo;
      while (left < mid && right < hi) {
        // On a tie `before` is false and the left element is taken, which keeps equal rows in
        // their input order.
        buffer[out++] = before(order[right], order[left]) ? order[right++] : order[left++];
      }
      while (left < mid) buffer[out++] = order[left++];
      while (right < hi) buffer[out++] = order[right++];
    }
    // Every pass fills `buffer` from 0 to n, so after the swap the old order serves as scratch and
    // its stale contents are overwritten on the next pass.
    order.swap(buffer);
  }
  return order;
}

}  // namespace

// Index keys carry no kind tag, so a lookup may find rows whose value is of another kind (or a
// text whose bytes equal a byte string); re-checking the equality keeps the lookup's result
// that of a scan.
std::optional<Predicate> lookup_filter(const Plan::IndexLookup& plan) {
  // Without a residual, the chosen equality alone is re-checked.
  if (!plan.residual) return plan.equality;
  return Predicate(Predicate::And{{plan.equality, *plan.residual}});
}

// A key whose row is absent is consumed and passed over. Under a LimitOp it has already counted
// against the limit.
Result<std::optional<RowView>> RowSource::next_row(const StateView& state) {
  for (;;) {
    QUARN_ASSIGN_OR_RETURN(const std::optional<RowKey> key, next_key());
    if (!key) return std::optional<RowView>();
    if (const std::optional<RowView> row = state.get(key->collection_id, key->pk)) return row;
  }
}

ScanSource::ScanSource(const StateView& state, std::uint32_t collection_id,
                       std::optional<Predicate> predicate)
    : predicate_(std::move(predicate)),
      pos_(state.rows_of(collection_id).begin()),
      end_(state.rows_of(collection_id).end()),
      collection_id_(collection_id) {}

// `pos_` moves past the entry before the predicate test, so the next call resumes after the
// returned row. The pk is copied because a RowKey owns its bytes.
Result<std::optional<RowKey>> ScanSource::next_key() {
  while (!(pos_ == end_)) {
    const StateView::RowEntry entry = *pos_;
    ++pos_;
    if (passes(entry.row, predicate_)) {
      return std::optional<RowKey>(RowKey{collection_id_, Bytes(entry.pk.begin(), entry.pk.end())});
    }
  }
  return std::optional<RowKey>();
}

IndexUniqueSource::IndexUniqueSource(const StateView& state, std::uint32_t collection_id,
                                     std::optional<Bytes> pk, std::optional<Predicate> residual)
    : pk_(std::move(pk)),
      residual_(std::move(residual)),
      state_(state),
      collection_id_(collection_id) {}

// `done_` is set before anything else, so only the first call can yield a key. Later calls return
// the end even when the first found nothing.
Result<std::optional<RowKey>> IndexUniqueSource::next_key() {
  if (done_) return std::optional<RowKey>();
  done_ = true;
  // The pk is moved out, leaving `pk_` empty.
  std::optional<Bytes> pk = std::exchange(pk_, std::nullopt);
  if (!pk) return std::optional<RowKey>();
  const std::optional<RowView> row = state_.get(collection_id_, *pk);
  // With a single candidate, an absent row or a failing residual means the end of the stream.
  if (!row || !passes(*row, residual_)) return std::optional<RowKey>();
  return std::optional<RowKey>(RowKey{collection_id_, std::move(*pk)});
}

IndexNonUniqueSource::IndexNonUniqueSource(const StateView& state, std::uint32_t collection_id,
                                           std::vector<Bytes> pks,
                                           std::optional<Predicate> residual)
    : pks_(std::move(pks)),
      residual_(std::move(residual)),
      state_(state),
      collection_id_(collection_id) {}

// `next_` advances before the lookup, so each pk is offered once. That is also why a returned pk
// can be moved out of `pks_`: it is never read again.
Result<std::optional<RowKey>> IndexNonUniqueSource::next_key() {
  while (next_ < pks_.size()) {
    Bytes& pk = pks_[next_++];
    const std::optional<RowView> row = state_.get(collection_id_, pk);
    if (row && passes(*row, residual_)) {
      return std::optional<RowKey>(RowKey{collection_id_, std::move(pk)});
    }
  }
  return std::optional<RowKey>();
}

LimitOp::LimitOp(std::unique_ptr<RowSource> inner, std::size_t remaining)
    : inner_(std::move(inner)), remaining_(remaining) {}

Result<std::optional<RowKey>> LimitOp::next_key() {
  // With remaining 2, two keys pass through; the third call returns the end without asking inner.
  if (remaining_ == 0) return std::optional<RowKey>();
  QUARN_ASSIGN_OR_RETURN(std::optional<RowKey> key, inner_->next_key());
  // Only a real key counts. The end leaves the count as it is, and an error returns earlier
  // through the macro.
  if (key) --remaining_;
  return key;
}

std::unique_ptr<RowSource> make_plan_source(const Plan& plan, const StateView& state) {
  if (const auto* scan = plan.get_if<Plan::CollectionScan>()) {
    return std::make_unique<ScanSource>(state, scan->collection_id, scan->predicate);
  }
  // Any plan that is not a scan is read as an IndexLookup.
  const auto& lookup = std::get<Plan::IndexLookup>(plan.value());
  // The lookup runs now, at construction. A miss gives a source without a pk, which yields only
  // the end.
  if (lookup.kind == IndexKind::Unique) {
    std::optional<Bytes> pk;
    if (const std::optional<ByteSpan> found =
            state.unique_lookup(lookup.collection_id, lookup.index_name, lookup.key)) {
      pk = Bytes(found->begin(), found->end());
    }
    return std::make_unique<IndexUniqueSource>(state, lookup.collection_id, std::move(pk),
                                               lookup_filter(lookup));
  }
  // An absent result from the non-unique lookup becomes an empty key list, so that source ends at
  // once.
  std::vector<Bytes> pks =
      state.non_unique_lookup(lookup.collection_id, lookup.index_name, lookup.key)
          .value_or(std::vector<Bytes>());
  return std::make_unique<IndexNonUniqueSource>(state, lookup.collection_id, std::move(pks),
                                                lookup_filter(lookup));
}

QueryRowIter QueryRowIter::materialized(std::vector<Row> rows) {
  return QueryRowIter(Materialized{std::move(rows), 0});
}

QueryRowIter QueryRowIter::streaming(const StateView& state, std::unique_ptr<RowSource> source) {
  QUARN_CHECK(source != nullptr, "streaming query iterator without a source");
  return QueryRowIter(Streaming{state, std::move(source)});
}

Result<std::optional<Row>> QueryRowIter::next() {
  if (auto* m = std::get_if<Materialized>(&value_)) {
    if (m->pos >= m->rows.size()) return std::optional<Row>();
    // The row is copied out of the vector; `pos` advances so the next call moves on.
    return std::optional<Row>(m->rows[m->pos++]);
  }
  QUARN_ASSIGN_OR_RETURN(const std::optional<RowView> row, next_view());
  if (!row) return std::optional<Row>();
  return std::optional<Row>(row->to_row());
}

Result<std::optional<RowView>> QueryRowIter::next_view() {
  // Calling this on a materialised iterator fails the check.
  auto* s = std::get_if<Streaming>(&value_);
  QUARN_CHECK(s != nullptr, "a materialised query iterator holds no views");
  return s->source->next_row(s->state);
}

void order_and_limit(std::vector<RowView>& rows, const std::optional<OrderBy>& order_by,
                     std::optional<std::size_t> limit) {
  // Fewer than two rows need no ordering. Each sort value is read once, so the comparisons do not
  // re-read rows.
  if (order_by && rows.size() > 1) {
    std::vector<std::optional<ScalarValue>> values;
    values.reserve(rows.size());
    for (const RowView row : rows) values.push_back(row.scalar_at(order_by->path));
    // Desc negates the comparison, which also moves missing values first. Asc over [3, none, 1]
    // yields [1, 3, none]; Desc yields [none, 3, 1].
    const int sign = order_by->direction == OrderDirection::Desc ? -1 : 1;
    const std::vector<std::size_t> order =
        stable_merge_sort(rows.size(), [&](std::size_t a, std::size_t b) {
          return sign * compare_sort_values(values[a], values[b]) < 0;
        });
    std::vector<RowView> sorted;
    sorted.reserve(rows.size());
    for (const std::size_t i : order) sorted.push_back(rows[i]);
    rows = std::move(sorted);
  }
  // The limit is applied only after ordering, so it keeps the first rows of the ordered result.
  if (limit && rows.size() > *limit) rows.resize(*limit);
}

Result<std::vector<Row>> execute_query(const StateView& state, const Query& query) {
  // Each view is converted into an owned Row.
  QUARN_ASSIGN_OR_RETURN(const std::vector<RowView> found, execute_query_refs(state, query));
  std::vector<Row> rows;
  rows.reserve(found.size());
  for (const RowView row : found) rows.push_back(row.to_row());
  return rows;
}

Result<std::vector<RowView>> execute_query_refs(const StateView& state, const Query& query) {
  QUARN_ASSIGN_OR_RETURN(const Plan plan, plan_catalog_query(state.catalog(), query));
  // Without an ordering the first `limit` rows that pass are the result, so fetching stops there.
  const bool can_stop_early = !plan.order_by() && plan.limit();
  std::vector<RowView> rows;
  // A limit of 0 with no ordering returns before any row is read. With an ordering, every row is
  // fetched and sorted before the resize trims to 0.
  if (can_stop_early && *plan.limit() == 0) return rows;
  if (const auto* scan = plan.get_if<Plan::CollectionScan>(); scan && !scan->predicate) {
    // Every row is taken: sized once, so that a large result leaves no trail of outgrown buffers.
    std::size_t count = state.row_count(scan->collection_id);
    if (can_stop_early) count = std::min(count, *plan.limit());
    rows.reserve(count);
  }
  for_each_plan_row(plan, state, [&](ByteSpan, RowView row) {
    rows.push_back(row);
    // Returning false ends for_each_plan_row once `limit` rows are held. order_and_limit then
    // finds nothing to trim.
    return !(can_stop_early && rows.size() >= *plan.limit());
  });
  order_and_limit(rows, plan.order_by(), plan.limit());
  return rows;
}

Result<QueryRowIter> execute_query_iter(const StateView& state, const Query& query) {
  // An ordering needs every row before the first can be handed out, so the whole result is built
  // up front.
  if (query.order_by) {
    QUARN_ASSIGN_OR_RETURN(std::vector<Row> rows, execute_query(state, query));
    return QueryRowIter::materialized(std::move(rows));
  }
  QUARN_ASSIGN_OR_RETURN(const Plan plan, plan_catalog_query(state.catalog(), query));
  std::unique_ptr<RowSource> source = make_plan_source(plan, state);
  // The limit wraps the source and counts keys as they stream.
  if (plan.limit()) source = std::make_unique<LimitOp>(std::move(source), *plan.limit());
  return QueryRowIter::streaming(state, std::move(source));
}

}  // namespace quarn
