// Secondary indexes in memory, one map per (collection id, index name), and their overlay. Keys
// and primary keys are opaque canonical key bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bytes.h"
#include "index/entry.h"
#include "index/key_table.h"
#include "index/pk_set.h"
#include "overlay.h"
#include "result.h"
#include "schema.h"

namespace quarn {

// The unique and non-unique index maps. Accepts entries for any collection id and index name;
// it does not consult the catalog. A plain value: copies are deep and independent. A transaction
// stages its own state in an overlay (overlay.h), which holds only its changes over the committed
// state: lookups see the base with the overlay's entries applied, apply() changes only the
// overlay.
class IndexState : public Overlayable<IndexState> {
 public:
  IndexState() = default;

  // Applies the overlay's changes to this state, the overlay's base; costs what the changes
  // hold. REQUIRES: overlay.is_overlay() and its base is this state.
  void absorb(IndexState&& overlay);

  // Moves part's keys into this state. Where both hold a non-unique key, its primary keys are
  // united. REQUIRES: neither is an overlay; no unique key is in both, and no primary key is
  // under the same non-unique key in both (as when a replay's index entries were shared out by
  // unique key and by primary key).
  void merge_disjoint(IndexState&& part);

  // The keys of one non-unique index; 0 when there is no such index.
  std::size_t non_unique_key_count(std::uint32_t collection_id, std::string_view index_name) const;
  // Keeps only the primary keys of one non-unique index for which keep(pk) holds; a key left
  // without any goes. REQUIRES: not an overlay.
  void retain_non_unique(std::uint32_t collection_id, std::string_view index_name,
                         const std::function<bool(ByteSpan)>& keep);
  // Keeps only the keys of one non-unique index for which keep(key) holds, with their primary
  // keys. REQUIRES: not an overlay.
  void retain_non_unique_keys(std::uint32_t collection_id, std::string_view index_name,
                              const std::function<bool(ByteSpan)>& keep);
  // Removes one index, as if no entry of it had been applied. REQUIRES: not an overlay.
  void drop(std::uint32_t collection_id, std::string_view index_name, IndexKind kind);
  // Calls f(collection_id, index_name, kind, key, pk) once for every entry the maps hold, in no
  // particular order; the views last for the call. REQUIRES: not an overlay.
  template <class F>
  void for_each_entry(F&& f) const {
    for (const auto& [id, keys] : unique_) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        f(id.collection_id, std::string_view(id.name), IndexKind::Unique, keys.key(i),
          keys.value(i));
      }
    }
    for (const auto& [id, index] : non_unique_) {
      // Named apart: clang before 16 refuses a lambda that captures a structured binding.
      const std::uint32_t collection_id = id.collection_id;
      const std::string_view name(id.name);
      for (std::size_t i = 0; i < index.keys.size(); ++i) {
        const ByteSpan key = index.keys.key(i);
        index.sets[i].for_each(
            [&](ByteSpan pk) { f(collection_id, name, IndexKind::NonUnique, key, pk); });
      }
    }
  }

  // Applies one entry; its kind picks the map. A unique insert of a key held by another primary
  // key fails with SchemaError::UniqueIndexViolation and changes nothing; the same key and
  // primary key again is a no-op. A unique delete removes the key only if it maps to this
  // primary key. A non-unique key disappears with its last primary key. Deleting what is not
  // there succeeds.
  Status apply(IndexEntry entry);
  // The same for the entry the view shows; copies of its bytes are made only for a key, primary
  // key or index the maps did not hold. The view need not outlive the call.
  Status apply(const IndexEntryView& entry);

  // Hints for an entry a replay applies a few entries later, in three steps a few entries apart,
  // each asking for memory the next reads, so that it has arrived when the entry is applied:
  // ask_ahead the key's slot, ask_further where its item keeps its entry and (non-unique) its
  // set, ask_last that entry and the set's first chunk. They read only what the step before
  // asked for, make no map, change nothing, and may be given up at any step; what they found
  // need not hold when the entry is applied (an entry between may have changed the maps).
  struct Ahead {
    const KeyTable* keys = nullptr;
    const std::vector<PkSet>* sets = nullptr;
    std::uint64_t mixed = 0;
    std::size_t item = KeyTable::kNone;
  };
  Ahead ask_ahead(const IndexEntryView& entry) const;
  static void ask_further(Ahead& ahead);
  static void ask_last(const Ahead& ahead);

  // The primary key a unique index maps key to. The view is valid until the next apply().
  std::optional<ByteSpan> unique_lookup(std::uint32_t collection_id, std::string_view index_name,
                                        ByteSpan key) const;

  // Copies of the primary keys under key in a non-unique index, in ascending byte order; never
  // an empty list.
  std::optional<std::vector<Bytes>> non_unique_lookup(std::uint32_t collection_id,
                                                      std::string_view index_name,
                                                      ByteSpan key) const;

 private:
  struct IndexId {
    std::uint32_t collection_id;
    std::string name;
  };
  struct IndexIdView {
    std::uint32_t collection_id;
    std::string_view name;
  };
  struct IndexIdHash {
    using is_transparent = void;
    std::size_t operator()(const IndexIdView& id) const;
    std::size_t operator()(const IndexId& id) const { return (*this)(view(id)); }
  };
  struct IndexIdEq {
    using is_transparent = void;
    bool operator()(const IndexIdView& a, const IndexIdView& b) const {
      return a.collection_id == b.collection_id && a.name == b.name;
    }
    bool operator()(const IndexId& a, const IndexIdView& b) const { return (*this)(view(a), b); }
    bool operator()(const IndexIdView& a, const IndexId& b) const { return (*this)(a, view(b)); }
    bool operator()(const IndexId& a, const IndexId& b) const { return (*this)(view(a), view(b)); }
  };
  using KeyHash = ByteSpanHash;
  using KeyEq = ByteSpanEq;
  static IndexIdView view(const IndexId& id) { return {id.collection_id, id.name}; }

  template <class M>
  using PerIndexOf = std::unordered_map<IndexId, M, IndexIdHash, IndexIdEq>;
  template <class V>
  using KeyMap = std::unordered_map<Bytes, V, KeyHash, KeyEq>;
  template <class V>
  using PerIndex = PerIndexOf<KeyMap<V>>;

  // A committed unique index: each key's item holds its primary key as its value.
  using UniqueKeys = KeyTable;
  // A committed non-unique index: sets[i] holds the primary keys under keys.key(i).
  struct PkSets {
    KeyTable keys;
    std::vector<PkSet> sets;
  };

  // An overlay's changes under one non-unique key: primary keys the base lacks, and primary
  // keys of the base taken out.
  struct PkChanges {
    PkSet added;
    PkSet removed;
  };

  // The key map of the entry's index, created empty if there is none; takes the entry's name
  // only when it creates one.
  template <class M, class E>
  static M& key_map(PerIndexOf<M>& maps, E& entry);
  // The key maps of the last few indexes an apply to the committed maps used, found again
  // without hashing an index's name: a replay applies long runs of entries of one index, or
  // turns among a collection's few indexes record by record. Per-index maps are never removed,
  // so a map outlives its pointer; a copy (or a move) starts without any.
  template <class M>
  struct LastMap {
    LastMap() = default;
    LastMap(const LastMap&) {}
    LastMap& operator=(const LastMap&) {
      for (Slot& slot : slots) slot.map = nullptr;
      return *this;
    }
    struct Slot {
      std::uint32_t collection_id = 0;
      std::string name;
      M* map = nullptr;
    };
    std::array<Slot, 4> slots;
    // The slot the next index not among them replaces.
    std::size_t next = 0;
  };
  // key_map through last.
  template <class M, class E>
  static M& cached_key_map(PerIndexOf<M>& maps, LastMap<M>& last, E& entry);
  // The key map of the entry's index through last, else by its name, or null; makes none.
  template <class M>
  static const M* peek_key_map(const PerIndexOf<M>& maps, const LastMap<M>& last,
                               const IndexEntryView& entry);
  // The key map of one index, or null.
  template <class M>
  static const M* find_keys(const PerIndexOf<M>& maps, std::uint32_t collection_id,
                            std::string_view index_name);
  // The value under key in one index, or null.
  template <class V>
  static const V* find_value(const PerIndex<V>& maps, std::uint32_t collection_id,
                             std::string_view index_name, ByteSpan key);
  // One non-unique index's maps, about to be filtered, or null. REQUIRES: not an overlay.
  PkSets* non_unique_to_filter(std::uint32_t collection_id, std::string_view index_name);
  // The committed primary keys under key in a non-unique index, or null.
  const PkSet* find_pks(std::uint32_t collection_id, std::string_view index_name,
                        ByteSpan key) const;
  // Both apply()s, for an IndexEntry, whose buffers a map may take, or a const IndexEntryView,
  // whose bytes a map copies.
  template <class E>
  Status apply_entry(E& entry);
  template <class E>
  Status apply_to_overlay(E& entry);

  PerIndexOf<UniqueKeys> unique_;
  PerIndexOf<PkSets> non_unique_;
  LastMap<UniqueKeys> last_unique_;
  LastMap<PkSets> last_non_unique_;
  // In an overlay only, whose own maps above stay empty: a unique key's new owner (nothing for a
  // key removed), a non-unique key's changed primary keys.
  PerIndex<std::optional<Bytes>> unique_changes_;
  PerIndex<PkChanges> non_unique_changes_;
};

}  // namespace quarn
