/*
 * Backs the in-memory stores and large buffers with heap blocks and Linux anonymous mappings.
 * MappedPages owns one private mapping, grows it with mremap and hands whole pages back with
 * madvise; MappedBytes and EntryBuffer sit on it, EntryBuffer starting in a realloc'd heap block
 * and moving into pages once its room reaches kMapFrom. RingBytes maps one memfd twice, back to
 * back, so bytes crossing the ring's end stay contiguous. VecStore and ReadOnceImage share one
 * bounds-checked read, and ReadOnceImage records the page range it discarded so that a read of it
 * trips a check.
 */
#include "storage/memory.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "storage/system.h"

namespace quarn {

void release_freed_memory(std::uint64_t freed_bytes) {
  // 1 << 20 is one MiB: freeing 1048575 bytes skips the heap walk, 1048576 triggers it.
  if (freed_bytes >= (std::uint64_t{1} << 20)) return_free_heap_pages();
}

std::size_t page_size() {
  // The function-local static is initialised on the first call only, so sysconf runs once per
  // process.
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

std::size_t page_rounded(std::size_t bytes) {
  const std::size_t page = page_size();
  // With 4096-byte pages, 5000 becomes (5000 + 4095) / 4096 * 4096 = 8192, an exact 8192 stays
  // 8192, and 0 stays 0.
  return (bytes + page - 1) / page * page;
}

namespace {

// The reads of both in-memory stores.
Status read_in_memory(ByteSpan bytes, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // The size test comes first so the subtraction cannot wrap, and comparing offset with size minus
  // length avoids computing offset + length: with 100 bytes and a 10-byte buffer, offset 90 reads
  // the last ten bytes and offset 91 fails.
  if (buffer.size() > bytes.size() || offset > bytes.size() - buffer.size()) {
    return io_error(IoErrorKind::UnexpectedEof, "read past end of VecStore");
  }
  if (!buffer.empty()) std::memcpy(buffer.data(), bytes.data() + offset, buffer.size());
  return ok_status();
}

void truncate_in_memory(Bytes& bytes, std::uint64_t length) {
  if (length < bytes.size()) bytes.resize(static_cast<std::size_t>(length));
}

}  // namespace

MappedPages::MappedPages(std::size_t bytes) {
  // Zero bytes keeps data_ null and length_ 0, the empty state the destructor and grow test for.
  if (bytes == 0) return;
  const std::size_t length = page_rounded(bytes);
  void* at = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (at == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(at);
  length_ = length;
}

MappedPages::MappedPages(MappedPages&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}

MappedPages& MappedPages::operator=(MappedPages&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) ::munmap(data_, length_);
    data_ = std::exchange(other.data_, nullptr);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedPages::~MappedPages() {
  if (data_ != nullptr) ::munmap(data_, length_);
}

void MappedPages::grow(std::size_t bytes) {
  QUARN_CHECK(data_ != nullptr, "growing pages never mapped");
  // Never shrinks: a smaller request leaves the pages as they are.
  if (bytes <= length_) return;
  const std::size_t length = page_rounded(bytes);
  // The pages move, not the bytes: nothing is copied and nothing is held twice.
  void* grown = ::mremap(data_, length_, length, MREMAP_MAYMOVE);
  if (grown == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<std::uint8_t*>(grown);
  length_ = length;
}

std::pair<std::size_t, std::size_t> MappedPages::release(std::size_t from, std::size_t to) {
  const std::size_t page = page_size();
  to = std::min(to, length_);
  // from rounds up and to rounds down, so only pages wholly inside the range go back: with
  // 4096-byte pages, [100, 9000) releases [4096, 8192).
  const std::size_t first = (from + page - 1) / page * page;
  const std::size_t last = to / page * page;
  if (first >= last) return {0, 0};
  // Anonymous private memory reads as zeros once handed back; nothing reads it again.
  if (::madvise(data_ + first, last - first, MADV_DONTNEED) != 0) return {0, 0};
  return {first, last};
}

void EntryBuffer::HeapBytes::Free::operator()(std::uint8_t* owned) const { std::free(owned); }

EntryBuffer::EntryBuffer(const EntryBuffer& other) {
  reserve(other.size_);
  append(other.data_, other.size_);
}

EntryBuffer::EntryBuffer(EntryBuffer&& other) noexcept
    : heap_(std::move(other.heap_)),
      pages_(std::move(other.pages_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {
  // Moving the unique_ptr leaves other's capacity untouched, so it is zeroed to match other's null
  // data.
  other.heap_.capacity = 0;
}

EntryBuffer& EntryBuffer::operator=(EntryBuffer&& other) noexcept {
  if (this != &other) {
    heap_.bytes = std::move(other.heap_.bytes);
    heap_.capacity = std::exchange(other.heap_.capacity, 0);
    pages_ = std::move(other.pages_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

void EntryBuffer::reserve(std::size_t bytes) {
  if (bytes <= capacity()) return;
  if (!pages_.empty()) {
    pages_.grow(bytes);
    data_ = pages_.data();
    return;
  }
  if (bytes < kMapFrom) {
    void* grown = std::realloc(heap_.bytes.get(), bytes);
    if (grown == nullptr) throw std::bad_alloc();
    // realloc has already freed or reused the old block, so that pointer is dropped unfreed before
    // the new one is adopted; reset alone would free it twice.
    static_cast<void>(heap_.bytes.release());
    heap_.bytes.reset(static_cast<std::uint8_t*>(grown));
    heap_.capacity = bytes;
    data_ = heap_.bytes.get();
    return;
  }
  // Past the heap for good: the bytes move into pages of their own, and the heap block goes.
  MappedPages pages(bytes);
  // The heap bytes are copied once into the new pages, and the heap block is freed right after.
  if (size_ != 0) std::memcpy(pages.data(), data_, size_);
  pages_ = std::move(pages);
  heap_.bytes.reset();
  heap_.capacity = 0;
  data_ = pages_.data();
}

void EntryBuffer::append(const std::uint8_t* bytes, std::size_t count) {
  if (count == 0) return;  // an empty key may come without a buffer at all
  std::memcpy(extend(count), bytes, count);
}

std::uint8_t* EntryBuffer::extend(std::size_t count) {
  if (count > capacity() - size_) {
    // Bounding count by half of SIZE_MAX less size_ keeps size_ + count and size_ + size_ / 2 from
    // overflowing.
    QUARN_CHECK(count <= SIZE_MAX / 2 - size_, "row table too large");
    // The room becomes the largest of what is needed, half again the held size, and 256: holding
    // 1000 of 1000, extending by 10 reserves 1500; an empty buffer extended by 5 reserves 256.
    reserve(std::max({size_ + count, size_ + size_ / 2, std::size_t{256}}));
  }
  std::uint8_t* at = data_ + size_;
  size_ += count;
  return at;
}

void EntryBuffer::release_room(std::size_t from) {
  QUARN_CHECK(from >= size_, "releasing held bytes");
  if (!pages_.empty()) static_cast<void>(pages_.release(from, pages_.length()));
}

std::optional<RingBytes> RingBytes::make(std::size_t size) {
  const std::size_t page = page_size();
  // The quarter bound leaves room for bit_ceil to double size and for the twin mapping to double
  // it again without overflow.
  if (size == 0 || size > std::numeric_limits<std::size_t>::max() / 4 - page) return std::nullopt;
  // Pages are a power of two long, so the power of two is whole pages.
  size = std::bit_ceil(std::max(size, page));
  const int fd = ::memfd_create("quarn-ring", MFD_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The descriptor closes on every return; the shared mappings keep the memfd's pages alive after
  // it does.
  const OwnedFd pages(fd);
  if (::ftruncate(pages.fd(), static_cast<off_t>(size)) != 0) return std::nullopt;
  // The address range first, then the pages mapped twice into it.
  void* base = ::mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return std::nullopt;
  auto* data = static_cast<std::uint8_t*>(base);
  // Both halves map file offset 0, so data[size + i] is the same memory as data[i].
  for (std::uint8_t* half : {data, data + size}) {
    if (::mmap(half, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, pages.fd(), 0) ==
        MAP_FAILED) {
      ::munmap(base, 2 * size);
      return std::nullopt;
    }
  }
  return RingBytes(data, size);
}

RingBytes::RingBytes(RingBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

RingBytes& RingBytes::operator=(RingBytes&& other) noexcept {
  if (this != &other) {
    unmap();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

RingBytes::~RingBytes() { unmap(); }

void RingBytes::unmap() {
  if (data_ != nullptr) ::munmap(data_, 2 * size_);
  data_ = nullptr;
  size_ = 0;
}

Status VecStore::write_all_at(std::uint64_t offset, ByteSpan bytes) {
  if (bytes.size() > std::numeric_limits<std::uint64_t>::max() - offset) {
    return io_error(IoErrorKind::InvalidInput, "overflow");
  }
  const auto at = static_cast<std::size_t>(offset);
  // A gap past the end reads as zeros.
  if (at > bytes_.size()) bytes_.resize(at, 0);
  // What lands inside is copied over, the rest appended: growing by zeros first would write
  // every appended byte twice.
  const std::size_t inside = std::min(bytes.size(), bytes_.size() - at);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(inside),
            bytes_.begin() + static_cast<std::ptrdiff_t>(at));
  bytes_.insert(bytes_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(inside), bytes.end());
  return ok_status();
}

Status VecStore::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  return read_in_memory(bytes_, offset, buffer);
}

Status VecStore::truncate(std::uint64_t length) {
  truncate_in_memory(bytes_, length);
  return ok_status();
}

ReadOnceImage::ReadOnceImage(ByteSpan bytes) : bytes_(bytes.size()) {
  if (!bytes.empty()) std::memcpy(bytes_.data(), bytes.data(), bytes.size());
}

Status ReadOnceImage::write_all_at(std::uint64_t, ByteSpan) {
  return io_error(IoErrorKind::Unsupported, "a read-once image is not written");
}

Status ReadOnceImage::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> buffer) {
  // An empty read passes; any other must end by the discarded start or begin at or past its end:
  // with [4096, 12288) discarded, bytes 4000 to 4200 fail.
  QUARN_CHECK(
      buffer.empty() || offset + buffer.size() <= discarded_from_ || offset >= discarded_to_,
      "discarded bytes of a read-once image are read again");
  return read_in_memory(image(), offset, buffer);
}

Status ReadOnceImage::truncate(std::uint64_t length) {
  if (length < bytes_.size()) bytes_.shrink(static_cast<std::size_t>(length));
  return ok_status();
}

void ReadOnceImage::discard(std::uint64_t from, std::uint64_t to) {
  // Clamped to the held size, so a range past the end discards only what exists.
  to = std::min<std::uint64_t>(to, bytes_.size());
  if (from >= to) return;
  const auto [first, last] =
      bytes_.release(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  if (first >= last) return;  // a hint the system may decline: the bytes simply stay
  // While nothing is recorded, the start comes from this call; after that only the end moves,
  // keeping one span as replay advances.
  if (discarded_to_ == discarded_from_) discarded_from_ = first;
  discarded_to_ = last;
}

}  // namespace quarn
