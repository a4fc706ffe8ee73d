// The in-memory index maps and their overlay.
#include "index/state.h"

#include <algorithm>
#include <functional>
#include <string>
#include <utility>

namespace quarn {
namespace {

// What a map keeps of an entry: an IndexEntry gives up its buffers, a view's bytes are copied.
Bytes owned(Bytes&& bytes) { return std::move(bytes); }
Bytes owned(ByteSpan bytes) { return Bytes(bytes.begin(), bytes.end()); }
std::string owned(std::string&& name) { return std::move(name); }
std::string owned(std::string_view name) { return std::string(name); }

// Maps key to value in keys, adding key if it is not there; key is an entry's, as for owned().
template <class Map, class Key, class Value>
void set_value(Map& keys, Key&& key, Value&& value) {
  // The key is looked up through a view before it is handed on, so an existing key is neither
  // copied nor moved from; only a new key becomes the map's own, by a move for an entry's Bytes or
  // a copy for a view's span.
  auto it = keys.find(ByteSpan(key));
  if (it == keys.end()) {
    keys.emplace(owned(std::forward<Key>(key)), std::forward<Value>(value));
  } else {
    // A key already mapped keeps the bytes it was stored with; only its value is replaced.
    it->second = std::forward<Value>(value);
  }
}

// Adds a key that the index lacks, with its primary keys.
void add_key(auto& index, ByteSpan key, PkSet&& pks) {
  // sets[i] holds the primary keys of the key table's item i. The pairing holds only if an absent
  // key takes the number sets.size(), which the push_back then fills, as apply_entry also relies
  // on.
  index.keys.insert(key, {});
  index.sets.push_back(std::move(pks));
}

// Removes item i of the index, whose last item takes its number, as in the key table.
void erase_key(auto& index, std::size_t i) {
  index.keys.erase_at(i);
  // Mirrors the table's removal: with five items, erasing item 1 moves set 4 into place 1 and
  // drops the last place. When i is the last item, the self-move is skipped.
  if (i + 1 != index.sets.size()) index.sets[i] = std::move(index.sets.back());
  index.sets.pop_back();
}

}  // namespace

std::size_t IndexState::IndexIdHash::operator()(const IndexIdView& id) const {
  // Adds shifted copies of the name's hash to the collection id's, so that neither part alone
  // decides the result.
  const std::size_t h = std::hash<std::string_view>{}(id.name);
  return h ^ (std::hash<std::uint32_t>{}(id.collection_id) + 0x9e3779b97f4a7c15ull + (h << 6) +
              (h >> 2));
}

template <class M, class E>
M& IndexState::key_map(PerIndexOf<M>& maps, E& entry) {
  // Found through a view, so a hit costs no string. On a miss, the owned id takes the entry's
  // name: an IndexEntry's is moved out, and a view's is copied.
  auto it = maps.find(IndexIdView{entry.collection_id, entry.index_name});
  if (it == maps.end()) {
    it = maps.emplace(IndexId{entry.collection_id, owned(std::move(entry.index_name))}, M{}).first;
  }
  return it->second;
}

template <class M, class E>
M& IndexState::cached_key_map(PerIndexOf<M>& maps, LastMap<M>& last, E& entry) {
  // A small ring of recently used maps, searched before any hashing. A slot whose map is null was
  // cleared by drop and never matches.
  for (const auto& slot : last.slots) {
    if (slot.map != nullptr && slot.collection_id == entry.collection_id &&
        slot.name == entry.index_name) {
      return *slot.map;
    }
  }
  // A miss replaces the slot at next and moves next on modulo the slot count. Hits do not move
  // next, so the slot replaced is the one filled longest ago, not the one used least lately.
  auto& slot = last.slots[last.next];
  last.next = (last.next + 1) % last.slots.size();
  // Copied first: key_map may take the entry's name.
  slot.name = entry.index_name;
  slot.collection_id = entry.collection_id;
  slot.map = &key_map(maps, entry);
  return *slot.map;
}

template <class M>
const M* IndexState::peek_key_map(const PerIndexOf<M>& maps, const LastMap<M>& last,
                                  const IndexEntryView& entry) {
  for (const auto& slot : last.slots) {
    if (slot.map != nullptr && slot.collection_id == entry.collection_id &&
        slot.name == entry.index_name) {
      return slot.map;
    }
  }
  // Read-only: unlike cached_key_map, a miss neither fills a slot nor adds a map, and a missing
  // index gives null.
  return find_keys(maps, entry.collection_id, entry.index_name);
}

IndexState::Ahead IndexState::ask_ahead(const IndexEntryView& entry) const {
  Ahead ahead;
  // An overlay's entries go to its change maps, so there is nothing of the maps to fetch ahead;
  // the empty Ahead makes ask_further and ask_last do nothing.
  if (base() != nullptr) return ahead;
  if (entry.kind == IndexKind::NonUnique) {
    if (const PkSets* index = peek_key_map(non_unique_, last_non_unique_, entry)) {
      ahead.keys = &index->keys;
      ahead.sets = &index->sets;
    }
  } else {
    ahead.keys = peek_key_map(unique_, last_unique_, entry);
  }
  // Every stage gives up on a null keys, so a map too small to be worth it costs the later stages
  // nothing.
  if (ahead.keys == nullptr || !ahead.keys->worth_prefetching()) return Ahead{};
  ahead.mixed = ahead.keys->prefetch_slot(entry.key);
  return ahead;
}

void IndexState::ask_further(Ahead& ahead) {
  if (ahead.keys == nullptr) return;
  // Second of the three stages: by now the slot asked for in ask_ahead may be in cache, which
  // gives the item number. The check on the sets' size keeps a number beyond them from being used.
  ahead.item = ahead.keys->prefetch_item(ahead.mixed);
  if (ahead.sets != nullptr && ahead.item < ahead.sets->size()) {
    __builtin_prefetch(ahead.sets->data() + ahead.item);
  }
}

void IndexState::ask_last(const Ahead& ahead) {
  if (ahead.keys == nullptr) return;
  // Last stage: the table's entry, and through PkSet::prefetch the first chunk's bytes. Each stage
  // reads what the one before asked for, so the three are meant to be called in order, with work
  // in between.
  ahead.keys->prefetch_entry(ahead.item);
  if (ahead.sets != nullptr && ahead.item < ahead.sets->size()) {
    (*ahead.sets)[ahead.item].prefetch();
  }
}

template <class M>
const M* IndexState::find_keys(const PerIndexOf<M>& maps, std::uint32_t collection_id,
                               std::string_view index_name) {
  auto index = maps.find(IndexIdView{collection_id, index_name});
  return index == maps.end() ? nullptr : &index->second;
}

template <class V>
const V* IndexState::find_value(const PerIndex<V>& maps, std::uint32_t collection_id,
                                std::string_view index_name, ByteSpan key) {
  const KeyMap<V>* keys = find_keys(maps, collection_id, index_name);
  if (keys == nullptr) return nullptr;
  auto it = keys->find(key);
  return it == keys->end() ? nullptr : &it->second;
}

const PkSet* IndexState::find_pks(std::uint32_t collection_id, std::string_view index_name,
                                  ByteSpan key) const {
  // Reads only this state's own non-unique maps; an overlay's pending changes are not seen here.
  const PkSets* index = find_keys(non_unique_, collection_id, index_name);
  if (index == nullptr) return nullptr;
  const std::size_t i = index->keys.find(key);
  return i == KeyTable::kNone ? nullptr : &index->sets[i];
}

void IndexState::absorb(IndexState&& overlay) {
  check_absorbs(overlay, "absorbing an overlay of another index state");
  for (auto& [id, changes] : overlay.unique_changes_) {
    if (changes.empty()) continue;
    // operator[] creates a map for an index the base lacks. Empty change maps are skipped above,
    // so no empty map is made.
    UniqueKeys& keys = unique_[id];
    for (auto& [key, owner] : changes) {
      // A null owner records a delete. Erasing first lets a new owner replace the old one rather
      // than collide with it.
      if (const std::size_t i = keys.find(key); i != KeyTable::kNone) keys.erase_at(i);
      if (owner) keys.insert(key, *owner);
    }
  }
  for (auto& [id, changes] : overlay.non_unique_changes_) {
    if (changes.empty()) continue;
    PkSets& index = non_unique_[id];
    for (auto& [key, pks] : changes) {
      const std::size_t i = index.keys.find(key);
      if (i == KeyTable::kNone) {
        // Nothing of the base to remove: the added set becomes the key's set as it is.
        if (!pks.added.empty()) add_key(index, key, std::move(pks.added));
        continue;
      }
      PkSet& set = index.sets[i];
      // Removals go before additions, and emptiness is tested only after both, so a key whose old
      // keys are all replaced is not dropped.
      pks.removed.for_each([&](ByteSpan pk) { set.erase(pk); });
      pks.added.for_each([&](ByteSpan pk) { set.insert(pk); });
      // A key never stays behind with an empty set.
      if (set.empty()) erase_key(index, i);
    }
  }
  overlay.unique_changes_.clear();
  overlay.non_unique_changes_.clear();
  detach(overlay);
}

void IndexState::merge_disjoint(IndexState&& part) {
  // The keys a few places on are asked for while one is added: the maps merged may be too large
  // for the cache.
  constexpr std::size_t kMergeAhead = 8;
  QUARN_CHECK(base() == nullptr && part.base() == nullptr, "merging an overlay's index state");
  for (auto& [id, keys] : part.unique_) {
    // An index only the part holds is moved over whole; otherwise the smaller of the two is
    // inserted into the larger, with room reserved once.
    auto [it, added] = unique_.try_emplace(id);
    if (added) {
      it->second = std::move(keys);
      continue;
    }
    if (it->second.size() < keys.size()) it->second.swap(keys);
    UniqueKeys& into = it->second;
    into.reserve(into.size() + keys.size(), keys.entry_bytes());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The slot of the key kMergeAhead items on is asked for now, so it is likely in cache by the
      // time it is inserted.
      if (i + kMergeAhead < keys.size()) into.prefetch_slot(keys.key(i + kMergeAhead));
      into.insert(keys.key(i), keys.value(i));
    }
  }
  for (auto& [id, index] : part.non_unique_) {
    auto [it, added] = non_unique_.try_emplace(id);
    if (added) {
      it->second = std::move(index);
      continue;
    }
    PkSets& into = it->second;
    // Into the index of more keys: fewer to add.
    if (into.keys.size() < index.keys.size()) std::swap(into, index);
    into.keys.reserve(into.keys.size() + index.keys.size(), index.keys.entry_bytes());
    into.sets.reserve(into.sets.size() + index.sets.size());
    for (std::size_t i = 0; i < index.keys.size(); ++i) {
      if (i + kMergeAhead < index.keys.size())
        into.keys.prefetch_slot(index.keys.key(i + kMergeAhead));
      const auto [j, new_key] = into.keys.insert(index.keys.key(i), {});
      // A new key's number is the next free one, which push_back fills; a key in both parts merges
      // the two sets, which must share no primary key.
      if (new_key) {
        into.sets.push_back(std::move(index.sets[i]));
      } else {
        into.sets[j].merge_disjoint(std::move(index.sets[i]));
      }
    }
  }
  part.unique_.clear();
  part.non_unique_.clear();
  // The part's maps are gone, so its cache slots would point at freed maps.
  part.last_unique_ = {};
  part.last_non_unique_ = {};
}

