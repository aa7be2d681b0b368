#include "QVSupport/ReporterBundles.h"

#include <dlfcn.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "platform/plist/PlistFile.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The text of an Info.plist entry that must be a non-empty string.
std::optional<std::string> InfoText(const PlistValue& info, const char* key, std::string* whyNot) {
  const StringObject* text = info.AsDictionary()->Get(key).AsString();
  if (text == nullptr || text->IsEmpty()) {
    *whyNot = std::string("Contents/Info.plist has no ") + key + " string";
    return std::nullopt;
  }
  return text->ToUtf8();
}

}  // namespace

std::optional<std::vector<std::string>> FindReporterBundles(const std::string& folder,
                                                            std::string* whyNot) {
  std::vector<std::string> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code ignored;
    if (entry.path().extension() == ".bundle" && entry.is_directory(ignored))
      found.push_back(entry.path().string());
  }
  if (error) {
    *whyNot = error.message();
    return std::nullopt;
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::optional<ReporterBundle> LoadReporterBundle(const std::string& bundlePath,
                                                 std::string* whyNot) {
  fs::path folder = fs::path(bundlePath).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // "Name.bundle/" names the folder
  Expected<PlistValue> read = ReadPlistFile((folder / "Contents" / "Info.plist").string());
  if (!read) {
    *whyNot = "Contents/Info.plist: " + read.error();
    return std::nullopt;
  }
  PlistValue info = *std::move(read);
  if (!info.IsExactly(PlistKind::Dictionary)) {
    *whyNot = "Contents/Info.plist does not hold a dictionary";
    return std::nullopt;
  }
  const std::optional<std::string> executable = InfoText(info, "CFBundleExecutable", whyNot);
  if (!executable) return std::nullopt;
  // The executable is a file of the bundle's own, never a path that leads out of it.
  if (executable->find('/') != std::string::npos || *executable == "." || *executable == "..") {
    *whyNot = "Contents/Info.plist names an executable outside Contents/Linux/";
    return std::nullopt;
  }
  const std::optional<std::string> factoryName = InfoText(info, "QVReporterFactory", whyNot);
  if (!factoryName) return std::nullopt;

  const std::string objectPath = (folder / "Contents" / "Linux" / *executable).string();
  void* handle = ::dlopen(objectPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    *whyNot = error != nullptr ? error : "the shared object does not load";
    return std::nullopt;
  }
  // The factory is a plain function; dlsym hands it back as data, which POSIX lets us convert.
  const auto factory = reinterpret_cast<QVReporterFactory>(::dlsym(handle, factoryName->c_str()));
  if (factory == nullptr) {
    *whyNot = "Contents/Linux/" + *executable + " exports no factory " + *factoryName;
    ::dlclose(handle);
    return std::nullopt;
  }

  ReporterBundle loaded;
  loaded.path = bundlePath;
  loaded.name = folder.filename().replace_extension().string();
  const StringObject* section = info.AsDictionary()->Get("QVSectionName").AsString();
  loaded.sectionName = section != nullptr && !section->IsEmpty() ? section->ToUtf8() : loaded.name;
  // The reporter is told where its bundle lies in absolute terms, whatever the host was given.
  std::error_code error;
  fs::path absolute = fs::absolute(folder, error).lexically_normal();
  if (error) absolute = folder;
  auto bundle = std::make_shared<const platform::Bundle>(absolute.string(), std::move(info));
  std::string failure = "the factory " + *factoryName + " made no reporter";
  try {
    loaded.reporter.reset(factory(std::move(bundle)));
  } catch (const std::exception& e) {
    failure = "the factory " + *factoryName + " raised: " + e.what();
  } catch (...) {
    failure = "the factory " + *factoryName + " raised an exception of unknown type";
  }
  if (loaded.reporter == nullptr) {
    *whyNot = failure;
    ::dlclose(handle);
    return std::nullopt;
  }
  return loaded;
}

}  // namespace qv
