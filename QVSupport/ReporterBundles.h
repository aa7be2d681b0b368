#pragma once
// Finding and loading reporter plug-in bundles.
//
// A reporter bundle is laid out as every bundle is (platform/process/Bundles.h):
//   <Name>.bundle/Contents/Info.plist          a dictionary with
//       "CFBundleExecutable"  the shared object's file name, in Contents/Linux/
//       "QVReporterFactory"   the name of the factory it exports (a QVReporterFactory)
//       "QVSectionName"       the name of the section it fills (optional; the bundle's name else)
//   <Name>.bundle/Contents/Linux/<executable>  the shared object
//
// The shared object is loaded with RTLD_LOCAL, so plug-ins cannot see one another's symbols, and
// is never unloaded: its reporter's code must stay while anything may still run it.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QVSupport/QVReporter.h"

namespace qv {

struct ReporterBundle {
  std::string path;         // the bundle folder, as found
  std::string name;         // the folder's name without ".bundle"
  std::string sectionName;  // "QVSectionName", or the name
  std::unique_ptr<QVReporter> reporter;
};

// The bundles in `folder`: its entries named "*.bundle" that are folders, as paths, sorted by
// name. Nothing is loaded. When the folder cannot be read, returns nothing and sets *whyNot.
std::optional<std::vector<std::string>> FindReporterBundles(const std::string& folder,
                                                            std::string* whyNot);

// Loads the bundle at `bundlePath` and makes its reporter. On failure returns nothing and sets
// *whyNot to one line saying why (the bundle's Info.plist cannot be read, names no executable or
// factory, the shared object does not load or lacks the factory, the factory raises or makes no
// reporter); nothing stays loaded then.
std::optional<ReporterBundle> LoadReporterBundle(const std::string& bundlePath,
                                                 std::string* whyNot);

}  // namespace qv