std::size_t IndexState::non_unique_key_count(std::uint32_t collection_id,
                                             std::string_view index_name) const {
  const PkSets* index = find_keys(non_unique_, collection_id, index_name);
  return index == nullptr ? 0 : index->keys.size();
}

IndexState::PkSets* IndexState::non_unique_to_filter(std::uint32_t collection_id,
                                                     std::string_view index_name) {
  QUARN_CHECK(base() == nullptr, "filtering an overlay's index state");
  auto it = non_unique_.find(IndexIdView{collection_id, index_name});
  return it == non_unique_.end() ? nullptr : &it->second;
}

void IndexState::retain_non_unique(std::uint32_t collection_id, std::string_view index_name,
                                   const std::function<bool(ByteSpan)>& keep) {
  PkSets* const filtered = non_unique_to_filter(collection_id, index_name);
  if (filtered == nullptr) return;
  PkSets& index = *filtered;
  for (std::size_t i = index.keys.size(); i-- > 0;) {
    PkSet kept;
    // Keys are inserted in ascending order, so each insert appends to the last chunk and the
    // rebuilt set's chunks end full.
    index.sets[i].for_each([&](ByteSpan pk) {
      if (keep(pk)) kept.insert(pk);
    });
    index.sets[i] = std::move(kept);
    // Erasing moves the last item into i, which is already done.
    if (index.sets[i].empty()) erase_key(index, i);
  }
}

