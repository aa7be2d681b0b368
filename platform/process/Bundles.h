#pragma once
// Bundles: folders that hold a program or a plug-in together with its information dictionary.
//
// Layout:
//   <Name>.app/ or <Name>.bundle/       the bundle (.app for programs, .bundle for plug-ins)
//     Contents/Info.plist              the information dictionary: a property list, XML or
//                                      binary, with a dictionary at its top
//     Contents/Linux/<executable>      the executables; the main one is named by the
//                                      dictionary's "CFBundleExecutable"
//
// A Bundle is read once, when it is made, and never changes; it may be shared between threads.
// The look-up goes to the backend in place (Backend<Bundles>).

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "platform/values/PlistValue.h"

namespace qv::platform {

class Bundle {
 public:
  // `path` is the bundle folder; `infoDictionary` a dictionary (anything else reads as empty).
  Bundle(std::string path, PlistValue infoDictionary)
      : path_(std::move(path)), info_(std::move(infoDictionary)) {}

  // The bundle folder's absolute path, e.g. "/opt/qv/Reporters/Profiles.bundle".
  const std::string& Path() const noexcept { return path_; }

  // The information dictionary's value under `key`, shared with the bundle; nothing when the key
  // is absent.
  PlistValue ValueForInfoDictionaryKey(std::string_view key) const {
    const DictionaryObject* info = info_.AsDictionary();
    return info != nullptr ? info->Get(key) : PlistValue();
  }

 private:
  std::string path_;
  PlistValue info_;
};
using BundleRef = std::shared_ptr<const Bundle>;

class Bundles {
 public:
  virtual ~Bundles() = default;

  virtual BundleRef CreateWithExecutableIfMightBeBundle(const std::string& executablePath) = 0;

  // The Linux backend, made once and never torn down: the file system, laid out as above.
  static Bundles& Real();
};

// The bundle whose main executable is the file at `executablePath` (absolute, or relative to the
// current directory): the file sits in <bundle>/Contents/Linux/, <bundle> is named *.app or
// *.bundle, and its Contents/Info.plist is a dictionary whose "CFBundleExecutable" is the file's
// name. Symbolic links are not followed. Gives nothing when any of that is not so, which is no
// failure: most files are not in a bundle. The caller owns the bundle it gets.
BundleRef CreateBundleWithExecutableIfMightBeBundle(const std::string& executablePath);

// The name a person knows the running program by: the non-empty string
// "CFBundleVisibleComponentName" of the bundle whose executable is the first launch argument, else
// ProcessName(), else empty. Looked up afresh at every call (the bundle is read from disk); callers
// that show it often keep it.
std::string VisibleProcessName();

}  // namespace qv::platform
