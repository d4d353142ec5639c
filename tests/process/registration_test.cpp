// -RegServer, -Service and -UnregServer as the real program does them, into a
// temporary XDG_DATA_HOME and TEMBREL_SYSROOT.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "bus_client.h"
#include "child_process.h"
#include "notify_listener.h"
#include "private_bus.h"
#include "tembrel_sandbox.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

// Kept as a std::string so that + with the string literals around it works in the paths and
// expected lines below.
const std::string kBusText = contract::kBusName;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Works out where a registration puts its files below one sandbox; building it touches nothing on
// disk. The paths fall into a session and a system set, so that a test can demand one set and rule
// out the other.
struct Files {
  fs::path sessionService, sessionContract;
  fs::path systemService, sysusers, policy, unit, systemContract;

  // Session files go below Data(), system files below Sysroot(). The system activation file and
  // contract sit in usr/local/share, apart from the usr/share copies that InstallPackagedFiles
  // makes.
  explicit Files(const Sandbox& s)
      : sessionService(s.Data() / ("dbus-1/services/" + kBusText + ".service")),
        sessionContract(s.Data() / ("dbus-1/interfaces/" + kBusText + ".xml")),
        systemService(s.Sysroot() / ("usr/local/share/dbus-1/system-services/" + kBusText + ".service")),
        sysusers(s.Sysroot() / "etc/sysusers.d/tembrel.conf"),
        policy(s.Sysroot() / ("etc/dbus-1/system.d/" + kBusText + ".conf")),
        unit(s.Sysroot() / "etc/systemd/system/tembrel.service"),
        systemContract(s.Sysroot() / ("usr/local/share/dbus-1/interfaces/" + kBusText + ".xml")) {}

  std::vector<fs::path> Session() const { return {sessionService, sessionContract}; }
  std::vector<fs::path> System() const { return {systemService, sysusers, policy, unit, systemContract}; }
};

// Not the opposite of NoneExist: with only part of a set on disk both return false, which is why
// some tests check both. An empty list satisfies both.
bool AllExist(const std::vector<fs::path>& files) {
  return std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
}
bool NoneExist(const std::vector<fs::path>& files) {
  return std::none_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); });
}
// Matches a whole line exactly; neither its section nor its position counts.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The expected Exec= and ExecStart= lines need the absolute path with symbolic links resolved.
// canonical throws if the program does not exist, so a missing build shows up as an exception and
// not as a wrong line.
std::string ProgramPath() { return fs::canonical(kTembrel).string(); }

class Registration : public ::testing::Test {
 protected:
  Sandbox sandbox_;
  // Built from sandbox_, so it must stay declared after it: members are initialised in the order
  // of declaration.
  Files files_{sandbox_};
};

