#include "registration.h"

#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <system_error>
#include <utility>
#include <vector>

#include "embedded_files.h"
#include "tembrel_names.h"

extern char** environ;

namespace tembrel {
namespace fs = std::filesystem;

namespace {

using contract::kBusName;
constexpr const char* kUnitName = "tembrel.service";

// Texts shown when a service step fails.
constexpr const char* kCannotOpenManager = "サービス マネージャーを開けませんでした";
constexpr const char* kCannotCreateService = "サービスを作成できませんでした";
constexpr const char* kCannotOpenService = "サービスを開けませんでした";
constexpr const char* kCannotDeleteService = "サービスは削除できませんでした";
constexpr const char* kPackageProvidesService =
    "tembrel: the tembrel package already provides the service; nothing written";

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

fs::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return "/";
}

fs::path ThisExecutable() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

bool HasControlCharacter(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// systemd refuses a program path with quotes or backslashes.
bool SystemdTakesProgramPath(const std::string& s) {
  return !s.empty() && !HasControlCharacter(s) && s.find_first_of("\"'\\") == std::string::npos;
}

// Writes the file through a temporary in the same folder, so a reader never
// sees half of it. 0, or the errno of the failing step.
int WriteFile(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return ec.value();
  const fs::path temp = path.string() + ".new";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return errno != 0 ? errno : EIO;
    out.write(content.data(), std::streamsize(content.size()));
    out.flush();
    if (!out) {
      fs::remove(temp, ec);
      return EIO;
    }
  }
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read, ec);
  fs::rename(temp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return ec.value();
  }
  return 0;
}

// Runs a program and waits for it; true when it exits with 0.
bool Run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int r = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (r != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

RegistrationPaths RegistrationPaths::FromEnvironment() {
  RegistrationPaths p;
  // A relative XDG_DATA_HOME is invalid and ignored.
  fs::path data = EnvOr("XDG_DATA_HOME", "");
  p.dataHome = data.is_absolute() ? data : HomeFolder() / ".local/share";
  p.sysroot = fs::absolute(fs::path(EnvOr("TEMBREL_SYSROOT", "/")));
  p.executable = ThisExecutable();
  return p;
}

fs::path RegistrationPaths::SessionServiceFile() const {
  return dataHome / "dbus-1/services" / (std::string(kBusName) + ".service");
}
fs::path RegistrationPaths::SessionContractFile() const {
  return dataHome / "dbus-1/interfaces" / (std::string(kBusName) + ".xml");
}
// -Service writes where the administrator's own files go (/etc, /usr/local);
// /usr/share and /usr/lib belong to the package manager.
fs::path RegistrationPaths::SystemServiceFile() const {
  return sysroot / "usr/local/share/dbus-1/system-services" / (std::string(kBusName) + ".service");
}
fs::path RegistrationPaths::SysusersFile() const { return sysroot / "etc/sysusers.d/tembrel.conf"; }
fs::path RegistrationPaths::BusPolicyFile() const {
  return sysroot / "etc/dbus-1/system.d" / (std::string(kBusName) + ".conf");
}
fs::path RegistrationPaths::UnitFile() const { return sysroot / "etc/systemd/system" / kUnitName; }
fs::path RegistrationPaths::SystemContractFile() const {
  return sysroot / "usr/local/share/dbus-1/interfaces" / (std::string(kBusName) + ".xml");
}
fs::path RegistrationPaths::PackagedServiceFile() const {
  return sysroot / "usr/share/dbus-1/system-services" / (std::string(kBusName) + ".service");
}

bool RegistrationPaths::SysrootIsRoot() const {
  std::error_code ec;
  const fs::path c = fs::weakly_canonical(sysroot, ec);
  return !ec && c == fs::path("/");
}

std::string QuoteForBusExec(const std::string& path) {
  // Two layers: the bus splits Exec= like a shell, where inside double quotes
  // a backslash escapes " and \ (there is no expansion of $ or `); and the
  // file's own syntax takes a backslash only as \\.
  std::string q = "\"";
  for (char c : path) {
    if (c == '"') q += "\\\\\"";
    else if (c == '\\') q += "\\\\\\\\";
    else q += c;
  }
  return q + "\"";
}

std::string QuoteForSystemdExec(const std::string& path) {
  // systemd: C escapes inside double quotes, %% for a literal %. The program
  // path itself gets no $ expansion.
  std::string q = "\"";
  for (char c : path) {
    switch (c) {
      case '"': q += "\\\""; break;
      case '\\': q += "\\\\"; break;
      case '%': q += "%%"; break;
      default: q += c;
    }
  }
  return q + "\"";
}

namespace {

// The template with each placeholder replaced by its value.
std::string Fill(std::string_view text, std::initializer_list<std::pair<std::string_view, std::string>> values) {
  std::string out(text);
  for (const auto& [key, value] : values)
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size()))
      out.replace(at, key.size(), value);
  return out;
}

}  // namespace

std::string SessionServiceText(const fs::path& executable) {
  return Fill(SessionServiceTemplate(), {{"@EXEC@", QuoteForBusExec(executable.string())}});
}

std::string SystemServiceText() { return std::string(SystemServiceFileText()); }

