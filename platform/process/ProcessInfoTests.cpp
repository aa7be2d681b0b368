/*
 * Checks the process facts against independent sources: the system calls themselves, gtest's copy
 * of the arguments, and a child process started with chosen arguments. The call stack is checked
 * by the names of the test's own functions. The last test puts a fake backend in place and sees
 * that the free functions forward to it, then that the real one answers again.
 */
#include "platform/process/ProcessInfo.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/Backend.h"
#include "platform/process/ProcessInfoFake.h"

extern char** environ;

namespace qv::platform {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(ProcessInfoTest, IdsAreThoseOfTheProcess) {
  EXPECT_EQ(RealUserId(), ::getuid());
  EXPECT_EQ(EffectiveUserId(), ::geteuid());
  EXPECT_EQ(ProcessId(), static_cast<std::uint32_t>(::getpid()));
}

TEST(ProcessInfoTest, LaunchArgumentsAreTheCommandLine) {
  // gtest copies argv before it strips its own flags, so the two lists match even when the run was
  // given a filter.
  EXPECT_EQ(LaunchArguments(), ::testing::internal::GetArgvs());
}

// Longer than the kernel's 15-byte name, so the full name shows it was not taken from there.
TEST(ProcessInfoTest, ProcessNameIsTheProgramsFullName) {
  const std::vector<std::string> arguments = LaunchArguments();
  ASSERT_FALSE(arguments.empty());
  EXPECT_EQ(ProcessName(), std::filesystem::path(arguments[0]).filename().string());
}

// The two tests above, run again in a child started with an argv[0] unlike the executable's name
// and with arguments that are empty or hold spaces.
TEST(ProcessInfoTest, UnusualArgumentsSurvive) {
  // The filter names two tests and leaves this one out, so the child does not spawn again; it
  // repeats their names as text and must follow a renaming. The last empty argument checks the end
  // of the list: after "two words" one lone NUL remains, which must still count as an argument.
  std::vector<std::string> arguments = {
      "/nowhere/a-program-name-longer-than-fifteen",
      "--gtest_filter=ProcessInfoTest.LaunchArgumentsAreTheCommandLine:"
      "ProcessInfoTest.ProcessNameIsTheProgramsFullName",
      "", "two words", ""};
  // These pointers go into the strings of `arguments`, which must stay unchanged until the spawn.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  // Starts this same test program, although argv[0] names a path of its own choosing.
  ASSERT_EQ(::posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), environ), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // gtest's exit status carries the child's result back: a failed expectation there makes it
  // non-zero here.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ProcessInfoTest, ThreadFacts) {
  EXPECT_TRUE(IsMainThread());
  EXPECT_EQ(KernelThreadNumber(), static_cast<std::uint32_t>(::gettid()));

  // Starts as true, the opposite of what is expected, so the check below passes only if the thread
  // has written its answer.
  bool otherIsMain = true;
  std::uint32_t otherNumber = 0;
  std::uint32_t otherTid = 0;
  std::thread([&] {
    otherIsMain = IsMainThread();
    otherNumber = KernelThreadNumber();
    otherTid = static_cast<std::uint32_t>(::gettid());
  }).join();
  // join() has returned, so the thread's writes can be read here without a lock.
  EXPECT_FALSE(otherIsMain);
  EXPECT_EQ(otherNumber, otherTid);
  EXPECT_NE(otherNumber, KernelThreadNumber());
}

// Not inlined, and not a tail call (the assignment follows), so it has a frame of its own.
[[gnu::noinline]] void TakeCallStack(std::vector<std::string>& frames) { frames = CallStack(); }

TEST(ProcessInfoTest, CallStackStartsAtTheCaller) {
  std::vector<std::string> frames;
  TakeCallStack(frames);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_THAT(frames[0], AllOf(StartsWith("0# qv::platform::(anonymous namespace)::TakeCallStack("),
                               HasSubstr("ProcessInfoTests.cpp:")));
  // gtest builds this class name from the suite and test names, so renaming the test changes the
  // expected text.
  EXPECT_THAT(frames[1], StartsWith("1# qv::platform::(anonymous namespace)::"
                                    "ProcessInfoTest_CallStackStartsAtTheCaller_Test::TestBody()"));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_THAT(frames[i], AllOf(StartsWith(std::to_string(i) + "# "), Not(HasSubstr("\n"))));
  }
}

TEST(ProcessInfoTest, FakeAnswersWhileInPlace) {
  // Declared outside the inner block so that it outlives the ScopedBackend that refers to it. The
  // four numbers differ, so a function forwarding to the wrong fact would show.
  FakeProcessFacts fake;
  fake.realUserId = 1;
  fake.effectiveUserId = 2;
  fake.processId = 3;
  fake.processName = std::nullopt;
  fake.launchArguments = {};
  fake.isMainThread = false;
  fake.kernelThreadNumber = 4;
  fake.callStack = {"frame"};
  {
    ScopedBackend<ProcessFacts> inPlace(fake);
    EXPECT_EQ(RealUserId(), 1u);
    EXPECT_EQ(EffectiveUserId(), 2u);
    EXPECT_EQ(ProcessId(), 3u);
    EXPECT_EQ(ProcessName(), std::nullopt);
    EXPECT_TRUE(LaunchArguments().empty());
    EXPECT_FALSE(IsMainThread());
    EXPECT_EQ(KernelThreadNumber(), 4u);
    EXPECT_EQ(CallStack(), std::vector<std::string>{"frame"});
  }
  // The fake said false and nothing for these two, so the answers must come from the real backend.
  EXPECT_TRUE(IsMainThread());
  EXPECT_TRUE(ProcessName().has_value());
}

}  // namespace
}  // namespace qv::platform
