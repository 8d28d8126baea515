// A process of its own, so that this is the very first clock reading.
#include "xthread.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ClockFirstCallTest, FirstReadingIsExactlyZeroEvenWhenThreadsRace) {
  double first[2] = {-1.0, -1.0};
  std::thread other([&] { first[1] = HQT_Time(); });
  first[0] = HQT_Time();
  other.join();
  // One of the two racing calls took the base and read exactly 0.
  EXPECT_TRUE(first[0] == 0.0 || first[1] == 0.0);
  EXPECT_GE(first[0], 0.0);
  EXPECT_GE(first[1], 0.0);
  EXPECT_GE(HQT_Time(), first[0]);
}

}  // namespace