TEST_F(Registration, RegServerWritesTheSessionActivationFileAndTheContract) {
  const RunResult r = sandbox_.Run({"-RegServer"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "");

  // Compared as a complete list, so an extra, missing or reordered line fails as well as a wrong
  // one.
  const std::vector<std::string> expected = {"[D-BUS Service]", "Name=" + kBusText,
                                             "Exec=\"" + ProgramPath() + "\""};
  EXPECT_EQ(SignificantLines(files_.sessionService), expected);
  EXPECT_EQ(ReadText(files_.sessionContract), ReadText(TEMBREL_CONTRACT_XML));
  // Session registration must not leave even one file of service mode behind.
  EXPECT_TRUE(NoneExist(files_.System()));
}

TEST_F(Registration, ServiceWritesActivationUserPolicyUnitAndContractBelowTheSysroot) {
  const RunResult r = sandbox_.Run({"-Service"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(NoneExist(files_.Session()));

  // With SystemdService= set, the bus has systemd start the unit and does not run Exec= itself.
  // /bin/false makes sure that a start by any other route fails at once.
  const std::vector<std::string> activation = {"[D-BUS Service]", "Name=" + kBusText, "Exec=/bin/false",
                                               "User=tembrel", "SystemdService=tembrel.service"};
  EXPECT_EQ(SignificantLines(files_.systemService), activation);
  EXPECT_EQ(ReadText(files_.systemContract), ReadText(TEMBREL_CONTRACT_XML));

  // The unit is checked line by line with Has, unlike the activation file above, so it may hold
  // further lines and its order is free.
  const auto unit = SignificantLines(files_.unit);
  const std::vector<std::string> lines = {"[Unit]", "After=dbus.service", "[Service]", "Type=notify",
                                         "BusName=" + kBusText, "User=tembrel", "NoNewPrivileges=yes",
                                         "ProtectSystem=strict", "ProtectHome=yes", "PrivateTmp=yes",
                                         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6"};
  for (const std::string& line : lines)
    EXPECT_TRUE(Has(unit, line)) << line;
  EXPECT_TRUE(Has(unit, "ExecStart=\"" + ProgramPath() + "\""));
  // Without an [Install] section there is nothing for "systemctl enable" to hook into a boot
  // target, so the unit waits for the bus to ask for it.
  EXPECT_FALSE(Has(unit, "[Install]")) << "the service starts on demand only";
}

TEST_F(Registration, UnitPassesSystemdAnalyzeVerify) {
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  // verify exits 0 on mere warnings (unknown keys, bad values), so its output
  // must be empty too.
  ChildProcess verify({"systemd-analyze", "verify", files_.unit.string()}, {{"MANPATH", TEMBREL_MAN_DIR}}, {}, true);
  // Read before the exit code is checked, so that a failure of that check can show what the tool
  // said.
  const std::string output = verify.ReadRest(kDeadline);
  EXPECT_EQ(verify.WaitExit(kDeadline), 0) << output;
  EXPECT_EQ(output, "");
}

TEST_F(Registration, SysusersEntryMakesTheSystemUserAndGroup) {
  if (system("command -v systemd-sysusers >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-sysusers is not installed";
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  // --root makes the tool read the entry written below the sysroot, and --dry-run has it only
  // print what it would create, so the test changes no accounts.
  ChildProcess dry({"systemd-sysusers", "--root=" + sandbox_.Sysroot().string(), "--dry-run"}, {}, {}, true);
  const std::string output = dry.ReadRest(kDeadline);
  EXPECT_EQ(dry.WaitExit(kDeadline), 0) << output;
  EXPECT_THAT(output, HasSubstr("Creating group 'tembrel'"));
  EXPECT_THAT(output, HasSubstr("Creating user 'tembrel'"));
}

TEST_F(Registration, BusPolicyLoadsAndKeepsTheNameFromEveryoneButTembrel) {
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  // A system bus stand-in that reads the written policy after its own
  // allow-all default: it must start (the policy parses), and this test's
  // user, who is not tembrel, must not get the name.
  PrivateBus::Options options;
  options.kind = PrivateBus::Kind::System;
  options.policyDir = files_.policy.parent_path();
  PrivateBus bus(options);
  BusClient client(bus.Address());
  try {
    // Success here is a throw. If the call returns, the next line records the failure.
    client.RequestName(kBusName);
    ADD_FAILURE() << "the policy let a user other than tembrel own the name";
  } catch (const sdbus::Error& e) {
    EXPECT_EQ(e.getName(), "org.freedesktop.DBus.Error.AccessDenied");
  }
  // 1 is the bus's reply for "primary owner". A policy that denied owning names in general would
  // pass the check above but fail here.
  EXPECT_EQ(client.RequestName("io.qel.SomethingElse"), 1u) << "the policy must confine itself to its name";
}

TEST_F(Registration, RegServerAfterServiceRemovesServiceMode) {
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  ASSERT_TRUE(AllExist(files_.System()));
  // The slash spelling is used on purpose here; it must do the same as "-RegServer".
  const RunResult r = sandbox_.Run({"/RegServer"});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  EXPECT_TRUE(NoneExist(files_.System()));
  EXPECT_TRUE(AllExist(files_.Session()));

  // Even as if started by systemd it now serves as a local server, on the
  // session bus, writing to standard output.
  PrivateBus session;
  // NOTIFY_SOCKET is what marks a start by systemd, as the service mode tests use it. With only
  // the session files registered it must not switch the mode, so a path nobody listens on does no
  // harm.
  auto server = sandbox_.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", session.Address()}, {"NOTIFY_SOCKET", "/nowhere"}});
  EXPECT_EQ(server->ReadLine(kDeadline), "Service started");
  EXPECT_TRUE(BusClient(session.Address()).HasOwner(kBusName));
  server->Terminate();
  EXPECT_EQ(server->WaitExit(kDeadline), 0);
}

TEST_F(Registration, UnregServerRemovesEverythingAndExitsZero) {
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  // -Service leaves a session registration alone, so both are there now.
  ASSERT_EQ(sandbox_.Run({"-RegServer"}).exitCode, 0);
  // The second -Service is needed because -RegServer has just removed the system files, as the
  // test above shows. Ending with -RegServer would leave only the session set.
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  ASSERT_TRUE(AllExist(files_.Session()) && AllExist(files_.System()));

  const RunResult r = sandbox_.Run({"-UnregServer"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
  EXPECT_TRUE(NoneExist(files_.Session()));
  EXPECT_TRUE(NoneExist(files_.System()));
  // Exit code 2 shows that the program itself now counts as unregistered, beyond the files being
  // gone.
  EXPECT_EQ(sandbox_.Run({}).exitCode, 2);

  // Nothing left to remove is no failure either.
  EXPECT_EQ(sandbox_.Run({"-UnregServer"}).exitCode, 0);
}

// A known switch followed by another argument, even an empty one, must neither register nor print
// anything, and the program then ends like an unregistered one.
TEST_F(Registration, UnregisteredWithoutSwitchExitsTwoSilently) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-Embedding"}, {"/RegServer", "/s"}, {"-RegServer", ""}}) {
    const RunResult r = sandbox_.Run(args);
    EXPECT_EQ(r.exitCode, 2) << args.size();
    EXPECT_EQ(r.output, "");
  }
  EXPECT_TRUE(NoneExist(files_.Session()));
  EXPECT_TRUE(NoneExist(files_.System()));
}

TEST_F(Registration, SwitchesFromTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    bool session, system;
  };
  // Case does not matter, and neither does "-" or "/". With two arguments the outcome follows the
  // last: "-Service" then "-RegServer" registers the session only, while "/RegServer" then "/s"
  // registers nothing.
  const Case cases[] = {
      {{"/RegServer"}, true, false},        {{"-regserver"}, true, false},
      {{"-SERVICE"}, false, true},          {{"/RegServer", "/s"}, false, false},
      {{"-RegServer", ""}, false, false},   {{"-Service", "-RegServer"}, true, false},
  };
  for (const Case& c : cases) {
    // A fresh sandbox for each case, not the fixture's, because files left by one case would
    // decide the checks of the next.
    Sandbox sandbox;
    Files files(sandbox);
    sandbox.Run(c.args);
    std::string line;
    for (const auto& a : c.args) line += " [" + a + "]";
    // Each set is checked both ways, so a half-written one fails. For "-SERVICE" all system files
    // must exist and no session file may; one stray session file would pass the AllExist check but
    // fail the NoneExist one.
    EXPECT_EQ(AllExist(files.Session()), c.session) << line;
    EXPECT_EQ(NoneExist(files.Session()), !c.session) << line;
    EXPECT_EQ(AllExist(files.System()), c.system) << line;
    EXPECT_EQ(NoneExist(files.System()), !c.system) << line;
  }
}

// A failing service step shows its text on standard error and leaves the exit
// code to the rest of the registration.
TEST_F(Registration, ServiceThatCannotBeCreatedShowsItsText) {
  // A file where the unit's folder should be.
  fs::create_directories(sandbox_.Sysroot() / "etc");
  // The stream is a temporary, closed at the end of this statement, so the file is in place before
  // the program runs. Being a regular file, it keeps etc/systemd/system from being created.
  std::ofstream(sandbox_.Sysroot() / "etc/systemd") << "in the way";
  const RunResult r = sandbox_.Run({"-Service"});
  EXPECT_EQ(r.exitCode, 0);
  // The text says that the service could not be created.
  EXPECT_THAT(r.output, HasSubstr("サービスを作成できませんでした"));
  // Only the unit step fails; the activation file is still written.
  EXPECT_TRUE(fs::exists(files_.systemService));
}

TEST_F(Registration, ServiceThatCannotBeDeletedShowsItsTextAndUnregisterStillExitsZero) {
  ASSERT_EQ(sandbox_.Run({"-Service"}).exitCode, 0);
  fs::remove(files_.unit);
  fs::create_directories(files_.unit / "stuck");  // a non-empty folder cannot be removed as a file
  const RunResult r = sandbox_.Run({"-UnregServer"});
  EXPECT_EQ(r.exitCode, 0);
  // The text says that the service could not be deleted. The activation file must be gone all the
  // same, so one stuck file does not stop the rest of the removal.
  EXPECT_THAT(r.output, HasSubstr("サービスは削除できませんでした"));
  EXPECT_FALSE(fs::exists(files_.systemService));
}

TEST_F(Registration, ServiceThatCannotBeOpenedShowsItsTextAndRegServerGoesOn) {
  fs::create_directories(sandbox_.Sysroot() / "etc");
  fs::create_symlink("systemd", sandbox_.Sysroot() / "etc/systemd");  // a loop: every lookup below fails
  const RunResult r = sandbox_.Run({"-RegServer"});
  EXPECT_EQ(r.exitCode, 0);
  // The text says that the service could not be opened. A lookup that fails is reported
  // differently from a unit that is simply absent, which other -RegServer runs pass over in
  // silence.
  EXPECT_THAT(r.output, HasSubstr("サービスを開けませんでした"));
  EXPECT_TRUE(AllExist(files_.Session()));
}

TEST_F(Registration, RegServerThatCannotWriteFails) {
  fs::create_directories(sandbox_.Data());
  // Both session files belong below dbus-1, so a plain file of that name blocks them both.
  std::ofstream(sandbox_.Data() / "dbus-1") << "in the way";
  const RunResult r = sandbox_.Run({"-RegServer"});
  // An ASSERT, because the next lines dereference the optional, which must not be done when it is
  // empty.
  ASSERT_TRUE(r.exitCode.has_value());
  EXPECT_NE(*r.exitCode, 0);
  EXPECT_NE(*r.exitCode, 2) << "2 would read as \"not registered\"";
}

// The program copied to a path of its own, for the quoting of Exec= lines.
fs::path CopyProgramTo(const Sandbox& sandbox, const std::string& folder) {
  // The folder is one name below the sandbox's own directory, so the copy lives there too. Use a
  // new name for each call: copy_file throws if the target already exists.
  const fs::path dir = fs::path(sandbox.Dir().Path()) / folder;
  fs::create_directories(dir);
  fs::copy_file(kTembrel, dir / "tembrel");
  return dir / "tembrel";
}

TEST_F(Registration, QuotesAProgramPathWithBlanksAndSpecials) {
  const fs::path copy = CopyProgramTo(sandbox_, "a b $HOME %n \"q\\");
  // The third argument is the program to run, so the path written to the file is that of the copy
  // and not of kTembrel.
  ASSERT_EQ(sandbox_.Run({"-RegServer"}, {}, copy.string()).exitCode, 0);
  // Bus activation file: the shell's escapes, each backslash doubled again.
  // (That the bus starts the program from it is an activation test.)
  const std::string base = sandbox_.Dir().Path();
  EXPECT_TRUE(Has(SignificantLines(files_.sessionService),
                  "Exec=\"" + base + "/a b $HOME %n \\\\\"q\\\\\\\\/tembrel\""));
}

TEST_F(Registration, UnitTakesBlanksDollarsAndPercentsInTheProgramPath) {
  const fs::path copy = CopyProgramTo(sandbox_, "a b $HOME %n");
  ASSERT_EQ(sandbox_.Run({"-Service"}, {}, copy.string()).exitCode, 0);
  // systemd expands % specifiers in a unit, and %n would turn into the unit's name, so the percent
  // sign is doubled here although the bus file above keeps it single. The dollar sign is left
  // alone.
  EXPECT_TRUE(Has(SignificantLines(files_.unit),
                  "ExecStart=\"" + std::string(sandbox_.Dir().Path()) + "/a b $HOME %%n/tembrel\""));
  // The skip comes after the check of the line, so the quoting is tested even on machines without
  // the tool.
  if (system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  // systemd itself must find the program from that line.
  ChildProcess verify({"systemd-analyze", "verify", files_.unit.string()}, {{"MANPATH", TEMBREL_MAN_DIR}}, {}, true);
  const std::string output = verify.ReadRest(kDeadline);
  EXPECT_EQ(verify.WaitExit(kDeadline), 0) << output;
  EXPECT_EQ(output, "");
}

TEST_F(Registration, ProgramPathThatSystemdRefusesGivesNoUnit) {
  // systemd takes no quotes or backslashes in a program path.
  const fs::path copy = CopyProgramTo(sandbox_, "it's");
  const RunResult r = sandbox_.Run({"-Service"}, {}, copy.string());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_THAT(r.output, HasSubstr("サービスを作成できませんでした"));
  // A path that cannot be written down is treated like any failed creation: the same text, exit
  // code 0 and no unit left behind.
  EXPECT_FALSE(fs::exists(files_.unit));
}

// The files the Debian package puts below the root, from the data folder the
// program embeds.
std::vector<fs::path> InstallPackagedFiles(const Sandbox& sandbox) {
  const fs::path data = TEMBREL_PROCESS_DATA;
  const fs::path root = sandbox.Sysroot();
  // Source and target pairs. The targets lie in usr/share, usr/lib and lib, so none of them is
  // among the paths of Files::System(), and NoneExist on that set still tells whether the program
  // wrote files of its own.
  const std::pair<fs::path, fs::path> files[] = {
      {data / (kBusText + ".service"), root / ("usr/share/dbus-1/system-services/" + kBusText + ".service")},
      {data / (kBusText + ".conf"), root / ("usr/share/dbus-1/system.d/" + kBusText + ".conf")},
      {data / "tembrel.sysusers", root / "usr/lib/sysusers.d/tembrel.conf"},
      {data / "tembrel.service.in", root / "lib/systemd/system/tembrel.service"},
      {TEMBREL_CONTRACT_XML, root / ("usr/share/dbus-1/interfaces/" + kBusText + ".xml")}};
  std::vector<fs::path> installed;
  for (const auto& [from, to] : files) {
    // Existing folders are fine here, but copy_file throws on an existing file, so call this once
    // per sandbox.
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to);
    installed.push_back(to);
  }
  return installed;
}

TEST_F(Registration, PackagedServiceIsLeftToThePackage) {
  const std::vector<fs::path> packaged = InstallPackagedFiles(sandbox_);
  std::vector<std::string> before;
  for (const fs::path& f : packaged) before.push_back(ReadText(f));
  // Existence is tested before reading, so a deleted file counts as a change. The texts in before
  // were taken ahead of the first run and are matched by index.
  auto unchanged = [&] {
    for (std::size_t i = 0; i < packaged.size(); ++i)
      if (!fs::exists(packaged[i]) || ReadText(packaged[i]) != before[i]) return false;
    return true;
  };

  const RunResult service = sandbox_.Run({"-Service"});
  EXPECT_EQ(service.exitCode, 0);
  EXPECT_THAT(service.output, HasSubstr("package already provides the service"));
  EXPECT_TRUE(NoneExist(files_.System()));
  // The sandbox has no etc of its own because the packaged files do not use it, so even an empty
  // folder there shows an attempt to write.
  EXPECT_FALSE(fs::exists(sandbox_.Sysroot() / "etc")) << "nothing written into /etc";
  EXPECT_TRUE(unchanged());

  // -RegServer and -UnregServer do their own files only.
  ASSERT_EQ(sandbox_.Run({"-RegServer"}).exitCode, 0);
  EXPECT_TRUE(AllExist(files_.Session()));
  EXPECT_EQ(sandbox_.Run({"-UnregServer"}).exitCode, 0);
  EXPECT_TRUE(NoneExist(files_.Session()));
  EXPECT_TRUE(unchanged());
}

TEST_F(Registration, PackagedServiceStartedBySystemdRunsInServiceMode) {
  // No -Service run follows: the packaged files alone must make the program count as registered
  // for service mode.
  InstallPackagedFiles(sandbox_);
  // Must be bound before the program starts, or the READY=1 report would have nowhere to go.
  NotifyListener notify(sandbox_.Dir().File("notify"));
  ASSERT_TRUE(notify.Ok());
  PrivateBus::Options options;
  options.kind = PrivateBus::Kind::System;
  PrivateBus system(options);
  auto service = sandbox_.Start({}, {{"DBUS_SYSTEM_BUS_ADDRESS", system.Address()}, {"NOTIFY_SOCKET", notify.Path()}});
  // The part after << is evaluated only when the wait fails, so the brief read for diagnosis costs
  // nothing on success.
  ASSERT_TRUE(notify.WaitFor("READY=1")) << service->ReadRest(std::chrono::milliseconds(100));
  // Comparing process ids proves that the child itself owns the name.
  EXPECT_EQ(BusClient(system.Address()).OwnerPid(kBusName), service->Pid());
  ASSERT_TRUE(service->Terminate());
  EXPECT_EQ(service->WaitExit(kDeadline), 0);
  EXPECT_EQ(service->ReadRest(kDeadline), "") << "the journal gets the service's texts";

  // Not started by systemd, the packaged service serves as a local server.
  PrivateBus session;
  // The same packaged files as before, but neither NOTIFY_SOCKET nor INVOCATION_ID is passed, so
  // this start must use the session bus and standard output.
  auto local = sandbox_.Start({}, {{"DBUS_SESSION_BUS_ADDRESS", session.Address()}});
  EXPECT_EQ(local->ReadLine(kDeadline), "Service started");
  local->Terminate();
  EXPECT_EQ(local->WaitExit(kDeadline), 0);
}

}  // namespace
}  // namespace tembrel::test
