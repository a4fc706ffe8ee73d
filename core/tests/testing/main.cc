// The engine suite's main. The build runs only the test files marked
// QUARN_TEST_FILE_STARTS_THREADS() under ThreadSanitizer, so a test that starts a thread from a
// file without that mark fails here.
#include <set>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include "testing/threads.h"

namespace quarn::testing {
namespace {

// Filled by static initializers before main, only read after.
std::set<std::string>& files_starting_threads() {
  static std::set<std::string> files;
  return files;
}

void check_thread_start() {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr || files_starting_threads().count(test->file()) != 0) return;
  ADD_FAILURE() << test->test_suite_name() << "." << test->name() << " starts a thread, but "
                << test->file()
                << " lacks QUARN_TEST_FILE_STARTS_THREADS() (testing/threads.h), so its tests "
                   "would never run under ThreadSanitizer";
}

}  // namespace

bool mark_file_starting_threads(const char* file) {
  files_starting_threads().insert(file);
  return true;
}

}  // namespace quarn::testing

// A sanitizer's own wrapper of pthread_create, where one is linked in (its pthread_create is a weak
// alias of it, which the definition below replaces in a statically linked runtime).
extern "C" int __interceptor_pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                                            void* (*start)(void*), void* arg) __attribute__((weak));

// Every thread the engine or a test starts passes through here (std::thread calls it), ahead of
// the sanitizer's wrapper or the C library's own.
extern "C" __attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                                     const pthread_attr_t* attr,
                                                                     void* (*start)(void*),
                                                                     void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Create next = __interceptor_pthread_create != nullptr
                                 ? &__interceptor_pthread_create
                                 : reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  quarn::testing::check_thread_start();
  return next(thread, attr, start, arg);
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
