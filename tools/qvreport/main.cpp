// qvreport: loads every reporter bundle in a folder, has each reporter fill its section, and
// prints the report. See docs/qvreport.md for the options and exit statuses.
//
// Each reporter runs on a worker thread of its own while the main thread runs the main loop, so
// what a reporter posts to the main queue (alerts, notifications) is served during the call. A
// reporter that does not return within the time-out is abandoned: its thread is left to itself
// and the process ends without waiting for it.

#include <malloc.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "QVSupport/ReporterBundles.h"
#include "platform/desktop/AlertSound.h"
#include "platform/dispatch/Dispatch.h"
#include "platform/plist/PlistFile.h"
#include "platform/process/Settings.h"
#include "platform/process/SystemLog.h"
#include "tools/qvreport/ReportForms.h"
#include "tools/qvreport/ReportText.h"

namespace {

using Clock = std::chrono::steady_clock;
using qv::PlistKind;
using qv::PlistValue;

// Exit statuses.
constexpr int kSuccess = 0;
constexpr int kReporterFailed = 1;  // a bundle did not load, or a reporter raised
constexpr int kUsage = 2;           // bad options, unreadable --section file or folder, no output
constexpr int kTimedOut = 3;        // a reporter did not return in time
constexpr int kErrorItems = 4;      // all went well, but a section holds an error item

constexpr const char* kUsageText =
    "usage: qvreport [--plugins DIR] [--section FILE] [--format text|xml|json] [--timeout "
    "SECONDS]\n";

constexpr const char* kHelpText =
    "Loads every reporter bundle (*.bundle) in a folder, has each reporter fill its section of\n"
    "the report, and prints the report on standard output. Log lines go to the system log and\n"
    "standard error.\n"
    "\n"
    "  --plugins DIR      the folder of reporter bundles; by default the installed plug-ins\n"
    "                     folder when it exists, else (in a build tree) the build tree's\n"
    "  --section FILE     hand each reporter the dictionary in FILE (a property list) instead\n"
    "                     of a fresh section\n"
    "  --format FORMAT    text (a readable tree, the default), xml (an XML property list: an\n"
    "                     array of the section dictionaries) or json (the same as JSON)\n"
    "  --timeout SECONDS  how long each reporter may take (default 30); a reporter that takes\n"
    "                     longer gets an error item in its section and is not waited for\n"
    "  --version          the version, and nothing else\n"
    "  --help             this text\n"
    "\n"
    "Exit status: 0 every reporter returned and no section holds an error item; 1 a bundle did\n"
    "not load or a reporter raised an exception; 2 bad options, an unreadable --section file or\n"
    "plug-ins folder, or a report that could not be written; 3 a reporter timed out; 4 every\n"
    "reporter returned, but a section holds an error item (\"** Error ** ...\": its report is\n"
    "not whole, as when a service is down).\n";

enum class Format { Text, Xml, Json };

struct Options {
  std::string plugins;
  std::string sectionFile;
  Format format = Format::Text;
  double timeoutSeconds = 30;
};

// What a worker hands back. Shared with the worker, which may outlive the wait for it.
struct Outcome {
  std::mutex mutex;
  bool done = false;
  PlistValue result;
  std::optional<std::string> exception;
};

void Log(const std::string& line) { qv::platform::WriteSystemLog(line); }

[[noreturn]] void UsageError(const std::string& why) {
  std::fprintf(stderr, "qvreport: %s\n%s", why.c_str(), kUsageText);
  std::exit(kUsage);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--version") {
      std::fputs("qvreport " QV_VERSION "\n", stdout);
      std::exit(kSuccess);
    }
    if (option == "--help" || option == "-h") {
      std::fputs(kUsageText, stdout);
      std::fputs(kHelpText, stdout);
      std::exit(kSuccess);
    }
    if (option != "--plugins" && option != "--section" && option != "--format" &&
        option != "--timeout") {
      UsageError("unknown option " + option);
    }
    if (i + 1 >= argc) UsageError(option + " needs a value");
    const std::string value = argv[++i];
    if (option == "--plugins") {
      options.plugins = value;
    } else if (option == "--section") {
      options.sectionFile = value;
    } else if (option == "--format") {
      if (value == "text") {
        options.format = Format::Text;
      } else if (value == "xml") {
        options.format = Format::Xml;
      } else if (value == "json") {
        options.format = Format::Json;
      } else {
        UsageError("--format takes text, xml or json, not " + value);
      }
    } else {
      char* end = nullptr;
      const double seconds = std::strtod(value.c_str(), &end);
      // A day at most: beyond that a time-out protects no one, and the clock arithmetic stays
      // small.
      if (value.empty() || *end != '\0' || !std::isfinite(seconds) || seconds <= 0 ||
          seconds > 86400) {
        UsageError("--timeout takes a number of seconds above 0 and at most 86400, not " + value);
      }
      options.timeoutSeconds = seconds;
    }
  }
  return options;
}