void IndexState::retain_non_unique_keys(std::uint32_t collection_id, std::string_view index_name,
                                        const std::function<bool(ByteSpan)>& keep) {
  PkSets* const filtered = non_unique_to_filter(collection_id, index_name);
  if (filtered == nullptr) return;
  // Erasing moves the last item into i, which is already done.
  for (std::size_t i = filtered->keys.size(); i-- > 0;) {
    if (!keep(filtered->keys.key(i))) erase_key(*filtered, i);
  }
}

void IndexState::drop(std::uint32_t collection_id, std::string_view index_name, IndexKind kind) {
  QUARN_CHECK(base() == nullptr, "dropping an overlay's index");
  auto forget = [&](auto& maps, auto& last) {
    auto it = maps.find(IndexIdView{collection_id, index_name});
    if (it == maps.end()) return;
    // Slots pointing at this map are cleared before it is erased; otherwise cached_key_map could
    // return a freed map.
    for (auto& slot : last.slots) {
      if (slot.map == &it->second) slot.map = nullptr;
    }
    maps.erase(it);
  };
  if (kind == IndexKind::NonUnique) {
    forget(non_unique_, last_non_unique_);
  } else {
    forget(unique_, last_unique_);
  }
}

template <class E>
Status IndexState::apply_entry(E& entry) {
  if (base() != nullptr) return apply_to_overlay(entry);
  if (entry.kind == IndexKind::NonUnique) {
    PkSets& index = cached_key_map(non_unique_, last_non_unique_, entry);
    if (entry.op == IndexOp::Insert) {
      // A new key gets an empty set in the next place. Inserting a primary key already there
      // changes nothing, so a repeated entry is harmless.
      const auto [i, added] = index.keys.insert(entry.key, {});
      if (added) index.sets.emplace_back();
      index.sets[i].insert(entry.pk);
      return ok_status();
    }
    if (const std::size_t i = index.keys.find(entry.key); i != KeyTable::kNone) {
      index.sets[i].erase(entry.pk);
      // A key never stays behind with an empty set.
      if (index.sets[i].empty()) erase_key(index, i);
    }
    return ok_status();
  }

  UniqueKeys& keys = cached_key_map(unique_, last_unique_, entry);
  if (entry.op == IndexOp::Insert) {
    const auto [i, added] = keys.insert(entry.key, entry.pk);
    // An insert under a key another row owns leaves that owner in place and fails; the same row
    // inserting again succeeds.
    if (added || std::ranges::equal(keys.value(i), entry.pk)) return ok_status();
    return SchemaError::UniqueIndexViolation{};
  }
  // Another row's entry under the same key is not this delete's to remove.
  const std::size_t i = keys.find(entry.key);
  if (i != KeyTable::kNone && std::ranges::equal(keys.value(i), entry.pk)) keys.erase_at(i);
  return ok_status();
}

