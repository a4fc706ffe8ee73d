// The store-generic bodies of the handle's moves and of transactions. transaction.cc
// instantiates them for the engine's stores; a test instantiates them for its own.
#pragma once

#include <utility>
#include <vector>

#include "db/database.h"
#include "storage/memory.h"

namespace quarn {

template <Store S>
Database<S>::Database(Database&& other) noexcept
    : path_(std::move(other.path_)),
      store_(std::move(other.store_)),
      catalog_(std::move(other.catalog_)),
      latest_(std::move(other.latest_)),
      indexes_(std::move(other.indexes_)),
      txn_(std::move(other.txn_)),
      data_start_(other.data_start_),
      last_txn_id_(other.last_txn_id_),
      format_minor_(other.format_minor_),
      write_state_(other.write_state_),
      file_(std::move(other.file_)),
      insert_planner_(std::move(other.insert_planner_)) {
  if (txn_) {
    txn_->latest.rebase(latest_);
    txn_->indexes.rebase(indexes_);
  }
}

template <Store S>
Database<S>::~Database() {
  const std::size_t held = latest_.bytes_held();
  {
    // Freed here, not after this body, so that the release below finds them free.
    const std::optional<TxnStaging> txn = std::move(txn_);
    const LatestRows latest = std::move(latest_);
    const IndexState indexes = std::move(indexes_);
  }
  release_freed_memory(held);
}

template <Store S>
Database<S>& Database<S>::operator=(Database&& other) noexcept {
  path_ = std::move(other.path_);
  store_ = std::move(other.store_);
  catalog_ = std::move(other.catalog_);
  latest_ = std::move(other.latest_);
  indexes_ = std::move(other.indexes_);
  txn_ = std::move(other.txn_);
  data_start_ = other.data_start_;
  last_txn_id_ = other.last_txn_id_;
  format_minor_ = other.format_minor_;
  write_state_ = other.write_state_;
  file_ = std::move(other.file_);
  insert_planner_ = std::move(other.insert_planner_);
  if (txn_) {
    txn_->latest.rebase(latest_);
    txn_->indexes.rebase(indexes_);
  }
  return *this;
}

template <Store S>
Status Database<S>::begin_transaction() {
  if (txn_) return TransactionError::Nested{};
  const std::uint64_t txn_id = next_txn_id();
  txn_.emplace(TxnStaging{
      catalog_, LatestRows::overlay_on(latest_), IndexState::overlay_on(indexes_), {}, txn_id});
  return ok_status();
}

template <Store S>
Status Database<S>::commit_txn_staging() {
  if (!txn_) return ok_status();
  std::uint64_t staged_bytes = 0;
  const Status committed = [&]() -> Status {
    // The transaction ends here whatever the outcome: a failed commit loses its writes.
    TxnStaging staged = std::move(*txn_);
    txn_.reset();
    if (!staged.pending.empty()) {
      staged_bytes = staged.pending.bytes();
      QUARN_TRY(commit_segments(staged.txn_id, staged.pending));
      // Durable now: the staged bytes go before the changes are applied, which may grow tables.
      staged.pending = EncodedSegments();
    }
    catalog_ = std::move(staged.catalog);
    latest_.absorb(std::move(staged.latest));
    indexes_.absorb(std::move(staged.indexes));
    return ok_status();
  }();
  // A large transaction's staged segments are garbage now: hand their pages back.
  release_freed_memory(staged_bytes);
  return committed;
}

}  // namespace quarn

// The explicit instantiations of the templates above for store type S.
#define QUARN_INSTANTIATE_DB_TRANSACTION(S)                          \
  template Database<S>::Database(Database&&) noexcept;               \
  template Database<S>& Database<S>::operator=(Database&&) noexcept; \
  template Database<S>::~Database();                                 \
  template Status Database<S>::begin_transaction();                  \
  template Status Database<S>::commit_txn_staging();
