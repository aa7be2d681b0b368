// Reporters that behave well and badly, for the end-to-end tests of qvreport. Each factory makes
// one kind; a test bundle's Info.plist picks it.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <vector>

#include "QVSupport/QVReporter.h"
#include "platform/dispatch/Dispatch.h"

namespace {

using qv::PlistValue;

// Appends to the "_items" array that section already holds, so the item shows in the section the
// caller then returns. Nothing is checked for null: section must be a dictionary whose "_items" is
// a mutable array.
void AppendItem(const PlistValue& section, PlistValue item) {
  section.AsDictionary()->Get("_items").AsMutableArray()->Append(std::move(item));
}

enum class Behaviour {
  Fill,
  Raise,
  RaiseUnknown,
  Hang,
  ReturnNothing,
  UseMainQueue,
  LeaveWork,
  Unwritable
};

class TestReporter final : public qv::QVReporter {
 public:
  TestReporter(qv::platform::BundleRef bundle, Behaviour behaviour)
      : QVReporter(std::move(bundle)), behaviour_(behaviour) {}

  PlistValue updateDictionary(const PlistValue& dictionary) override {
    const PlistValue section = QVReporter::updateDictionary(dictionary);
    switch (behaviour_) {
      case Behaviour::Fill: {
        const std::vector<std::uint8_t> bytes{0xDE, 0xAD, 0xBE, 0xEF};
        AppendItem(
            section,
            PlistValue::Dictionary(
                {{"_name", PlistValue::String("Every kind")},
                 {"Text", PlistValue::String("bell\x07 and escape\x1b[31m")},
                 {"Count", PlistValue::Int32(42)},
                 {"Ratio", PlistValue::Real(0.25)},
                 {"Enabled", PlistValue::True()},
                 {"When", PlistValue::Date(0)},
                 {"Blob", PlistValue::Data(bytes)},
                 {"Names", PlistValue::Array({PlistValue::String("a"), PlistValue::String("b")})},
                 {"Nested", PlistValue::Dictionary({{"Inner", PlistValue::String("deep")}})},
                 {"_items", PlistValue::Array({PlistValue::Dictionary(
                                {{"_name", PlistValue::String("Child")},
                                 {"Key", PlistValue::String("value")}})})}}));
        return section;
      }
      case Behaviour::Raise:
        AppendItem(section, PlistValue::Dictionary({{"_name", PlistValue::String("Before")}}));
        throw std::runtime_error("the service is gone");
      case Behaviour::RaiseUnknown: throw 42;
      case Behaviour::Hang:
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
      case Behaviour::ReturnNothing: return PlistValue();
      case Behaviour::UseMainQueue: {
        // Waits for the main loop, as an on-screen alert's set-up would.
        const bool ran = qv::platform::MainQueue()->Sync([] { return true; });
        AppendItem(section, PlistValue::Dictionary(
                                {{"_name", PlistValue::String(ran ? "Main queue served" : "?")}}));
        return section;
      }
      case Behaviour::Unwritable: {
        // Values that no format holds, among items that every format holds.
        AppendItem(section, PlistValue::Dictionary({{"_name", PlistValue::String("Before")}}));
        AppendItem(section,
                   PlistValue::Dictionary(
                       {{"_name", PlistValue::String("Opaque inside")},
                        {"Payload", PlistValue::Array({PlistValue::Dictionary(
                                        {{"Key", PlistValue::Opaque("Socket", "fd 3")}})})}}));
        AppendItem(section, PlistValue::Dictionary({{"_name", PlistValue::String("Keys alike")},
                                                    {"a\x01", PlistValue::Int32(1)},
                                                    {"a\x02", PlistValue::Int32(2)}}));
        AppendItem(section, PlistValue::Dictionary({{"_name", PlistValue::String("After")}}));
        section.AsMutableDictionary()->Set("Extra", PlistValue::Opaque("Thread", "main"));
        return section;
      }
      case Behaviour::LeaveWork:
        // Work left on the main queue, which itself leaves more, as an alert's answer would.
        qv::platform::MainQueue()->Async([] {
          qv::platform::MainQueue()->Async([] { std::fputs("left work ran\n", stderr); });
        });
        return section;
    }
    return section;
  }

 private:
  Behaviour behaviour_;
};

}  // namespace

#define QV_TEST_FACTORY(name, behaviour)                              \
  extern "C" qv::QVReporter* name(qv::platform::BundleRef bundle) {   \
    return new TestReporter(std::move(bundle), Behaviour::behaviour); \
  }

QV_TEST_FACTORY(TestFill, Fill)
QV_TEST_FACTORY(TestRaise, Raise)
QV_TEST_FACTORY(TestRaiseUnknown, RaiseUnknown)
QV_TEST_FACTORY(TestHang, Hang)
QV_TEST_FACTORY(TestReturnNothing, ReturnNothing)
QV_TEST_FACTORY(TestUseMainQueue, UseMainQueue)
QV_TEST_FACTORY(TestLeaveWork, LeaveWork)
QV_TEST_FACTORY(TestUnwritable, Unwritable)
