#include "storage/system.h"

#include <fcntl.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quarn {

Status check_no_nul(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return io_error(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return ok_status();
}

OwnedFd::~OwnedFd() {
  if (fd_ >= 0) ::close(fd_);
}

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int open_unnamed_file(int dir, const char* path, int extra_flags, unsigned mode) {
  return retry_on_eintr(
      [&] { return ::openat(dir, path, O_TMPFILE | O_RDWR | O_CLOEXEC | extra_flags, mode); });
}

int link_unnamed_file(int fd, int dir, const std::string& name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

int set_file_description_lock(int fd, bool locked) {
  struct flock lock = {};
  lock.l_type = locked ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

void return_free_heap_pages() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  retry_on_eintr([&] {
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE);
  });
}

}  // namespace quarn
