// The engine's thread facility: which failure comes first, how a position hands work over, and
// that stopping wakes and joins every task on each way out.
#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/workers.h"
#include "testing/matchers.h"
#include "testing/threads.h"

QUARN_TEST_FILE_STARTS_THREADS();

namespace quarn {
namespace db_workers_test {
namespace {

using ::quarn::testing::ErrorRenders;

// A failure told apart from the others by the collection id it names.
DbError failure(std::uint32_t id) { return SchemaError::UnknownCollectionId{id}; }

TEST(FirstFailureTest, LowestPlaceWinsInAnyOrderOfReportsThenTheLowerTask) {
  struct Report {
    std::uint64_t at;
    int task;
    std::uint32_t id;
  };
  std::array<Report, 4> reports{
      {{10, 0, 1}, {10, 1, 2}, {20, 0, 3}, {30, 1, 4}},
  };
  const std::string first = failure(1).render();
  const auto by_id = [](const Report& a, const Report& b) { return a.id < b.id; };
  std::sort(reports.begin(), reports.end(), by_id);
  do {
    FirstFailure failures;
    for (const Report& report : reports) {
      failures.report(report.at, report.task, failure(report.id));
    }
    EXPECT_FALSE(failures.before(10));
    EXPECT_TRUE(failures.before(11));
    EXPECT_THAT(failures.take(), ErrorRenders(first));
  } while (std::next_permutation(reports.begin(), reports.end(), by_id));
}

TEST(FirstFailureTest, WhatATaskThrewIsThrownAgainOnlyWhereItComesFirst) {
  const auto thrown = std::make_exception_ptr(std::runtime_error("lane threw"));
  FirstFailure thrown_first;
  thrown_first.report(9, 0, failure(1));
  thrown_first.report(5, 1, thrown);
  try {
    ignore_error(thrown_first.take(), "it throws");
    ADD_FAILURE() << "take() did not throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "lane threw");
  }

  FirstFailure error_first;
  error_first.report(5, 1, thrown);
  error_first.report(3, 0, failure(2));
  EXPECT_THAT(error_first.take(), ErrorRenders(failure(2).render()));

  FirstFailure none;
  EXPECT_FALSE(none.before(FirstFailure::kNowhere));
  EXPECT_OK(none.take());
}

// What a position publishes is seen with everything its thread wrote before it (ThreadSanitizer
// checks the hand-over), and a task that is joined has done all its work without a stop.
TEST(WorkersTest, APublishedPositionHandsOverWhatLiesBelowIt) {
  constexpr std::uint64_t kCount = 4096;
  std::vector<std::uint64_t> written(kCount, 0);
  std::vector<std::uint64_t> read(kCount, 0);
  LanePosition produced;
  Workers workers;
  workers.start([&written, &produced] {
    for (std::uint64_t i = 0; i < kCount; ++i) {
      written[i] = i * 7;
      if (i % 64 == 63) produced.publish(i + 1);
    }
  });
  workers.start([&written, &read, &produced] {
    std::uint64_t done = 0;
    while (done < kCount) {
      const std::uint64_t upto =
          produced.wait_until([done](std::uint64_t seen) { return seen > done; });
      for (; done < upto; ++done) read[done] = written[done];
    }
  });
  workers.join();
  EXPECT_FALSE(workers.stop_requested());
  EXPECT_EQ(read, written);
  EXPECT_EQ(read.back(), (kCount - 1) * 7);
}

// A task waiting on a condition of its own is woken by the stop and joined, whether the work ends
// by the destructor or by an explicit stop.
TEST(WorkersTest, StoppingWakesATaskWaitingOnItsOwnConditionAndJoinsIt) {
  for (const bool explicit_stop : {false, true}) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    {
      Workers* self = nullptr;
      Workers workers([&mutex, &changed] {
        { const std::lock_guard lock(mutex); }
        changed.notify_all();
      });
      self = &workers;
      workers.start([&mutex, &changed, &ended, self] {
        std::unique_lock lock(mutex);
        changed.wait(lock, [self] { return self->stop_requested(); });
        ended = true;
      });
      if (explicit_stop) {
        workers.request_stop();
        workers.join();
        EXPECT_TRUE(ended);
      }
    }
    EXPECT_TRUE(ended) << "explicit stop: " << explicit_stop;
  }
}

}  // namespace
}  // namespace db_workers_test
}  // namespace quarn
