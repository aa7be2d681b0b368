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
#include <string>
#include <vector>

#include "QVSupport/QVReporter.h"
#include "platform/values/Expected.h"

namespace qv {

struct ReporterBundle {
  std::string path;         // the bundle folder, as found
  std::string name;         // the folder's name without ".bundle"
  std::string sectionName;  // "QVSectionName", or the name
  std::unique_ptr<QVReporter> reporter;
};

// The bundles in `folder`: its entries named "*.bundle" that are folders, as paths, sorted by
// name, or why the folder cannot be read. Nothing is loaded.
Expected<std::vector<std::string>> FindReporterBundles(const std::string& folder);

// Loads the bundle at `bundlePath` and makes its reporter, or says why not in one line (the
// bundle's Info.plist cannot be read, names no executable or factory, the shared object does not
// load or lacks the factory, the factory raises or makes no reporter); nothing stays loaded then.
Expected<ReporterBundle> LoadReporterBundle(const std::string& bundlePath);

}  // namespace qv
