// The engine's mutex, its scoped lock and its condition variable, marked for clang's thread-safety
// analysis: with -Wthread-safety (an error in every clang build), a field marked
// QUARN_GUARDED_BY(m) is touched, and a function marked QUARN_REQUIRES(m) called, only with m
// held. Other compilers see the marks as nothing, and the classes as std::mutex and
// std::condition_variable.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define QUARN_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define QUARN_THREAD_ANNOTATION_(x)
#endif

#define QUARN_CAPABILITY(name) QUARN_THREAD_ANNOTATION_(capability(name))
#define QUARN_SCOPED_CAPABILITY QUARN_THREAD_ANNOTATION_(scoped_lockable)
#define QUARN_GUARDED_BY(mutex) QUARN_THREAD_ANNOTATION_(guarded_by(mutex))
#define QUARN_REQUIRES(...) QUARN_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define QUARN_ACQUIRE(...) QUARN_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define QUARN_RELEASE(...) QUARN_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define QUARN_EXCLUDES(...) QUARN_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// For the wrappers below alone, whose bodies hand the lock to the standard library.
#define QUARN_NO_THREAD_SAFETY_ANALYSIS QUARN_THREAD_ANNOTATION_(no_thread_safety_analysis)

namespace quarn {

class QUARN_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() QUARN_ACQUIRE() { mutex_.lock(); }
  void unlock() QUARN_RELEASE() { mutex_.unlock(); }

 private:
  friend class CondVar;
  std::mutex mutex_;
};

// Holds a Mutex from its construction to the end of its scope.
class QUARN_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) QUARN_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() QUARN_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// A condition variable, waited on with the Mutex it goes with held.
class CondVar {
 public:
  // Lets go of mutex until woken, and holds it again before returning; may wake without a
  // notify, so a waiter looks at its condition again.
  void wait(Mutex& mutex) QUARN_REQUIRES(mutex) QUARN_NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> lock(mutex.mutex_, std::adopt_lock);
    changed_.wait(lock);
    lock.release();
  }
  void notify_all() { changed_.notify_all(); }

 private:
  std::condition_variable changed_;
};

}  // namespace quarn
