// What the tools share: GUID texts, endpoint lookup, stop signals (also on
// the death of the parent process) and the wording of registry failures.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <fstream>

#include "Platform/base/WideText.h"
#include "Platform/base/WinError.h"
#include "Platform/com/Com.h"
#include "Platform/mmdevice/DeviceControl.h"
#include "Platform/registry/Registry.h"
#include "Platform/testing/ChildProcess.h"
#include "Tools/common/Endpoints.h"
#include "Tools/common/ExitCodes.h"
#include "Tools/common/RegistryErrors.h"
#include "Tools/common/StopSignals.h"

namespace {

using znt::testing::ChildProcess;

// Both are written in braces and upper case, the form ParseGuid produces, so results can be
// compared with them directly. They differ in the first digit only.
constexpr const char16_t* kRender = u"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";
constexpr const char16_t* kCapture = u"{2E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}";

// The accepted texts differ in case and braces but give one result. Among the refused ones are a
// GUID one digit short, one without its closing brace and one with a G as its last digit.
TEST(ToolsGuid, TextsAsUsersTypeThem) {
  const struct {
    const char* text;
    const char16_t* parsed;  // null: refused
  } cases[] = {
      {"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345}", kRender},
      {"{1e8a5d9f-aaaa-4bcd-8def-abcdef012345}", kRender},
      {"1e8a5d9f-aaaa-4bcd-8def-abcdef012345", kRender},
      {"", nullptr},
      {"{}", nullptr},
      {"1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF01234", nullptr},
      {"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF012345", nullptr},
      {"{1E8A5D9F-AAAA-4BCD-8DEF-ABCDEF01234G}", nullptr},
      {"render", nullptr},
  };
  for (const auto& c : cases) {
    // The preset text makes sure that an accepted GUID was really written.
    ZNTWString parsed = u"unchanged";
    EXPECT_EQ(tools::ParseGuid(c.text, &parsed), c.parsed != nullptr) << c.text;
    if (c.parsed != nullptr) EXPECT_EQ(parsed, c.parsed) << c.text;
  }
}

// Brings up COM for the enumerator and removes both test endpoints, so each test starts without
// them. The results of the removals are ignored, as the endpoints may not exist.
class ToolsEndpoints : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    platform::RemoveAudioEndpoint(eRender, kRender);
    platform::RemoveAudioEndpoint(eCapture, kCapture);
  }
  // Runs after the test body, whose ComPtr locals have by then released their devices while COM
  // was still up.
  void TearDown() override { CoUninitialize(); }
};

