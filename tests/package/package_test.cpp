// The built Debian packages, unpacked with dpkg-deb -x. The service tests show
// the unpacked packages to this process only, as if installed: a private
// mount namespace lays their /usr over the real one and puts a passwd and
// group with their system users (made by systemd-sysusers from their entries)
// in place. That needs root; without it those tests skip.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "bridge_config.h"
#include "bus_client.h"
#include "child_process.h"
#include "modbus_config.h"
#include "web_config.h"
#include "notify_listener.h"
#include "private_bus.h"
#include "temp_dir.h"
#include "tembrel_sandbox.h"
#include "tembrel_names.h"

namespace tembrel::test {
namespace {

const std::string kBusText = contract::kBusName;

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The multiarch library folder the packages install into.
const std::string kLibDir = std::string("/usr/lib/") + TEMBREL_MULTIARCH;

// Every file of each package; the manual pages compressed as dh installs them.
const std::map<std::string, std::set<std::string>> kExpectedFiles = {
    {"tembrel",
     {"/lib/systemd/system/tembrel.service", "/usr/bin/tembrel", "/usr/bin/tembrelctl", "/usr/lib/sysusers.d/tembrel.conf",
      "/usr/share/bash-completion/completions/tembrelctl", "/usr/share/man/man1/tembrelctl.1.gz",
      "/usr/share/dbus-1/interfaces/" + kBusText + ".xml", "/usr/share/dbus-1/system-services/" + kBusText + ".service",
      "/usr/share/dbus-1/system.d/" + kBusText + ".conf", "/usr/share/doc/tembrel/changelog.gz",
      "/usr/share/doc/tembrel/copyright", "/usr/share/man/man8/tembrel.8.gz"}},
    {"orlenda",
     {"/usr/bin/orlenda", "/usr/share/applications/orlenda.desktop", "/usr/share/doc/orlenda/changelog.gz",
      "/usr/share/doc/orlenda/copyright", "/usr/share/icons/hicolor/16x16/apps/orlenda.png",
      "/usr/share/icons/hicolor/32x32/apps/orlenda.png", "/usr/share/man/man1/orlenda.1.gz"}},
    {"tembrel-mqtt",
     {"/etc/tembrel/mqtt.ini", "/lib/systemd/system/tembrel-mqtt.service", "/usr/bin/tembrel-mqtt",
      "/usr/lib/sysusers.d/tembrel-mqtt.conf", "/usr/share/doc/tembrel-mqtt/changelog.gz",
      "/usr/share/doc/tembrel-mqtt/copyright", "/usr/share/doc/tembrel-mqtt/examples/mqtt.ini",
      "/usr/share/man/man8/tembrel-mqtt.8.gz"}},
    {"tembrel-modbus",
     {"/etc/tembrel/modbus.ini", "/lib/systemd/system/tembrel-modbus.service", "/usr/bin/tembrel-modbus",
      "/usr/lib/sysusers.d/tembrel-modbus.conf", "/usr/share/doc/tembrel-modbus/changelog.gz",
      "/usr/share/doc/tembrel-modbus/copyright", "/usr/share/doc/tembrel-modbus/examples/modbus.ini",
      "/usr/share/man/man8/tembrel-modbus.8.gz"}},
    {"tembrel-web",
     {"/etc/tembrel/web.ini", "/lib/systemd/system/tembrel-web.service", "/usr/bin/tembrel-web",
      "/usr/lib/sysusers.d/tembrel-web.conf", "/usr/share/doc/tembrel-web/changelog.gz",
      "/usr/share/doc/tembrel-web/copyright", "/usr/share/doc/tembrel-web/examples/web.ini",
      "/usr/share/man/man8/tembrel-web.8.gz", kLibDir + "/tembrel-web/libssl.so",
      kLibDir + "/tembrel-web/libcrypto.so"}},
    {"tembrel-exporter",
     {"/lib/systemd/system/tembrel-exporter.service", "/usr/bin/tembrel-exporter",
      "/usr/lib/sysusers.d/tembrel-exporter.conf", "/usr/share/doc/tembrel-exporter/changelog.gz",
      "/usr/share/doc/tembrel-exporter/copyright", "/usr/share/man/man8/tembrel-exporter.8.gz"}},
    {"qel-gateway-sim",
     {"/usr/bin/qel-gateway-sim", "/usr/share/doc/qel-gateway-sim/changelog.gz",
      "/usr/share/doc/qel-gateway-sim/copyright", "/usr/share/man/man1/qel-gateway-sim.1.gz"}},
    {"libtembrel-image1",
     {kLibDir + "/libtembrel-image.so.1", kLibDir + "/libtembrel-image.so.1.2.0",
      "/usr/share/doc/libtembrel-image1/changelog.gz", "/usr/share/doc/libtembrel-image1/copyright"}},
    {"libtembrel-image-dev",
     {"/usr/include/tembrel/tembrel_image.h", "/usr/include/tembrel/tembrel_image_layout.h",
      kLibDir + "/libtembrel-image.so", kLibDir + "/pkgconfig/tembrel-image.pc",
      "/usr/share/doc/libtembrel-image-dev/changelog.gz", "/usr/share/doc/libtembrel-image-dev/copyright"}},
};

// The systemd units the packages ship, by package.
const std::map<std::string, std::vector<std::string>> kUnits = {
    {"tembrel", {"/lib/systemd/system/tembrel.service"}},
    {"tembrel-mqtt", {"/lib/systemd/system/tembrel-mqtt.service"}},
    {"tembrel-modbus", {"/lib/systemd/system/tembrel-modbus.service"}},
    {"tembrel-web", {"/lib/systemd/system/tembrel-web.service"}},
    {"tembrel-exporter", {"/lib/systemd/system/tembrel-exporter.service"}}};

// The folder scripts/package built into; empty when not set.
fs::path PackagesDir() {
  const char* dir = std::getenv("TEMBREL_PACKAGES");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

// Runs a program to its end; its standard output and error, and the exit code.
std::pair<int, std::string> RunTool(const std::vector<std::string>& argv, const ChildProcess::Env& env = {}) {
  ChildProcess child(argv, env, {}, true);
  std::string output = child.ReadRest(kDeadline);
  return {child.WaitExit(kDeadline).value_or(-1), output};
}

// The value of the first "Key=" line of a unit or activation file.
std::string Value(const fs::path& file, const std::string& key) {
  for (const std::string& line : SignificantLines(file))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// The packages of the build, each unpacked into a folder of its own, once per
// process.
struct Unpacked {
  TempDir dir{"tembrel-packages"};
  std::map<std::string, fs::path> roots;
  std::map<std::string, fs::path> debs;

  Unpacked() {
    fs::permissions(dir.Path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(PackagesDir(), ec)) {
      const std::string file = entry.path().filename().string();
      if (entry.path().extension() != ".deb" || file.find("-dbgsym_") != std::string::npos) continue;
      const std::string name = file.substr(0, file.find('_'));
      const fs::path root = fs::path(dir.Path()) / name;
      if (RunTool({"dpkg-deb", "-x", entry.path().string(), root.string()}).first == 0) roots[name] = root;
      debs[name] = entry.path();
    }
  }
  static Unpacked& Get() {
    static Unpacked unpacked;
    return unpacked;
  }
};

class Packages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PackagesDir().empty()) GTEST_SKIP() << "scripts/package runs these on the packages it builds";
    if (Unpacked::Get().roots.empty()) FAIL() << "no packages in " << PackagesDir();
  }

