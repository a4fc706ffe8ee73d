// A store wrapper that fails a chosen read, write, sync or truncate.
#include "testing/fault_store.h"

#include <algorithm>

namespace quarn::testing {

// The armed fault fires only when its number equals this call; one armed for call 3 lets calls 1
// and 2 through and stays armed for them.
std::optional<FaultStore::Fault> FaultStore::take(std::optional<Fault>& fault, std::uint64_t call) {
  if (!fault || fault->at != call) return std::nullopt;
  std::optional<Fault> fired = std::move(fault);
  // A moved-from optional still holds a value, so it is reset here to disarm the fault.
  fault.reset();
  return fired;
}

std::optional<FaultStore::Fault> FaultStore::take_for(std::optional<Fault>& own,
                                                      std::uint64_t call) {
  // Both counters have advanced already; a fault armed on either fires.
  std::optional<Fault> fired = take(own, call);
  // Both counters were bumped before this call, so mutations() already counts it. When both faults
  // fire at once, the operation's own fault is the one returned.
  std::optional<Fault> by_mutation = take(mutation_fault_, mutations());
  return fired ? fired : by_mutation;
}

void FaultStore::clear_faults() {
  read_fault_.reset();
  write_fault_.reset();
  sync_fault_.reset();
  truncate_fault_.reset();
  mutation_fault_.reset();
}

Status FaultStore::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // The counter goes up before the check, so the first read is call 1 and a failed read still
  // counts.
  ++reads_;
  if (std::optional<Fault> fault = take(read_fault_, reads_))
    return DbError(std::move(fault->error));
  return store_.read_exact_at(offset, buffer);
}

Status FaultStore::write_all_at(std::uint64_t offset, ByteSpan bytes) {
  ++writes_;
  if (std::optional<Fault> fault = take_for(write_fault_, writes_)) {
    // A tear longer than the write is capped at its length: applied 10 on a 4-byte write applies
    // all 4 bytes and still fails.
    const std::size_t applied = std::min(fault->applied, bytes.size());
    Status written = ok_status();
    if (applied > 0) written = store_.write_all_at(offset, bytes.first(applied));
    // This is recorded before any return, so the hook always runs. Only bytes that reached the
    // store go into unsynced_, and a tear of zero bytes records nothing.
    changed(applied > 0 && written.ok()
                ? std::optional<Change>(Change{
                      offset,
                      Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(applied)),
                      false})
                : std::nullopt);
    // If the partial write itself failed, that error is returned instead of the armed one.
    QUARN_TRY(std::move(written));
    return DbError(std::move(fault->error));
  }
  Status written = store_.write_all_at(offset, bytes);
  changed(written.ok()
              ? std::optional<Change>(Change{offset, Bytes(bytes.begin(), bytes.end()), false})
              : std::nullopt);
  return written;
}

Status FaultStore::sync() {
  ++syncs_;
  if (std::optional<Fault> fault = take_for(sync_fault_, syncs_)) {
    // A failed sync leaves synced_ and unsynced_ untouched, so a later crash still drops every
    // change since the last good sync.
    changed(std::nullopt);
    return DbError(std::move(fault->error));
  }
  synced_ = store_.bytes();
  unsynced_.clear();
  changed(std::nullopt);
  return ok_status();
}

Status FaultStore::truncate(std::uint64_t length) {
  ++truncates_;
  if (std::optional<Fault> fault = take_for(truncate_fault_, truncates_)) {
    changed(std::nullopt);
    return DbError(std::move(fault->error));
  }
  Status cut = store_.truncate(length);
  changed(cut.ok() ? std::optional<Change>(Change{length, {}, true}) : std::nullopt);
  return cut;
}

void FaultStore::changed(std::optional<Change> change) {
  // The change is appended before the hook runs, so the hook already sees it in unsynced().
  if (change) unsynced_.push_back(std::move(*change));
  if (hook_) hook_(*this);
}

Bytes FaultStore::crash() {
  // The faults are disarmed but the counters are kept. The store is rebuilt from synced_.
  clear_faults();
  store_ = VecStore(synced_);
  unsynced_.clear();
  return synced_;
}

Bytes FaultStore::power_cut(std::span<const ChangeFate> fates) const {
  QUARN_CHECK(fates.size() == unsynced_.size(), "one fate per unsynced change");
  using Part = ChangeFate::Part;
  Bytes image = synced_;
  const std::uint64_t durable = synced_.size();
  // Bytes [from, to) of a write at offset, as part says.
  auto apply = [&](const Change& write, std::uint64_t from, std::uint64_t to, Part part) {
    // A Lost range or an empty range leaves the image as it is.
    if (part == Part::Lost || from >= to) return;
    const std::uint64_t end = write.offset + to;
    // The image grows with zeros up to the write's end even for Zeroed, so growth that never
    // arrived reads as zeros.
    if (image.size() < end) image.resize(static_cast<std::size_t>(end), 0);
    for (std::uint64_t i = from; i < to; ++i) {
      const std::uint64_t at = write.offset + i;
      if (part == Part::Kept) {
        image[static_cast<std::size_t>(at)] = write.bytes[static_cast<std::size_t>(i)];
      } else if (at >= durable) {
        image[static_cast<std::size_t>(at)] = 0;
      }
    }
  };
  for (std::size_t i = 0; i < fates.size(); ++i) {
    const Change& change = unsynced_[i];
    const ChangeFate& fate = fates[i];
    if (change.truncate) {
      // A truncate's tail is ignored. A Kept truncate resizes the image, which also pads with
      // zeros when the length is longer.
      if (fate.head == Part::Kept) image.resize(static_cast<std::size_t>(change.offset));
      continue;
    }
    const std::uint64_t size = change.bytes.size();
    // A split outside the write's open range makes the whole write its head. For a 100-byte write
    // at 4096, split 0 or 4196 gives split 100, while split 4160 gives a head of 64 bytes and a
    // tail of 36.
    const std::uint64_t split = fate.split > change.offset && fate.split < change.offset + size
                                    ? fate.split - change.offset
                                    : size;
    apply(change, 0, split, fate.head);
    apply(change, split, size, fate.tail);
  }
  return image;
}

}  // namespace quarn::testing
