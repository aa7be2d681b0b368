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
Expected<std::string> InfoText(const PlistValue& info, const char* key) {
  const StringObject* text = info.AsDictionary()->Get(key).AsString();
  if (text == nullptr || text->IsEmpty())
    return Unexpected(std::string("Contents/Info.plist has no ") + key + " string");
  return text->ToUtf8();
}

}  // namespace

Expected<std::vector<std::string>> FindReporterBundles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
    const fs::directory_entry& entry = *entries;
    std::error_code ignored;
    if (entry.path().extension() == ".bundle" && entry.is_directory(ignored))
      found.push_back(entry.path().string());
  }
  if (error) return Unexpected(error.message());
  std::sort(found.begin(), found.end());
  return found;
}

Expected<ReporterBundle> LoadReporterBundle(const std::string& bundlePath) {
  fs::path folder = fs::path(bundlePath).lexically_normal();
  if (!folder.has_filename()) folder = folder.parent_path();  // "Name.bundle/" names the folder
  Expected<PlistValue> read = ReadPlistFile((folder / "Contents" / "Info.plist").string());
  if (!read) return Unexpected("Contents/Info.plist: " + read.error());
  PlistValue info = *std::move(read);
  if (!info.IsExactly(PlistKind::Dictionary))
    return Unexpected("Contents/Info.plist does not hold a dictionary");
  Expected<std::string> executable = InfoText(info, "CFBundleExecutable");
  if (!executable) return Unexpected(std::move(executable).error());
  // The executable is a file of the bundle's own, never a path that leads out of it.
  if (executable->find('/') != std::string::npos || *executable == "." || *executable == "..")
    return Unexpected("Contents/Info.plist names an executable outside Contents/Linux/");
  Expected<std::string> factoryName = InfoText(info, "QVReporterFactory");
  if (!factoryName) return Unexpected(std::move(factoryName).error());

  const std::string objectPath = (folder / "Contents" / "Linux" / *executable).string();
  void* handle = ::dlopen(objectPath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    return Unexpected(std::string(error != nullptr ? error : "the shared object does not load"));
  }
  // The factory is a plain function; dlsym hands it back as data, which POSIX lets us convert.
  const auto factory = reinterpret_cast<QVReporterFactory>(::dlsym(handle, factoryName->c_str()));
  if (factory == nullptr) {
    ::dlclose(handle);
    return Unexpected("Contents/Linux/" + *executable + " exports no factory " + *factoryName);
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
    ::dlclose(handle);
    return Unexpected(std::move(failure));
  }
  return loaded;
}

}  // namespace qv