// A build made to ship knows no build tree (it carries no path of the machine it was built on),
// so there the installed folder is the only default.
std::string DefaultPluginsFolder() {
  const std::string installed = qv::RootedPath(QV_INSTALLED_PLUGINS_DIR);
#ifdef QV_BUILD_PLUGINS_DIR
  std::error_code ignored;
  if (!std::filesystem::is_directory(installed, ignored)) return QV_BUILD_PLUGINS_DIR;
#endif
  return installed;
}

// The section as shown with one error item added: `section` itself when it is a mutable
// dictionary with a mutable "_items", otherwise what it can be made into.
PlistValue WithErrorItem(const PlistValue& section, const std::string& text) {
  PlistValue shown =
      section.AsMutableDictionary() != nullptr ? section : PlistValue::MutableDictionary();
  qv::DictionaryObject* dict = shown.AsMutableDictionary();
  PlistValue items = dict->Get("_items");
  if (items.AsMutableArray() == nullptr) {
    items = items.IsExactly(PlistKind::Array) ? items.MutableCopy() : PlistValue::MutableArray();
    dict->Set("_items", items);
  }
  items.AsMutableArray()->Append(qv::ErrorItem(text));
  return shown;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// The section the host hands a reporter: a copy of the --section dictionary, or a fresh one; a
// "_name" is given when it has none.
PlistValue FreshSection(const PlistValue& given, const std::string& sectionName) {
  PlistValue section = given ? given.MutableCopy() : PlistValue::MutableDictionary();
  if (!section.AsDictionary()->Contains("_name"))
    section.AsMutableDictionary()->Set("_name", PlistValue::String(sectionName));
  return section;
}

// Runs one reporter on a thread of its own, serving the main queue meanwhile. Sets *timedOut and
// leaves the thread behind when the reporter has not returned by the deadline.
PlistValue RunReporter(qv::ReporterBundle& bundle, const PlistValue& given, double timeoutSeconds,
                       int& status, bool& timedOut) {
  const PlistValue section = FreshSection(given, bundle.sectionName);
  auto outcome = std::make_shared<Outcome>();
  qv::QVReporter* reporter = bundle.reporter.get();
  const PlistValue handed = section.MutableCopy();  // the reporter's own; `section` stays ours
  std::thread worker([outcome, reporter, handed] {
    PlistValue result;
    std::optional<std::string> exception;
    try {
      result = reporter->updateDictionary(handed);
    } catch (const std::exception& e) {
      exception = e.what();
    } catch (...) {
      exception = "an exception of unknown type";
    }
    {
      std::lock_guard lock(outcome->mutex);
      outcome->result = std::move(result);
      outcome->exception = std::move(exception);
      outcome->done = true;
    }
    qv::platform::MainQueue()->Async([] {});  // wakes the main loop to see it
  });

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeoutSeconds));
  const bool done = qv::platform::RunMainLoopUntil(
      [&outcome] {
        std::lock_guard lock(outcome->mutex);
        return outcome->done;
      },
      deadline);
  if (!done) {
    worker.detach();
    timedOut = true;
    const std::string text =
        bundle.name + " timed out: no answer within " + SecondsText(timeoutSeconds) + " seconds";
    Log(text);
    return WithErrorItem(section, text);
  }
  worker.join();
  std::lock_guard lock(outcome->mutex);
  if (outcome->exception) {
    status = kReporterFailed;
    const std::string text = bundle.name + " raised an exception: " + *outcome->exception;
    Log(text);
    return WithErrorItem(handed, text);
  }
  if (!outcome->result.IsExactly(PlistKind::Dictionary)) {
    status = kReporterFailed;
    const std::string text = bundle.name + " returned no section dictionary";
    Log(text);
    return WithErrorItem(handed, text);
  }
  return outcome->result;
}

