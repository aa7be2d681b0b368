/*
 * Exercises the override slot through a service declared here, whose slot is separate from every
 * other service's because Backend keeps one per type.
 */
#include "platform/Backend.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

struct Greeting {
  virtual ~Greeting() = default;
  virtual const char* Text() = 0;
  static Greeting& Real() {
    static struct final : Greeting {
      const char* Text() override { return "real"; }
    } real;
    return real;
  }
};

struct Fixed final : Greeting {
  explicit Fixed(const char* text) : text_(text) {}
  const char* Text() override { return text_; }
  // Borrowed, not copied, so the text must outlive the fake; string literals do.
  const char* text_;
};

TEST(BackendTest, OverridesNestAndEachEndRestoresTheOneBefore) {
  Fixed outer("outer");
  Fixed inner("inner");
  EXPECT_STREQ(Backend<Greeting>::Get().Text(), "real");
  {
    ScopedBackend<Greeting> first(outer);
    EXPECT_STREQ(Backend<Greeting>::Get().Text(), "outer");
    {
      // Saves &outer as its previous backend, where `first` saved null; a destructor that merely
      // cleared the slot would give "real" after this scope.
      ScopedBackend<Greeting> second(inner);
      EXPECT_STREQ(Backend<Greeting>::Get().Text(), "inner");
    }
    EXPECT_STREQ(Backend<Greeting>::Get().Text(), "outer");
  }
  EXPECT_STREQ(Backend<Greeting>::Get().Text(), "real");
}

}  // namespace
}  // namespace qv::platform
