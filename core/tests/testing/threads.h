// The mark of a test file whose tests start threads, directly or through the engine.
#pragma once

// At namespace scope in such a file. The build reads it to run the file's tests under
// ThreadSanitizer (core/tests/CMakeLists.txt), and the suite's main (testing/main.cc) fails any
// test that starts a thread from a file without it, so a new threaded test cannot miss that run.
// Each mark's flag is named by its own number, so that marked files compile together.
#define QUARN_TEST_FILE_STARTS_THREADS() QUARN_THREADS_MARK_(__COUNTER__)
#define QUARN_THREADS_MARK_(n) QUARN_THREADS_MARK_NUMBERED_(n)
#define QUARN_THREADS_MARK_NUMBERED_(n)                       \
  [[maybe_unused]] static const bool quarn_threads_mark_##n = \
      ::quarn::testing::mark_file_starting_threads(__FILE__)

namespace quarn::testing {

// Records FILE (a test's __FILE__) as starting threads; returns true.
bool mark_file_starting_threads(const char* file);

}  // namespace quarn::testing