// Runs what is on the main queue (a reporter's alert, say), and what that work posts in turn, until
// a round runs nothing but its own marker; for at most a short while.
void DrainMainQueue() {
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto drained = std::make_shared<std::atomic<bool>>(false);
    qv::platform::MainQueue()->Async([drained] { drained->store(true); });
    int checks = 0;  // once before the first item, then once after each
    const bool done = qv::platform::RunMainLoopUntil(
        [&drained, &checks] {
          ++checks;
          return drained->load();
        },
        deadline);
    if (!done || checks <= 2) return;
  }
}

// Faults in the heap's new pages on a thread of its own while the reporters fill it, so that
// their threads find the pages there rather than taking a page fault for each 4 KiB: at 10,000
// profiles the report's values take some 12 MiB, and a fault costs about as much as building the
// values its page holds. Only what the allocator has already taken for the heap is touched, no
// more than its top pad (kHeapTopPad) beyond what it has handed out, so the peak memory stays
// what the report needs; and only once the heap has grown by a large report's first megabyte, so
// that a small report neither holds the pad nor waits behind a populating call to map a library.
// Where the kernel cannot populate pages (before Linux 5.14), and where the allocator takes its
// memory elsewhere (a sanitizer's), it does nothing.
class HeapPrefaulter {
 public:
  HeapPrefaulter() : done_(Top()), from_(done_ + kSmallReport), thread_([this] { Run(); }) {}
  ~HeapPrefaulter() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_one();
    thread_.join();
  }
  HeapPrefaulter(const HeapPrefaulter&) = delete;
  HeapPrefaulter& operator=(const HeapPrefaulter&) = delete;

  // How far the heap grows beyond each allocation that grows it: the reach of one populating
  // call ahead of the reporters.
  static constexpr int kHeapTopPad = 512 * 1024;

 private:
  static constexpr std::uintptr_t kSmallReport = 1 << 20;  // what a heap may grow unaided

  static std::uintptr_t Top() {
    // Populating starts at a page's start, in the kernel's own page size.
    static const auto kPage = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    return reinterpret_cast<std::uintptr_t>(::sbrk(0)) / kPage * kPage;
  }

  void Run() {
    // A heap step lasts a large report's builder a few hundred microseconds: a look every 20 of
    // them. Until the report shows itself large, a look every 200: each look costs the builder a
    // little, and a small report has nothing to gain.
    using std::chrono::microseconds;
    ::prctl(PR_SET_TIMERSLACK, 1000UL);  // this thread's waits alone: 1 us late, not 50
    for (;;) {
      const std::uintptr_t top = Top();
      const bool large = top >= from_;
      if (large && top > done_) {
        if (::madvise(reinterpret_cast<void*>(done_), top - done_, MADV_POPULATE_WRITE) != 0 &&
            errno == EINVAL)
          return;  // a kernel without it
        done_ = top;
        // At once again while the heap grows, but never past the end of the reporters' run.
        std::lock_guard lock(mutex_);
        if (stop_) return;
        continue;
      }
      done_ = std::min(done_, top);  // the heap may have shrunk
      std::unique_lock lock(mutex_);
      const microseconds pause = large ? microseconds(20) : microseconds(200);
      if (stopped_.wait_for(lock, pause, [this] { return stop_; })) return;
    }
  }

  std::uintptr_t done_;        // the heap is populated up to here
  const std::uintptr_t from_;  // and is populated once it reaches this
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

