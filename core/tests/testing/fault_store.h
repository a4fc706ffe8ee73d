// A store wrapper that fails a chosen read, write, sync or truncate, a crash that loses every
// byte not yet synced, and the images a power cut may leave of the writes since the last sync.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "bytes.h"
#include "result.h"
#include "storage.h"

namespace quarn::testing {

// What a power cut left of one change made since the last sync. A write's bytes are split at
// `split` (an offset inside it, on a sector boundary, or 0 for no split) into a head and a tail,
// each of which reached the disk (Kept), did not (Lost), or left zeros where the file grew and
// the data never arrived (Zeroed). A disk writes a sector whole or not at all and never zeroes
// one that held data, so bytes the last sync made durable are only ever kept or left as they
// were: Zeroed acts as Lost there. Of a truncate only the head counts: Kept is applied.
struct ChangeFate {
  enum class Part : std::uint8_t { Lost, Kept, Zeroed };
  Part head = Part::Kept;
  Part tail = Part::Kept;
  std::uint64_t split = 0;
};

// A VecStore with armed faults. Calls are counted from 1 per operation (writes, syncs,
// truncates) and over all three together (mutations); a failed call counts too. Each armed
// fault fires once, at its call, and is then disarmed. Reads are counted apart and fail only
// where armed, beyond VecStore's own errors. The image given at construction counts as synced.
class FaultStore {
 public:
  FaultStore() = default;
  explicit FaultStore(Bytes image) : store_(image), synced_(std::move(image)) {}

  // The n-th read fails and fills nothing.
  void fail_read_at(std::uint64_t n, IoError error = eio()) {
    read_fault_ = Fault{n, std::move(error), 0};
  }
  // The n-th write fails with error after applying the first `applied` bytes (a torn write).
  void fail_write_at(std::uint64_t n, IoError error = eio(), std::size_t applied = 0) {
    write_fault_ = Fault{n, std::move(error), applied};
  }
  // The n-th sync fails and makes nothing durable.
  void fail_sync_at(std::uint64_t n, IoError error = eio()) {
    sync_fault_ = Fault{n, std::move(error), 0};
  }
  // The n-th truncate fails and leaves the store as it is.
  void fail_truncate_at(std::uint64_t n, IoError error = eio()) {
    truncate_fault_ = Fault{n, std::move(error), 0};
  }
  // The n-th mutation (write, sync or truncate, counted together) fails and changes nothing;
  // loop n over 1..mutations() of a clean run to fail every step of an operation in turn.
  void fail_mutation_at(std::uint64_t n, IoError error = eio()) {
    mutation_fault_ = Fault{n, std::move(error), 0};
  }
  void clear_faults();

  Status write_all_at(std::uint64_t offset, ByteSpan bytes);
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  Result<std::uint64_t> len() { return store_.len(); }
  Status sync();
  Status truncate(std::uint64_t length);

  // Power loss: the image falls back to what the last successful sync made durable, and the
  // faults are cleared. Returns a copy of that image.
  Bytes crash();

  // One write or truncate made since the last successful sync (of a failed write, the part
  // applied), in order.
  struct Change {
    std::uint64_t offset;  // of a truncate, the length cut to
    Bytes bytes;
    bool truncate;
  };
  const std::vector<Change>& unsynced() const { return unsynced_; }
  // The image a power cut now leaves when unsynced()[i] met fates[i]: the synced image with each
  // change applied in order as its fate says. REQUIRES: one fate per change.
  Bytes power_cut(std::span<const ChangeFate> fates) const;

  // Called after every write, sync and truncate, failed or not, with the store.
  void on_change(std::function<void(const FaultStore&)> hook) { hook_ = std::move(hook); }

  const Bytes& bytes() const { return store_.bytes(); }
  const Bytes& synced_bytes() const { return synced_; }
  std::uint64_t writes() const { return writes_; }
  std::uint64_t reads() const { return reads_; }
  std::uint64_t syncs() const { return syncs_; }
  std::uint64_t truncates() const { return truncates_; }
  std::uint64_t mutations() const { return writes_ + syncs_ + truncates_; }

  // "Input/output error (os error 5)".
  static IoError eio() { return IoError::from_errno(EIO); }

 private:
  struct Fault {
    std::uint64_t at;
    IoError error;
    std::size_t applied;
  };
  // The armed fault that fires at this call, if any, disarming it.
  static std::optional<Fault> take(std::optional<Fault>& fault, std::uint64_t call);
  std::optional<Fault> take_for(std::optional<Fault>& own, std::uint64_t call);

  // Records what reached the store and tells the hook.
  void changed(std::optional<Change> change);

  VecStore store_;
  Bytes synced_;
  std::vector<Change> unsynced_;
  std::function<void(const FaultStore&)> hook_;
  std::optional<Fault> read_fault_;
  std::optional<Fault> write_fault_;
  std::optional<Fault> sync_fault_;
  std::optional<Fault> truncate_fault_;
  std::optional<Fault> mutation_fault_;
  std::uint64_t writes_ = 0;
  std::uint64_t reads_ = 0;
  std::uint64_t syncs_ = 0;
  std::uint64_t truncates_ = 0;
};

static_assert(Store<FaultStore>);

}  // namespace quarn::testing
