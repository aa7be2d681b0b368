#include "platform/process/Bundles.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/Backend.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/ProcessInfo.h"

namespace qv::platform {
namespace {

namespace fs = std::filesystem;

class RealBundles final : public Bundles {
 public:
  BundleRef CreateWithExecutableIfMightBeBundle(const std::string& executablePath) override {
    std::error_code error;
    const fs::path executable = fs::absolute(executablePath, error).lexically_normal();
    if (error || !executable.has_filename()) return nullptr;
    const fs::path linuxFolder = executable.parent_path();
    const fs::path contents = linuxFolder.parent_path();
    const fs::path bundle = contents.parent_path();
    const fs::path extension = bundle.extension();
    if (linuxFolder.filename() != "Linux" || contents.filename() != "Contents" ||
        (extension != ".app" && extension != ".bundle")) {
      return nullptr;
    }
    // Only a bundle's own main executable makes the file the bundle's: a helper program beside
    // it is a file in the bundle, not the bundle's program.
    PlistValue info = ReadPlistFile((contents / "Info.plist").string()).value_or(PlistValue());
    if (!info.IsExactly(PlistKind::Dictionary)) return nullptr;
    const StringObject* name = info.AsDictionary()->Get("CFBundleExecutable").AsString();
    if (name == nullptr || name->ToUtf8() != executable.filename().string()) return nullptr;
    return std::make_shared<const Bundle>(bundle.string(), std::move(info));
  }
};

}  // namespace

Bundles& Bundles::Real() {
  // Never destroyed: a thread may still reach the backend while the process exits.
  static auto* const real = new RealBundles;
  return *real;
}

BundleRef CreateBundleWithExecutableIfMightBeBundle(const std::string& executablePath) {
  return Backend<Bundles>::Get().CreateWithExecutableIfMightBeBundle(executablePath);
}

std::string VisibleProcessName() {
  const std::vector<std::string> arguments = LaunchArguments();
  if (!arguments.empty()) {
    if (const BundleRef bundle = CreateBundleWithExecutableIfMightBeBundle(arguments.front())) {
      const PlistValue value = bundle->ValueForInfoDictionaryKey("CFBundleVisibleComponentName");
      if (const StringObject* s = value.AsString(); s != nullptr && !s->IsEmpty())
        return s->ToUtf8();
    }
  }
  return ProcessName().value_or(std::string());
}

}  // namespace qv::platform
