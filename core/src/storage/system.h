// What the stores ask of the operating system beyond a read or a write: interrupted calls
// retried, paths checked before a call, descriptors closed when their owner goes.
//
// quarn runs on Linux. Every call it makes that is Linux's own (unnamed files, linking through
// /proc, open-file-description locks, search-only directories, glibc's heap trim, the affinity
// mask) or that a port may have to spell otherwise (descriptor duplication, temporary files,
// asking after a process) is made here, and the anonymous mappings (mremap, memfd_create,
// madvise) in storage/memory. Outside storage/ only plain POSIX file calls remain, each as every
// POSIX system has it: durable_file.cc names, replaces and lists files through a held directory
// (openat, fstatat, fchmod, fcntl's F_GETFL/F_SETFL, fsync of the directory, renameat, linkat,
// unlinkat, fdopendir/readdir, getpid), which is the whole of what it does; spill.cc and
// durable_file.cc keep the descriptors they get from here in RawFileStore and OwnedFd.
#pragma once

#include <cerrno>
#include <concepts>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "result.h"

namespace quarn {

// Repeats a system call while it fails with EINTR; its last result.
template <std::invocable Call>
auto retry_on_eintr(Call call) {
  for (;;) {
    auto rc = call();
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// No system call can name a path holding a NUL byte: an InvalidInput i/o error for one.
Status check_no_nul(std::string_view path);

// Owns one open file descriptor and closes it when destroyed or replaced by a move; a failing
// close is ignored (nothing is buffered at this level). Move-only.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd();
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept;

  // -1 once moved from.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Linux's own calls; each returns the call's result and leaves errno as the system set it.

// Opens an unnamed regular file in the directory at path (relative to dir, a directory
// descriptor or AT_FDCWD): O_TMPFILE, read-write and close-on-exec, plus extra_flags (O_EXCL
// keeps it from ever being linked). -1 where the kernel or file system has none.
int open_unnamed_file(int dir, const char* path, int extra_flags, unsigned mode);

// Gives the unnamed file open as fd the name `name` in the directory dir: through /proc first,
// which needs no privilege, then AT_EMPTY_PATH where /proc is missing. 0, or the errno of the
// failure (EEXIST when the name is taken).
int link_unnamed_file(int fd, int dir, const std::string& name);

// Takes (locked) or lets go of the exclusive lock over the whole file of fd's open file
// description (F_OFD_SETLK), without waiting: 0, or -1 with errno (EAGAIN or EACCES while
// another open holds it).
int set_file_description_lock(int fd, bool locked);

// Hands the heap's free pages back to the system (glibc's malloc_trim; nothing elsewhere).
void return_free_heap_pages();

// A new descriptor, close-on-exec, for the open file description of fd (F_DUPFD_CLOEXEC): one
// that outlives fd's closing or reuse, and whose locks are the description's. -1 with errno.
int duplicate_fd(int fd);

// Opens the directory at path (relative to dir) for looking names up in only (O_PATH), as a
// directory one may search but not read can be: close-on-exec. -1 with errno.
int open_directory_for_lookup(int dir, const char* path);

// Whether the process pid may still be running: false only when the system says there is no
// such process; one of another user (EPERM) may be.
bool process_may_exist(pid_t pid);

// Whether path names a directory (symbolic links followed).
bool is_directory(const char* path);

// Where the engine makes its temporary files: $TMPDIR when it names a directory, else /tmp.
std::string temporary_directory();

// A new file in the directory dir that no name reaches, read-write and close-on-exec: an
// unnamed file (O_TMPFILE, O_EXCL, so that it can never be linked), or where the kernel or file
// system has none, a file under a fresh name (name_prefix, then six characters mkostemp picks),
// whose name is removed before any byte is written. Mode 0600. -1 with errno.
int open_anonymous_temporary_file(const std::string& dir, std::string_view name_prefix);

// The processors this process may run on (its affinity mask), at least 1: what decides whether
// more threads than a few could run at once.
unsigned usable_cpus();

// Starts the writing of bytes [offset, offset + length) of fd's file to its device without
// waiting for it (sync_file_range, SYNC_FILE_RANGE_WRITE), so that a later fsync of a file
// written front to back waits for its last bytes only. Makes nothing durable; a failure is
// ignored, as the fsync that must follow reports what matters.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

}  // namespace quarn