// The same outcomes as apply() on a copy of the base, recorded as changes.
template <class E>
Status IndexState::apply_to_overlay(E& entry) {
  if (entry.kind == IndexKind::NonUnique) {
    const PkSet* below = base()->find_pks(entry.collection_id, entry.index_name, entry.key);
    const bool in_base = below != nullptr && below->contains(entry.pk);
    KeyMap<PkChanges>& keys = key_map(non_unique_changes_, entry);
    auto it = keys.find(ByteSpan(entry.key));
    if (entry.op == IndexOp::Insert) {
      // The overlay keeps removed within the base and added outside it. Example: with base {a},
      // deleting a records removed {a}, and inserting a again only cancels that removal.
      if (it != keys.end() && it->second.removed.erase(entry.pk)) return ok_status();
      if (in_base) return ok_status();
      // The entry's key is moved only once no change is recorded under it, after the find has read
      // it.
      if (it == keys.end()) it = keys.emplace(owned(std::move(entry.key)), PkChanges{}).first;
      it->second.added.insert(entry.pk);
      return ok_status();
    }
    if (it != keys.end() && it->second.added.erase(entry.pk)) return ok_status();
    if (!in_base) return ok_status();
    if (it == keys.end()) it = keys.emplace(owned(std::move(entry.key)), PkChanges{}).first;
    it->second.removed.insert(entry.pk);
    return ok_status();
  }

  const std::optional<ByteSpan> owner =
      unique_lookup(entry.collection_id, entry.index_name, entry.key);
  // unique_lookup sees this overlay's own changes before the base, so the check covers earlier
  // entries of the same overlay.
  const bool owned_by_pk = owner && std::ranges::equal(*owner, entry.pk);
  if (entry.op == IndexOp::Insert) {
    if (owned_by_pk) return ok_status();
    if (owner) return SchemaError::UniqueIndexViolation{};
    set_value(key_map(unique_changes_, entry), std::move(entry.key), owned(std::move(entry.pk)));
    return ok_status();
  }
  // Another row's entry under the same key is not this delete's to remove.
  if (!owned_by_pk) return ok_status();
  // The null owner hides the base's entry from unique_lookup and makes absorb erase it.
  set_value(key_map(unique_changes_, entry), std::move(entry.key), std::nullopt);
  return ok_status();
}