std::string SysusersText() { return std::string(SysusersFileText()); }

std::string BusPolicyText() { return std::string(BusPolicyFileText()); }

std::string UnitText(const fs::path& executable) {
  const std::string exe = executable.string();
  // The program must stay reachable: where it lives below a home folder, homes
  // are made read-only instead of hidden.
  bool inHome = false;
  for (const char* home : {"/home/", "/root/", "/run/user/"})
    if (exe.rfind(home, 0) == 0) inHome = true;
  return Fill(UnitTemplate(), {{"@EXEC_START@", QuoteForSystemdExec(exe)},
                               {"@PROTECT_HOME@", inHome ? "read-only" : "yes"}});
}

Registration::Registration(RegistrationPaths paths, std::ostream& messages)
    : paths_(std::move(paths)), messages_(messages) {}

void Registration::Show(const char* text) { messages_ << text << std::endl; }

bool Registration::SystemdManagesSysroot() const { return paths_.SysrootIsRoot() && sd_booted() > 0; }

bool Registration::ReloadUnits(bool systemd) {
  if (systemd && !Run({"systemctl", "--no-ask-password", "daemon-reload"})) {
    Show(kCannotOpenManager);
    return false;
  }
  return true;
}

bool Registration::IsRegistered() const {
  std::error_code ec;
  return fs::exists(paths_.SessionServiceFile(), ec) || IsServiceMode();
}

bool Registration::IsServiceMode() const {
  std::error_code ec;
  return fs::exists(paths_.SystemServiceFile(), ec) || IsPackaged();
}

bool Registration::IsPackaged() const {
  std::error_code ec;
  return fs::exists(paths_.PackagedServiceFile(), ec);
}

bool Registration::IsServiceInstalled() const {
  std::error_code ec;
  return fs::exists(paths_.UnitFile(), ec);
}

bool Registration::InstallService() {
  if (IsServiceInstalled()) return true;
  const std::string exe = paths_.executable.string();
  const bool systemd = SystemdManagesSysroot();
  if (!SystemdTakesProgramPath(exe) || WriteFile(paths_.SysusersFile(), SysusersText()) != 0) {
    Show(kCannotCreateService);
    return false;
  }
  // The user must exist before the bus reads the policy that names it, and
  // before the unit can start.
  if (systemd && !Run({"systemd-sysusers", paths_.SysusersFile().string()})) {
    Show(kCannotCreateService);
    return false;
  }
  if (WriteFile(paths_.BusPolicyFile(), BusPolicyText()) != 0 ||
      WriteFile(paths_.UnitFile(), UnitText(paths_.executable)) != 0) {
    Show(kCannotCreateService);
    return false;
  }
  return ReloadUnits(systemd);
}

bool Registration::RemoveService() {
  const std::array<fs::path, 5> files = {paths_.SystemServiceFile(), paths_.UnitFile(), paths_.BusPolicyFile(),
                                         paths_.SysusersFile(), paths_.SystemContractFile()};
  bool any = false;
  for (const fs::path& f : files) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(f, ec);
    // A missing folder on the way (ENOENT, ENOTDIR) means the file is not there.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
      Show(kCannotOpenService);
      return false;
    }
    if (fs::exists(st)) any = true;
  }
  if (!any) return true;

  const bool systemd = SystemdManagesSysroot();
  // Ask a running service to stop; neither its result nor the stop is waited for.
  if (systemd) Run({"systemctl", "--no-ask-password", "stop", "--no-block", "--quiet", kUnitName});

  bool removed = true;
  for (const fs::path& f : files) {
    std::error_code ec;
    fs::remove(f, ec);
    if (ec) removed = false;
  }
  if (!removed) {
    Show(kCannotDeleteService);
    return false;
  }
  return ReloadUnits(systemd);
}

int Registration::Register(bool asService) {
  // Copies of our own would override the packaged files without a word.
  if (asService && IsPackaged()) {
    Show(kPackageProvidesService);
    return 0;
  }
  RemoveService();  // every registration first removes an installed service

  const std::string exe = paths_.executable.string();
  if (exe.empty() || HasControlCharacter(exe)) {
    std::cerr << "tembrel: cannot register this program's path\n";
    return EINVAL;
  }
  auto write = [](const fs::path& path, std::string_view text) {
    const int e = WriteFile(path, text);
    if (e != 0) std::cerr << "tembrel: cannot write " << path.string() << ": " << std::strerror(e) << "\n";
    return e;
  };
  if (asService) {
    InstallService();  // its failure is shown, not returned
    if (int e = write(paths_.SystemServiceFile(), SystemServiceText()); e != 0) return e;
    return write(paths_.SystemContractFile(), ContractXml());
  }
  if (int e = write(paths_.SessionServiceFile(), SessionServiceText(paths_.executable)); e != 0) return e;
  return write(paths_.SessionContractFile(), ContractXml());
}

int Registration::Unregister() {
  RemoveService();
  std::error_code ec;
  fs::remove(paths_.SessionServiceFile(), ec);
  fs::remove(paths_.SessionContractFile(), ec);
  return 0;
}

}  // namespace tembrel