// XML and JSON go out as they are made, so the report's text is never held whole.
bool WriteReport(const PlistValue& sections, Format format, bool& replacedItems) {
  if (format == Format::Text) {
    std::string out;
    qv::AppendReportText(out, sections);
    replacedItems = false;
    const bool ok =
        std::fwrite(out.data(), 1, out.size(), stdout) == out.size() && std::fflush(stdout) == 0;
    if (!ok) std::perror("qvreport: standard output");
    return ok;
  }
  if (std::fflush(stdout) != 0) {
    std::perror("qvreport: standard output");
    return false;
  }
  const qv::DocumentFormat document =
      format == Format::Xml ? qv::DocumentFormat::Xml : qv::DocumentFormat::Json;
  std::vector<std::string> replaced;
  const qv::Expected<void, qv::PlistWriteError> result =
      qv::WriteReportDocument(sections, document, qv::FileDescriptorSink(STDOUT_FILENO), replaced);
  for (const std::string& line : replaced) Log(line);
  replacedItems = !replaced.empty();
  if (result) return true;
  if (result.error().failure == qv::PlistWriteFailure::kSinkFailed) {
    std::fprintf(stderr, "qvreport: standard output: %s\n", result.error().why.c_str());
    return false;
  }
  std::fprintf(stderr, "qvreport: the report cannot be written as %s: %s\n",
               format == Format::Xml ? "XML" : "JSON", result.error().why.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The reporters' threads build the report's values, tens of thousands of small blocks: in an
  // arena of their own the allocator grows the heap a page or two at a time, a system call each.
  // The main arena grows in large steps, and one thread at a time builds; the steps are what the
  // prefaulter below populates ahead of the builder.
  ::mallopt(M_ARENA_MAX, 1);
  ::mallopt(M_TOP_PAD, HeapPrefaulter::kHeapTopPad);
  const Options options = ParseOptions(argc, argv);

  PlistValue given;
  if (!options.sectionFile.empty()) {
    qv::Expected<PlistValue> read = qv::ReadPlistFile(options.sectionFile);
    std::string why = read ? std::string() : read.error();
    given = std::move(read).value_or(PlistValue());
    if (given && !given.IsExactly(PlistKind::Dictionary)) why = "does not hold a dictionary";
    if (!why.empty()) {
      std::fprintf(stderr, "qvreport: %s: %s\n", options.sectionFile.c_str(), why.c_str());
      return kUsage;
    }
    const PlistValue items = given.AsDictionary()->Get("_items");
    if (items && !items.IsExactly(PlistKind::Array)) {
      std::fprintf(stderr, "qvreport: %s: its \"_items\" is not an array\n",
                   options.sectionFile.c_str());
      return kUsage;
    }
  }

  const std::string folder = options.plugins.empty() ? DefaultPluginsFolder() : options.plugins;
  const auto paths = qv::FindReporterBundles(folder);
  if (!paths) {
    std::fprintf(stderr, "qvreport: cannot read the plug-ins folder %s: %s\n", folder.c_str(),
                 paths.error().c_str());
    return kUsage;
  }
  if (paths->empty()) Log("no reporter bundles in " + folder);

  int status = kSuccess;
  std::vector<qv::ReporterBundle> bundles;
  for (const std::string& path : *paths) {
    qv::Expected<qv::ReporterBundle> loaded = qv::LoadReporterBundle(path);
    if (!loaded) {
      Log("the bundle " + path + " did not load: " + loaded.error());
      status = kReporterFailed;
      continue;
    }
    bundles.push_back(std::move(*loaded));
  }

  bool timedOut = false;
  const PlistValue sections = PlistValue::MutableArray();
  {
    std::optional<HeapPrefaulter> prefaulter;  // a report without reporters makes no values
    try {
      if (!bundles.empty()) prefaulter.emplace();
    } catch (const std::system_error&) {
      // No thread to spare: the reporters fault their pages in themselves.
    }
    for (qv::ReporterBundle& bundle : bundles) {
      sections.AsMutableArray()->Append(
          RunReporter(bundle, given, options.timeoutSeconds, status, timedOut));
    }
  }
  DrainMainQueue();

  bool replacedItems = false;
  if (!WriteReport(sections, options.format, replacedItems)) status = kUsage;
  if (status == kSuccess &&
      (replacedItems ||
       std::any_of(sections.AsArray()->begin(), sections.AsArray()->end(), qv::HoldsErrorItem)))
    status = kErrorItems;
  // An alert sound in flight is heard to its end, and the sound system's threads are done
  // before anything is torn down; a sound system that hangs holds the exit back no longer.
  const bool soundsDone =
      qv::platform::WaitForAlertSounds(Clock::now() + qv::platform::kFinishPatience);
  if (timedOut || !soundsDone) {
    // A reporter's or the sound system's thread is still running: end now, running no
    // destructor it could trip over.
    std::fflush(stderr);
    if (timedOut) ::_exit(status == kUsage ? kUsage : kTimedOut);
    ::_exit(status);
  }
  // The reporters stay, like every process-wide thing: their code may have left work on queues
  // that outlives this function, and nothing of theirs must run while the process ends.
  static auto* const kept = new std::vector<qv::ReporterBundle>;
  for (qv::ReporterBundle& bundle : bundles) kept->push_back(std::move(bundle));
  // So does the report: freeing a tree of a hundred thousand values one by one costs a good
  // part of what building it did, and the process is about to give its memory back whole.
  static auto* const keptReport = new PlistValue(sections);
  (void)keptReport;
  return status;
}
