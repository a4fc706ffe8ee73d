// The in-memory stores: VecStore, the image of an in-memory database or a snapshot, and
// ReadOnceImage, the copy of a file an open reads once; the one owner of anonymous mappings,
// MappedPages, under them, under the open's ring and under the row tables' buffers; and the
// handing back of freed heap memory. These are Linux's own calls (mremap, memfd_create,
// madvise): storage/system says where the others are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "bytes.h"
#include "result.h"
#include "storage/store.h"

namespace quarn {

// The whole image in a byte vector: in-memory databases and snapshots.
class VecStore {
 public:
  VecStore() = default;
  explicit VecStore(Bytes bytes) : bytes_(std::move(bytes)) {}

  // InvalidInput "overflow" when offset + size passes 2^64 - 1.
  Status write_all_at(std::uint64_t offset, ByteSpan bytes);
  // UnexpectedEof "read past end of VecStore" (also when offset + size would overflow).
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  Result<std::uint64_t> len() { return static_cast<std::uint64_t>(bytes_.size()); }
  Status sync() { return ok_status(); }
  // Shortens the vector; a greater length leaves it as it is.
  Status truncate(std::uint64_t length);

  // The image.
  const Bytes& bytes() const { return bytes_; }
  ByteSpan image() const { return bytes_; }
  // Gives the image back (snapshot bytes); the store is empty afterwards.
  Bytes take_bytes() { return std::move(bytes_); }

 private:
  Bytes bytes_;
};

// Hands the heap's free pages back to the system after work that freed freed_bytes at once. An
// open of a large file, a compaction or the commit of a large transaction frees about what it
// wrote or read (a copy of the file, outgrown buffers, staged segments), and the allocator would
// keep those pages resident for good; below a megabyte it is not worth the walk.
void release_freed_memory(std::uint64_t freed_bytes);

// The system's page size, read once.
std::size_t page_size();
// bytes rounded up to whole pages.
std::size_t page_rounded(std::size_t bytes);

// Pages of an anonymous private mapping of their own: mapped, grown by moving the pages (never
// by copying the bytes), handed back, unmapped when dropped. Small pages: a fault on a huge one
// waits for the system to gather and clear 2 MiB, which on a virtual machine costs more than the
// small faults it saves. Move-only.
class MappedPages {
 public:
  MappedPages() = default;
  // At least bytes, rounded up to whole pages, reading as zeros; none for 0 bytes. Throws
  // std::bad_alloc when no mapping is to be had.
  explicit MappedPages(std::size_t bytes);
  MappedPages(const MappedPages&) = delete;
  MappedPages& operator=(const MappedPages&) = delete;
  MappedPages(MappedPages&& other) noexcept;
  MappedPages& operator=(MappedPages&& other) noexcept;
  ~MappedPages();

  std::uint8_t* data() const { return data_; }
  std::size_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  // At least bytes in all, keeping what the pages hold; they may move (mremap). Throws
  // std::bad_alloc. REQUIRES: !empty().
  void grow(std::size_t bytes);
  // Hands the whole pages within bytes [from, to) back to the system, which reads them as zeros
  // from then on; the range it took, empty when it took none.
  std::pair<std::size_t, std::size_t> release(std::size_t from, std::size_t to);

 private:
  std::uint8_t* data_ = nullptr;  // length_ bytes mapped here; null exactly when length_ is 0
  std::size_t length_ = 0;        // a whole number of pages
};

// Bytes in an anonymous mapping of their own, for one large read: not zeroed first (the read
// fills them), and handed back page by page.
class MappedBytes {
 public:
  MappedBytes() = default;
  // size bytes of unspecified content; throws std::bad_alloc when no mapping is to be had.
  explicit MappedBytes(std::size_t size) : pages_(size), size_(size) {}
  MappedBytes(MappedBytes&& other) noexcept
      : pages_(std::move(other.pages_)), size_(std::exchange(other.size_, 0)) {}
  MappedBytes& operator=(MappedBytes&& other) noexcept {
    pages_ = std::move(other.pages_);
    size_ = std::exchange(other.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return pages_.data(); }
  const std::uint8_t* data() const { return pages_.data(); }
  std::size_t size() const { return size_; }
  // Forgets the bytes from length on; the mapping stays until the end.
  void shrink(std::size_t length) { size_ = length < size_ ? length : size_; }
  // Hands the whole pages within [from, to) back to the system, which reads them as zeros from
  // then on; the range it took, empty when it took none.
  std::pair<std::size_t, std::size_t> release(std::size_t from, std::size_t to) {
    return pages_.release(from, to < size_ ? to : size_);
  }

 private:
  MappedPages pages_;
  std::size_t size_ = 0;  // at most pages_.length()
};

// A growing buffer of bytes, such as a row table's entries. Once large, the bytes are a mapping
// of their own that grows in place or by moving its pages: a buffer growing past its room never
// holds its old and its new copy at once, as a vector would while it copies.
class EntryBuffer {
 public:
  // From this room on the bytes are a mapping; below it they come from malloc.
  static constexpr std::size_t kMapFrom = std::size_t{1} << 20;