// Taken by value, so key_map and set_value can move the entry's buffers instead of copying them.
Status IndexState::apply(IndexEntry entry) { return apply_entry(entry); }

Status IndexState::apply(const IndexEntryView& entry) { return apply_entry(entry); }

std::optional<ByteSpan> IndexState::unique_lookup(std::uint32_t collection_id,
                                                  std::string_view index_name, ByteSpan key) const {
  if (base() != nullptr) {
    if (const std::optional<Bytes>* changed =
            find_value(unique_changes_, collection_id, index_name, key)) {
      if (!*changed) return std::nullopt;
      // The span points into the change map's storage and lives until the next change.
      return ByteSpan(**changed);
    }
    return base()->unique_lookup(collection_id, index_name, key);
  }
  const UniqueKeys* keys = find_keys(unique_, collection_id, index_name);
  if (keys == nullptr) return std::nullopt;
  const std::size_t i = keys->find(key);
  if (i == KeyTable::kNone) return std::nullopt;
  return keys->value(i);
}

std::optional<std::vector<Bytes>> IndexState::non_unique_lookup(std::uint32_t collection_id,
                                                                std::string_view index_name,
                                                                ByteSpan key) const {
  const IndexState& committed = base() == nullptr ? *this : *base();
  const PkSet* below = committed.find_pks(collection_id, index_name, key);
  const PkChanges* changes =
      base() == nullptr ? nullptr : find_value(non_unique_changes_, collection_id, index_name, key);
  std::vector<Bytes> pks;
  const auto keep = [&](ByteSpan pk) { pks.emplace_back(pk.begin(), pk.end()); };
  if (changes == nullptr) {
    if (below == nullptr) return std::nullopt;
    below->for_each(keep);
    return pks;
  }
  // Both sets are in ascending order and disjoint, so a merge keeps the order.
  if (below != nullptr) {
    below->for_each([&](ByteSpan pk) {
      if (!changes->removed.contains(pk)) keep(pk);
    });
  }
  const std::size_t kept = pks.size();
  changes->added.for_each(keep);
  std::inplace_merge(pks.begin(), pks.begin() + static_cast<std::ptrdiff_t>(kept), pks.end());
  // A key whose keys were all removed reads as absent, the same as a key never added.
  if (pks.empty()) return std::nullopt;
  return pks;
}

}  // namespace quarn
