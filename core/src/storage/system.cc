/*
 * Wraps the Linux calls the stores use beyond plain reads and writes: path checks, descriptor
 * ownership, unnamed and temporary files, open-file-description locks, heap trimming, processor
 * counting and writeback hints. Most functions hand back the raw call result with errno left as
 * the system set it, and calls that can be interrupted run through retry_on_eintr.
 */
#include "storage/system.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace quarn {

Status check_no_nul(std::string_view path) {
  // A NUL byte would silently cut the path once it is passed as a C string.
  if (path.find('\0') != std::string_view::npos) {
    return io_error(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte");
  }
  return ok_status();
}

OwnedFd::~OwnedFd() {
  // -1 marks an owner that was moved from and has nothing to close.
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
  // Linking the /proc magic link with AT_SYMLINK_FOLLOW names the file it points to rather than
  // the link itself.
  if (::linkat(AT_FDCWD, proc.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  // A taken name is final, so the second route is not tried.
  if (errno == EEXIST) return EEXIST;
  if (::linkat(fd, "", dir, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

int set_file_description_lock(int fd, bool locked) {
  struct flock lock = {};
  lock.l_type = locked ? F_WRLCK : F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  // A length of 0 covers the whole file however far it grows.
  lock.l_len = 0;
  return retry_on_eintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); });
}

void return_free_heap_pages() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

int duplicate_fd(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

int open_directory_for_lookup(int dir, const char* path) {
  return retry_on_eintr([&] { return ::openat(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC); });
}

bool process_may_exist(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool is_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string temporary_directory() {
  const char* env = std::getenv("TMPDIR");
  if (env != nullptr && *env != '\0' && is_directory(env)) return env;
  return "/tmp";
}

int open_anonymous_temporary_file(const std::string& dir, std::string_view name_prefix) {
  const int fd = open_unnamed_file(AT_FDCWD, dir.c_str(), O_EXCL, 0600);
  if (fd >= 0) return fd;
  // Only these errors mean O_TMPFILE is unavailable here; any other failure is returned as it is.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
  std::string name = dir + "/" + std::string(name_prefix) + "XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return -1;
  if (::unlink(name.c_str()) != 0) {
    // errno is saved across close so the caller sees unlink's error.
    const int saved = errno;
    ::close(named);
    errno = saved;
    return -1;
  }
  return named;
}

unsigned usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    return std::max(1u, static_cast<unsigned>(CPU_COUNT(&set)));
  }
  // hardware_concurrency may report 0, which max turns into 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  retry_on_eintr([&] {
    return ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                             SYNC_FILE_RANGE_WRITE);
  });
}

}  // namespace quarn
