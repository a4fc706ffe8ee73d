/*
 * Returns free heap pages to the system only after large frees.
 */
#include "db/memory.h"

#include "storage/system.h"

namespace quarn {

void release_freed_memory(std::uint64_t freed_bytes) {
  // 2^20 = 1048576 bytes; one byte fewer returns nothing.
  if (freed_bytes >= (std::uint64_t{1} << 20)) return_free_heap_pages();
}

}  // namespace quarn
