/*
 * Checks that the work runs on another thread with the given name and stack, and that a failed
 * start reports an error without running it.
 */
#include "desktop/frame/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

namespace frame {
namespace {

TEST(Thread, RunsNamedWithItsStackAndHandsBackTheResult) {
  constexpr std::size_t kStack = 8u << 20;
  const pthread_t caller = ::pthread_self();
  auto result = run_on_thread("a-long-thread-name-cut", kStack, [&] {
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    pthread_attr_t attr;
    std::size_t stack = 0;
    ::pthread_getattr_np(::pthread_self(), &attr);
    ::pthread_attr_getstacksize(&attr, &stack);
    ::pthread_attr_destroy(&attr);
    const bool other_thread = !::pthread_equal(caller, ::pthread_self());
    return std::make_tuple(std::string(name), stack, other_thread);
  });
  ASSERT_TRUE(result) << result.error().message;
  // The 22-character name is cut to its first 15.
  EXPECT_EQ(std::get<0>(*result), "a-long-thread-n");
  // The system may round the size up, so only a lower bound of 8 MiB holds.
  EXPECT_GE(std::get<1>(*result), kStack);
  EXPECT_TRUE(std::get<2>(*result));
}

TEST(Thread, AStackThatCannotBeHadIsAnErrorAndNothingRuns) {
  bool ran = false;
  // Far more address space than any machine has.
  auto result = run_on_thread("huge", std::size_t{1} << 52, [&] {
    ran = true;
    return 1;
  });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().errnum, 0);
  EXPECT_FALSE(result.error().message.empty());
  // The 4 PiB stack is refused before the thread's function starts, so the flag stays false.
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace frame