// The endpoints sit in different flows, so the flow reported shows which step of the search found
// them.
TEST_F(ToolsEndpoints, FoundByGuidInTheFlowsAskedInOrder) {
  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRender, DEVICE_STATE_DISABLED), ERROR_SUCCESS);
  ASSERT_EQ(platform::AddAudioEndpoint(eCapture, kCapture, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  tools::FoundEndpoint found;
  std::string error;
  ASSERT_EQ(tools::FindEndpoint("1e8a5d9f-aaaa-4bcd-8def-abcdef012345", {eRender, eCapture},
                                &found, &error),
            tools::Lookup::kFound);
  EXPECT_EQ(found.flow, eRender);
  EXPECT_EQ(found.guid, kRender);
  EXPECT_EQ(found.state, DEVICE_STATE_DISABLED);  // any state is found
  ASSERT_TRUE(found.device);

  // The render flow is tried first and misses, so this covers the step on to the next flow.
  ASSERT_EQ(tools::FindEndpoint(platform::WideToUtf8(kCapture), {eRender, eCapture}, &found, &error),
            tools::Lookup::kFound);
  EXPECT_EQ(found.flow, eCapture);

  // Only the flows asked.
  EXPECT_EQ(tools::FindEndpoint(platform::WideToUtf8(kCapture), {eRender}, &found, &error),
            tools::Lookup::kNotFound);
  // With a single flow asked, the message and its hint both name that flow.
  EXPECT_NE(error.find("no render endpoint {2E8A5D9F"), std::string::npos) << error;
  EXPECT_NE(error.find("apoctl add render GUID"), std::string::npos) << error;

  EXPECT_EQ(tools::FindEndpoint("speakers", {eRender}, &found, &error), tools::Lookup::kNotAGuid);
  EXPECT_NE(error.find("\"speakers\" is no endpoint GUID"), std::string::npos) << error;
}

// Goes through the stages in order: no endpoint, one active endpoint, then the same one set as the
// default for the console role.
TEST_F(ToolsEndpoints, DefaultIsTheRolesElseTheFirstActive) {
  tools::FoundEndpoint found;
  std::string error;
  EXPECT_EQ(tools::FindDefaultEndpoint(eRender, &found, &error), tools::Lookup::kNotFound);
  EXPECT_NE(error.find("no render endpoint in the platform root"), std::string::npos) << error;

  ASSERT_EQ(platform::AddAudioEndpoint(eRender, kRender, DEVICE_STATE_ACTIVE), ERROR_SUCCESS);
  // No default has been set by the test yet; an active endpoint is enough to be found.
  ASSERT_EQ(tools::FindDefaultEndpoint(eRender, &found, &error), tools::Lookup::kFound) << error;
  EXPECT_EQ(found.guid, kRender);

  ASSERT_EQ(platform::SetDefaultAudioEndpoint(eRender, eConsole, kRender), ERROR_SUCCESS);
  ASSERT_EQ(tools::FindDefaultEndpoint(eRender, &found, &error), tools::Lookup::kFound) << error;
  EXPECT_EQ(found.guid, kRender);
  ComPtr<IMMDeviceEnumerator> enumerator = tools::DeviceEnumerator();
  ASSERT_TRUE(enumerator);
  EXPECT_EQ(tools::DefaultEndpointGuid(enumerator.Get(), eRender, eConsole), kRender);
  // No capture endpoint was added, so the GUID comes back empty instead of as an error.
  EXPECT_EQ(tools::DefaultEndpointGuid(enumerator.Get(), eCapture, eConsole), u"");
}

TEST(ToolsStopSignals, StopSignalsAskToStopAndTheOldHandlersReturn) {
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction before = {};
    sigaction(number, nullptr, &before);
    {
      // Must exist before raise(), or the signal's default action would end the test process.
      tools::StopSignals signals;
      EXPECT_FALSE(tools::StopRequested());
      EXPECT_TRUE(tools::SleepUnlessStopped(30));
      // raise() returns only after the handler has run, so the request can be checked without
      // waiting.
      raise(number);
      EXPECT_TRUE(tools::StopRequested());
      EXPECT_EQ(tools::StopSignalNumber(), number);
      // The stop request is checked before the first 20 ms step, so the minute is never slept.
      EXPECT_FALSE(tools::SleepUnlessStopped(60000));  // at once
    }
    struct sigaction after = {};
    sigaction(number, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << number;
    // The request of the first object is still set here, as its destructor restores only the
    // handlers; the constructor clears it.
    tools::StopSignals again;  // a new wait starts without the old request
    EXPECT_FALSE(tools::StopRequested());
  }
}

// A waiter that ends only when asked: it writes its pid, waits, then leaves
// a marker that it stopped.
ZNT_CHILD_ROLE(WaitForStop) {
  // The order matters: handlers first, then the watch on the parent, then the pid file. Once that
  // file exists the process is ready to be stopped.
  tools::StopSignals signals;
  if (args.size() > 1 && args[1] == "with-parent") tools::EndWithParent();
  std::ofstream(znt::testing::MarkerPath("waiter")) << getpid() << "\n";
  while (tools::SleepUnlessStopped(1000)) {
  }
  znt::testing::TouchFile(znt::testing::MarkerPath("stopped"));
  return tools::kExitDone;
}

// The waiter's parent, killed with SIGKILL by the test: its own cleanup
// never runs.
ZNT_CHILD_ROLE(WaiterParent) {
  // The arguments are passed on unchanged, so the second one chooses the waiter's mode.
  ChildProcess waiter = ChildProcess::Start("WaitForStop", args);
  (void)znt::testing::WaitForFile(znt::testing::MarkerPath("waiter"));
  // Written only after the waiter's own marker, so the test cannot kill this process before the
  // waiter is set up.
  znt::testing::TouchFile(znt::testing::MarkerPath("started"));
  // Keeps the starting thread alive until SIGKILL; its end would already count as the parent's
  // death for the waiter.
  pause();
  return 0;
}

// SIGKILL leaves the parent no chance to stop its child, so the marker can appear only through the
// waiter's own watch.
TEST(ToolsStopSignals, AWaiterThatEndsWithItsParentStopsWhenTheParentIsKilled) {
  const std::string stopped = znt::testing::MarkerPath("stopped");
  ChildProcess parent = ChildProcess::Start("WaiterParent", {"-", "with-parent"});
  ASSERT_TRUE(znt::testing::WaitForFile(znt::testing::MarkerPath("started")));
  parent.Kill();
  EXPECT_TRUE(znt::testing::WaitForFile(stopped, 10000));
}

TEST(ToolsStopSignals, AWaiterThatDoesNotWatchItsParentOutlivesIt) {
  ChildProcess parent = ChildProcess::Start("WaiterParent", {"-", "alone"});
  ASSERT_TRUE(znt::testing::WaitForFile(znt::testing::MarkerPath("started")));
  parent.Kill();
  // The waiter looks for a stop request every 20 ms, so half a second without the marker is about
  // 25 missed chances to stop.
  EXPECT_FALSE(znt::testing::WaitForFile(znt::testing::MarkerPath("stopped"), 500));
  pid_t pid = 0;
  std::ifstream(znt::testing::MarkerPath("waiter")) >> pid;
  // Guards the kill() below: a pid of 0 would signal the whole process group of the test.
  ASSERT_GT(pid, 0);
  EXPECT_EQ(kill(pid, SIGTERM), 0);  // the orphan still runs; end it
  EXPECT_TRUE(znt::testing::WaitForFile(znt::testing::MarkerPath("stopped")));
}

TEST(ToolsRegistryErrors, TheCauseInWordsWithTheCodeAndTheDatabaseFile) {
  const struct {
    LSTATUS status;
    const char* text;
  } cases[] = {
      {LSTATUS(ERROR_CANTREAD), "the database file cannot be read (damaged or locked) (error 1012)"},
      {LSTATUS(ERROR_ACCESS_DENIED), "access denied (error 5)"},
      {LSTATUS(ERROR_FILE_NOT_FOUND), "no such key or value (error 2)"},
      {12345, "a registry failure (error 12345)"},
  };
  for (const auto& c : cases) EXPECT_EQ(tools::RegistryErrorText(c.status), c.text);
  // The status is passed in without a failed call, so the expected text ends with the bare
  // database path.
  EXPECT_EQ(tools::RegistryFailure("reading the key HKLM\\X", LSTATUS(ERROR_CANTREAD)),
            "reading the key HKLM\\X failed: the database file cannot be read (damaged or "
            "locked) (error 1012); registry database " + platform::RegistryDatabasePath());
}

TEST(ToolsExitCodes, VersionNamesTheToolAndTheProjectsVersion) {
  const std::string text = tools::VersionText("apoctl");
  // An assertion that ends the test, since text[7] is read below; "apoctl " takes the first 7
  // characters.
  ASSERT_GT(text.size(), 7u);
  EXPECT_EQ(text.substr(0, 7), "apoctl ");
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(text[7]))) << text;
}

TEST(ToolsExitCodes, HelpListsEachCode) {
  const std::string help = tools::ExitCodesHelp();
  // The blanks around each code keep "  0 " from matching the end of 130.
  for (const char* code : {"  0 ", "  1 ", "  2 ", "  130 "}) {
    EXPECT_NE(help.find(code), std::string::npos) << code;
  }
}

}  // namespace