  EntryBuffer() = default;
  // Deep, sized to what other holds.
  EntryBuffer(const EntryBuffer& other);
  EntryBuffer& operator=(const EntryBuffer&) = delete;
  EntryBuffer(EntryBuffer&& other) noexcept;
  EntryBuffer& operator=(EntryBuffer&& other) noexcept;
  ~EntryBuffer() = default;

  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Room for at least `bytes` in all, without moving what is held.
  void reserve(std::size_t bytes);
  // Appends the bytes, growing the room by half again when full. REQUIRES: they do not lie in
  // this buffer (growing may move it).
  void append(const std::uint8_t* bytes, std::size_t count);
  // Grows the held bytes by count, growing the room as append does; where they start, for the
  // caller to write. REQUIRES: count > 0.
  std::uint8_t* extend(std::size_t count);
  // Drops the bytes from size on; the room stays. REQUIRES: size <= size().
  void truncate(std::size_t size) { size_ = size; }
  // Hands the whole pages of the room from byte `from` on back to the system, keeping the room,
  // so that a buffer that shrank in place does not hold the memory it once filled. Heap room (the
  // buffer is then below kMapFrom) stays as it is. REQUIRES: from >= size().
  void release_room(std::size_t from);

 private:
  // malloc'd bytes, grown by realloc: the only bytes realloc ever sees.
  struct HeapBytes {
    struct Free {
      void operator()(std::uint8_t* owned) const;
    };
    std::unique_ptr<std::uint8_t, Free> bytes;
    std::size_t capacity = 0;
  };

  std::size_t capacity() const { return pages_.empty() ? heap_.capacity : pages_.length(); }

  // Exactly one of heap_ and pages_ holds the bytes (neither while there are none): heap_ while
  // the room is below kMapFrom, pages_ once it reached it, and never heap_ again after.
  HeapBytes heap_;
  MappedPages pages_;
  // The start of the bytes, in whichever holds them; null while there is no room.
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;  // bytes held, at most capacity()
};

// A ring of bytes mapped twice, back to back, for a long read consumed as it is made: offset o
// of the stream lies at at(o), and the size() bytes from any offset read on across the ring's
// end. The same pages serve the whole stream, so a read of a large file costs the page faults
// of the ring, not of the file.
class RingBytes {
 public:
  // A ring of size bytes rounded up to a power of two, and so to whole pages (an offset then
  // finds its place with a mask, not a division); nothing when the system offers none.
  static std::optional<RingBytes> make(std::size_t size);
  RingBytes(const RingBytes&) = delete;
  RingBytes& operator=(const RingBytes&) = delete;
  RingBytes(RingBytes&& other) noexcept;
  RingBytes& operator=(RingBytes&& other) noexcept;
  ~RingBytes();

  std::size_t size() const { return size_; }
  std::uint8_t* at(std::uint64_t offset) { return data_ + (offset & (size_ - 1)); }
  const std::uint8_t* at(std::uint64_t offset) const { return data_ + (offset & (size_ - 1)); }

 private:
  RingBytes(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  void unmap();

  std::uint8_t* data_ = nullptr;  // 2 * size_ bytes mapped: the ring, then the ring again
  std::size_t size_ = 0;
};

// The copy of a file that an open reads once: recovery walks it, then replay applies it front to
// back and hands back the pages of what it has applied (discard), so that the copy and the state
// built from it are not held whole at once. Read as a VecStore is; the open never writes it.
class ReadOnceImage {
 public:
  // An image of size bytes, to be filled through fill() before anything reads it.
  explicit ReadOnceImage(std::size_t size) : bytes_(size) {}
  // An image holding a copy of bytes.
  explicit ReadOnceImage(ByteSpan bytes);

  // Unsupported "a read-once image is not written".
  Status write_all_at(std::uint64_t offset, ByteSpan bytes);
  // As VecStore's. A read of discarded bytes is an internal fault.
  Status read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer);
  Result<std::uint64_t> len() { return static_cast<std::uint64_t>(bytes_.size()); }
  Status sync() { return ok_status(); }
  // Shortens the copy (the cut of a torn tail); a greater length leaves it as it is.
  Status truncate(std::uint64_t length);

  // Where the one read that fills the image puts its bytes.
  std::span<std::uint8_t> fill() { return {bytes_.data(), bytes_.size()}; }
  // The image. A view of discarded bytes reads zeros (or the old bytes, where the system
  // declined to take them back).
  ByteSpan image() const { return {bytes_.data(), bytes_.size()}; }
  // Hands the whole pages within bytes [from, to) back to the system; their bytes are gone.
  // REQUIRES: each call's range starts where the last one's did.
  void discard(std::uint64_t from, std::uint64_t to);

 private:
  MappedBytes bytes_;
  // The bytes discard handed back: [discarded_from_, discarded_to_), empty when equal.
  std::uint64_t discarded_from_ = 0;
  std::uint64_t discarded_to_ = 0;
};

static_assert(InMemoryStore<VecStore> && !DiscardingStore<VecStore>);
static_assert(DiscardingStore<ReadOnceImage>);

}  // namespace quarn
