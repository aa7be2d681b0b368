#include "QVSupport/QVReporter.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace qv {
namespace {

PlistValue Item(const char* name) {
  return PlistValue::Dictionary({{"_name", PlistValue::String(name)}});
}

PlistValue ItemsOf(const PlistValue& section) { return section.AsDictionary()->Get("_items"); }

TEST(QVReporterTest, BaseLeavesTheSectionWithAMutableItemsArray) {
  // Held outside the table so that the loop can tell this very array from an equal one.
  const PlistValue kept = PlistValue::MutableArray({Item("a")});
  struct Case {
    const char* what;
    PlistValue items;  // "_items" before the call; nothing for none
    std::size_t count;
  };
  const Case cases[] = {
      {"missing", PlistValue(), 0},
      {"a fixed array keeps its items", PlistValue::Array({Item("a"), Item("b")}), 2},
      {"a mutable array stays", kept, 1},
      {"another kind gives way", PlistValue::String("not a list"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const PlistValue section = PlistValue::MutableDictionary({{"_name", PlistValue::String("S")}});
    // The "missing" case sets no entry at all, rather than an entry holding nothing.
    if (c.items) section.AsMutableDictionary()->Set("_items", c.items);
    QVReporter reporter(nullptr);
    const PlistValue filled = reporter.updateDictionary(section);
    EXPECT_TRUE(filled.IsSameObject(section));
    const PlistValue items = ItemsOf(filled);
    // Stops the test here, since the lines below dereference the array.
    ASSERT_NE(items.AsMutableArray(), nullptr);
    EXPECT_EQ(items.AsArray()->Count(), c.count);
    if (c.items.IsExactly(PlistKind::Array) && c.count > 0) {
      // Copying a fixed array makes a new array around the same elements; the elements themselves
      // are not duplicated.
      EXPECT_TRUE(items.AsArray()->At(0).IsSameObject(c.items.AsArray()->At(0)));
    }
    // Checks both directions: the array that was already mutable must come back as itself, and no
    // other case may yield it.
    EXPECT_EQ(items.IsSameObject(kept), c.items.IsSameObject(kept));
    EXPECT_TRUE(filled.AsDictionary()->Get("_name").Equals(PlistValue::String("S")));
  }
}

TEST(QVReporterTest, BaseRefusesWhatIsNotAMutableDictionary) {
  QVReporter reporter(nullptr);
  // Three ways to miss: no value, a dictionary that is not mutable, and a mutable value that is
  // not a dictionary.
  EXPECT_THROW(reporter.updateDictionary(PlistValue()), std::invalid_argument);
  EXPECT_THROW(reporter.updateDictionary(PlistValue::Dictionary({})), std::invalid_argument);
  EXPECT_THROW(reporter.updateDictionary(PlistValue::MutableArray()), std::invalid_argument);
}

TEST(QVReporterTest, BundlePathIsTheBundleFoldersOrNothing) {
  auto bundle = std::make_shared<const platform::Bundle>("/opt/qv/Reporters/P.bundle",
                                                         PlistValue::Dictionary({}));
  EXPECT_TRUE(
      QVReporter(bundle).bundlePath().Equals(PlistValue::String("/opt/qv/Reporters/P.bundle")));
  EXPECT_TRUE(QVReporter(bundle).bundle() == bundle);
  EXPECT_TRUE(QVReporter(nullptr).bundlePath().IsNothing());
}

}  // namespace
}  // namespace qv