  static const fs::path& Root(const std::string& package) { return Unpacked::Get().roots.at(package); }
};

TEST_F(Packages, EachHoldsExactlyItsFiles) {
  std::set<std::string> built;
  for (const auto& [name, root] : Unpacked::Get().roots) {
    built.insert(name);
    auto expected = kExpectedFiles.find(name);
    if (expected == kExpectedFiles.end()) {
      ADD_FAILURE() << "a package the test does not know: " << name;
      continue;
    }
    std::set<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      // Lexically: fs::relative would resolve a library's soname link to its target.
      if (!entry.is_directory()) files.insert("/" + entry.path().lexically_relative(root).string());
    EXPECT_EQ(files, expected->second) << name;
  }
  for (const auto& [name, files] : kExpectedFiles) EXPECT_TRUE(built.count(name)) << "not built: " << name;
}

TEST_F(Packages, ActivationFileLeavesStartingToSystemd) {
  const fs::path file = Root("tembrel") / ("usr/share/dbus-1/system-services/" + kBusText + ".service");
  const std::vector<std::string> expected = {"[D-BUS Service]", "Name=" + kBusText, "Exec=/bin/false",
                                             "User=tembrel", "SystemdService=tembrel.service"};
  EXPECT_EQ(SignificantLines(file), expected);
  const fs::path unit = Root("tembrel") / "lib/systemd/system/tembrel.service";
  EXPECT_EQ(Value(unit, "BusName"), contract::kBusName);
  EXPECT_EQ(Value(unit, "User"), "tembrel");
  EXPECT_THAT(SignificantLines(unit), ::testing::Not(::testing::Contains("[Install]")));
}

TEST_F(Packages, BridgeConfigurationIsAConffileThatLoads) {
  const auto [code, conffiles] = RunTool({"dpkg-deb", "--info", Unpacked::Get().debs.at("tembrel-mqtt").string(),
                                          "conffiles"});
  EXPECT_EQ(code, 0) << conffiles;
  EXPECT_EQ(conffiles, "/etc/tembrel/mqtt.ini\n");
  const fs::path config = Root("tembrel-mqtt") / "etc/tembrel/mqtt.ini";
  EXPECT_EQ(ReadText(config), ReadText(Root("tembrel-mqtt") / "usr/share/doc/tembrel-mqtt/examples/mqtt.ini"));
  // The file the unit names, and one the bridge takes as it is.
  EXPECT_THAT(Value(Root("tembrel-mqtt") / "lib/systemd/system/tembrel-mqtt.service", "ExecStart"),
              ::testing::EndsWith(" --config /etc/tembrel/mqtt.ini"));
  try {
    EXPECT_EQ(LoadBridgeConfig(config.string()).gateways.size(), 1u);
  } catch (const ConfigError& e) {
    ADD_FAILURE() << e.what();
  }
}

TEST_F(Packages, ModbusConfigurationIsAConffileThatLoadsAndTheUnitMayBindPort502) {
  const auto [code, conffiles] = RunTool({"dpkg-deb", "--info", Unpacked::Get().debs.at("tembrel-modbus").string(),
                                          "conffiles"});
  EXPECT_EQ(code, 0) << conffiles;
  EXPECT_EQ(conffiles, "/etc/tembrel/modbus.ini\n");
  const fs::path config = Root("tembrel-modbus") / "etc/tembrel/modbus.ini";
  EXPECT_EQ(ReadText(config), ReadText(Root("tembrel-modbus") / "usr/share/doc/tembrel-modbus/examples/modbus.ini"));
  const fs::path unit = Root("tembrel-modbus") / "lib/systemd/system/tembrel-modbus.service";
  EXPECT_THAT(Value(unit, "ExecStart"), ::testing::EndsWith(" --config /etc/tembrel/modbus.ini"));
  EXPECT_EQ(Value(unit, "AmbientCapabilities"), "CAP_NET_BIND_SERVICE");
  EXPECT_EQ(Value(unit, "SupplementaryGroups"), "tembrel");
  try {
    const modbus::ModbusConfig loaded = modbus::LoadModbusConfig(config.string());
    EXPECT_EQ(loaded.server.port, 502);
    EXPECT_EQ(loaded.units.size(), 1u);
  } catch (const modbus::ConfigError& e) {
    ADD_FAILURE() << e.what();
  }
}

TEST_F(Packages, WebConfigurationIsAConffileThatLoadsOnLoopback) {
  const auto [code, conffiles] = RunTool({"dpkg-deb", "--info", Unpacked::Get().debs.at("tembrel-web").string(),
                                          "conffiles"});
  EXPECT_EQ(code, 0) << conffiles;
  EXPECT_EQ(conffiles, "/etc/tembrel/web.ini\n");
  const fs::path config = Root("tembrel-web") / "etc/tembrel/web.ini";
  EXPECT_EQ(ReadText(config), ReadText(Root("tembrel-web") / "usr/share/doc/tembrel-web/examples/web.ini"));
  const fs::path unit = Root("tembrel-web") / "lib/systemd/system/tembrel-web.service";
  EXPECT_THAT(Value(unit, "ExecStart"), ::testing::EndsWith(" --config /etc/tembrel/web.ini"));
  EXPECT_EQ(Value(unit, "SupplementaryGroups"), "tembrel");
  try {
    const WebConfig loaded = LoadWebConfig(config.string());
    EXPECT_TRUE(loaded.listen.Loopback());
    EXPECT_TRUE(loaded.passwordFile.empty()) << "no built-in password";
  } catch (const ConfigError& e) {
    ADD_FAILURE() << e.what();
  }
}

// civetweb loads OpenSSL by the bare names libssl.so and libcrypto.so: the
// program finds the package's own two, which carry those sonames, through
// its run path, and needs no development package.
TEST_F(Packages, WebFindsItsOpenSslNameLibrariesThroughItsRunPath) {
  const std::string dir = kLibDir + "/tembrel-web";
  const auto [code, dynamic] = RunTool({"readelf", "-d", (Root("tembrel-web") / "usr/bin/tembrel-web").string()});
  ASSERT_EQ(code, 0) << dynamic;
  EXPECT_THAT(dynamic, HasSubstr("(RUNPATH)            Library runpath: [" + dir + "]"));
  for (const std::string name : {"libssl.so", "libcrypto.so"}) {
    EXPECT_THAT(dynamic, HasSubstr("Shared library: [" + name + "]"));
    const auto [libCode, lib] = RunTool({"readelf", "-d", (Root("tembrel-web") / dir.substr(1) / name).string()});
    EXPECT_EQ(libCode, 0) << lib;
    EXPECT_THAT(lib, HasSubstr("Library soname: [" + name + "]"));
    EXPECT_THAT(lib, HasSubstr("Shared library: [" + name + ".3]")) << "the real OpenSSL 3 beneath";
  }
}

// The packages as if installed, in this process's own mount namespace: their
// /usr over the real one (their /lib merged into /usr/lib, as on a merged-/usr
// system), and /etc/passwd and /etc/group with the packages' system users and
// two test users: a member of group tembrel and a stranger.
class InstalledService : public Packages {
 protected:
  static void SetUpTestSuite() {
    if (Unpacked::Get().roots.count("tembrel") == 0) return;
    if (geteuid() != 0) {
      *why_ = "needs root for a mount namespace and other users";
      return;
    }
    const fs::path stage = fs::path(Unpacked::Get().dir.Path()) / "installed";
    fs::create_directories(stage / "usr/lib");
    // Links as links: the -dev package's .so points into the library package.
    const auto copy = fs::copy_options::recursive | fs::copy_options::copy_symlinks;
    for (const auto& [name, root] : Unpacked::Get().roots) {
      fs::copy(root / "usr", stage / "usr", copy);
      if (fs::exists(root / "lib")) fs::copy(root / "lib", stage / "usr/lib", copy);
    }
    // The packages' sysusers entries (in usr/lib/sysusers.d) and two test users.
    const fs::path etc = stage / "etc";
    fs::create_directories(etc / "sysusers.d");
    for (const char* f : {"passwd", "group"}) fs::copy_file(fs::path("/etc") / f, etc / f);
    std::ofstream(etc / "sysusers.d/test.conf") << "u tembrel-member - \"member of group tembrel\"\n"
                                                   "m tembrel-member tembrel\n"
                                                   "u tembrel-stranger - \"no member\"\n";
    const auto [code, output] = RunTool({"systemd-sysusers", "--root=" + stage.string()});
    if (code != 0) {
      *why_ = "systemd-sysusers failed: " + output;
      return;
    }
    const std::string lower = "lowerdir=" + (stage / "usr").string() + ":/usr";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("overlay", "/usr", "overlay", MS_RDONLY, lower.c_str()) != 0 ||
        mount((etc / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount((etc / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      *why_ = std::string("no private mount namespace with an overlay: ") + std::strerror(errno);
      return;
    }
    ready_ = true;
  }

  void SetUp() override {
    Packages::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!ready_) GTEST_SKIP() << *why_;
  }

  // Runs a program as another user, as setpriv switches to it.
  static std::vector<std::string> As(const std::string& user, std::vector<std::string> argv) {
    std::vector<std::string> all = {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  static inline bool ready_ = false;
  static inline std::string* why_ = new std::string;
};

TEST_F(InstalledService, UnitsPassSystemdAnalyzeVerify) {
  for (const auto& [package, units] : kUnits)
    for (const std::string& unit : units) {
      // Its Documentation= page must be found too.
      const auto [code, output] = RunTool({"systemd-analyze", "verify", unit});
      EXPECT_EQ(code, 0) << unit << ": " << output;
      EXPECT_EQ(output, "") << unit;
    }
}

// A socket other users may reach: the bus's and the notify socket.
void OpenToAll(const fs::path& socket) {
  fs::permissions(socket.parent_path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(socket, fs::perms::all);
}

TEST_F(InstalledService, StartedAsSystemdStartsItReachesReadyAndOnlyRootAndGroupTembrelMayCall) {
  // A system bus with the package's policy.
  PrivateBus::Options options;
  options.kind = PrivateBus::Kind::System;
  // Only the package's policy, not the machine's others: the unpacked folder.
  options.policyDir = Root("tembrel") / "usr/share/dbus-1/system.d";
  PrivateBus bus(options);
  const std::string address = bus.Address();
  const std::string path = address.substr(address.find("path=") + 5, address.find(',') - address.find("path=") - 5);
  OpenToAll(path);

  TempDir run("tembrel-run");
  NotifyListener notify(run.File("notify"));
  ASSERT_TRUE(notify.Ok());
  OpenToAll(notify.Path());

  // What systemd gives the unit's process: its user and group, no new
  // privileges, a clean environment with the unit's Environment= lines.
  const fs::path unit = "/lib/systemd/system/tembrel.service";
  const std::string user = Value(unit, "User");
  ASSERT_EQ(Value(unit, "Group"), user);
  std::vector<std::string> start = {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups",
                                    "--no-new-privs", "env", "-i", "PATH=/usr/local/bin:/usr/bin:/bin",
                                    "HOME=/", "USER=" + user, "LOGNAME=" + user,
                                    "INVOCATION_ID=0123456789abcdef0123456789abcdef",
                                    "NOTIFY_SOCKET=" + notify.Path(), "DBUS_SYSTEM_BUS_ADDRESS=" + address};
  for (const std::string& line : SignificantLines(unit))
    if (line.rfind("Environment=", 0) == 0) start.push_back(line.substr(12));
  const std::string exec = Value(unit, "ExecStart");
  ASSERT_EQ(exec, "/usr/bin/tembrel") << "a plain path, no arguments";
  start.push_back(exec);

  // Anybody else may not take the name.
  std::vector<std::string> stranger = As("tembrel-stranger", {exec});
  const auto [strangerCode, strangerOutput] =
      RunTool(stranger, {{"DBUS_SYSTEM_BUS_ADDRESS", address}, {"INVOCATION_ID", "1"}});
  EXPECT_NE(strangerCode, 0);
  EXPECT_THAT(strangerOutput, HasSubstr("Failed to request bus name"));

  ChildProcess service(start, {}, {}, true);
  ASSERT_TRUE(notify.WaitFor("READY=1")) << service.ReadRest(std::chrono::milliseconds(200));
  BusClient client(address);
  EXPECT_EQ(client.OwnerPid(kBusName), service.Pid());

  const std::vector<std::string> call = {"dbus-send", "--system", "--print-reply", "--dest=" + kBusText,
                                         contract::kVekIoServerPath,
                                         std::string(iface::kClassFactory) + ".CreateInstance"};
  const ChildProcess::Env env = {{"DBUS_SYSTEM_BUS_ADDRESS", address}};
  struct Caller {
    std::string user;
    bool admitted;
  };
  // The bridge's, the Modbus face's, the exporter's and the web console's users are members by their sysusers entries.
  for (const Caller& c : {Caller{"root", true}, Caller{"tembrel-member", true}, Caller{"tembrel-mqtt", true},
                          Caller{"tembrel-modbus", true}, Caller{"tembrel-exporter", true}, Caller{"tembrel-web", true},
                          Caller{"tembrel-stranger", false}}) {
    const auto [code, output] = RunTool(As(c.user, call), env);
    if (c.admitted) {
      EXPECT_EQ(code, 0) << c.user << ": " << output;
      EXPECT_THAT(output, HasSubstr(std::string("object path \"") + contract::kVekIoServerPath + "/")) << c.user;
    } else {
      EXPECT_NE(code, 0) << c.user;
      EXPECT_THAT(output, HasSubstr("org.freedesktop.DBus.Error.AccessDenied")) << c.user;
    }
  }

  ASSERT_TRUE(service.Terminate());
  EXPECT_TRUE(notify.WaitFor("STOPPING=1"));
  EXPECT_EQ(service.WaitExit(kDeadline), 0);
}

}  // namespace
}  // namespace tembrel::test
