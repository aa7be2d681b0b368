#include "platform/values/Expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace qv {
namespace {

Expected<int> Half(int n) {
  if (n % 2 != 0) return Unexpected(std::to_string(n) + " is odd");
  return n / 2;
}

TEST(Expected, HoldsTheValueOrWhyNot) {
  const Expected<int> half = Half(8);
  ASSERT_TRUE(half);
  EXPECT_EQ(*half, 4);
  const Expected<int> odd = Half(3);
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error(), "3 is odd");
}

TEST(Expected, MoveOnlyValuesAndStatusesPassThrough) {
  struct Refusal {
    int status = 0;
    std::string why;
  };
  auto make = [](bool ok) -> Expected<std::unique_ptr<int>, Refusal> {
    if (!ok) return Unexpected(Refusal{3, "in use"});
    return std::make_unique<int>(7);
  };
  std::unique_ptr<int> taken = *make(true);
  EXPECT_EQ(*taken, 7);
  const auto refused = make(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 3);
  EXPECT_EQ(refused.error().why, "in use");
}

TEST(Expected, VoidIsASuccessOrWhyNot) {
  auto check = [](bool ok) -> Expected<void> {
    if (!ok) return Unexpected("not ready");
    return {};
  };
  EXPECT_TRUE(check(true));
  ASSERT_FALSE(check(false));
  EXPECT_EQ(check(false).error(), "not ready");
}

}  // namespace
}  // namespace qv
