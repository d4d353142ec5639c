// Registration of tembrel: as a local server on the session bus (bus
// activation file and contract under $XDG_DATA_HOME), or as a systemd service
// on the system bus (files below $TEMBREL_SYSROOT). The Debian package
// provides the service itself; its activation file under /usr/share marks it.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

namespace tembrel {

struct RegistrationPaths {
  std::filesystem::path dataHome;    // $XDG_DATA_HOME, else ~/.local/share
  std::filesystem::path sysroot;     // $TEMBREL_SYSROOT, else /
  std::filesystem::path executable;  // this program, absolute

  static RegistrationPaths FromEnvironment();

  // Local server.
  std::filesystem::path SessionServiceFile() const;
  std::filesystem::path SessionContractFile() const;
  // Service: the activation file also marks service mode.
  std::filesystem::path SystemServiceFile() const;
  std::filesystem::path SysusersFile() const;
  std::filesystem::path BusPolicyFile() const;
  std::filesystem::path UnitFile() const;
  std::filesystem::path SystemContractFile() const;
  // The activation file the package installs: never written or removed here.
  std::filesystem::path PackagedServiceFile() const;

  bool SysrootIsRoot() const;
};

// File contents as written.
std::string SessionServiceText(const std::filesystem::path& executable);
std::string SystemServiceText();
std::string SysusersText();
std::string BusPolicyText();
std::string UnitText(const std::filesystem::path& executable);

// Quoting of a program path for the Exec= line of a bus activation file and
// for systemd's ExecStart=.
std::string QuoteForBusExec(const std::string& path);
std::string QuoteForSystemdExec(const std::string& path);

class Registration {
 public:
  // messages: where a failing service step shows its text.
  Registration(RegistrationPaths paths, std::ostream& messages);

  // -RegServer (asService false) or -Service: removes the service first, then
  // registers. The exit code: 0, or the errno of the file that could not be
  // written. A failing service step shows its text and changes nothing of it.
  // With the package installed, -Service says so and changes nothing.
  int Register(bool asService);
  // -UnregServer: removes everything it wrote (never the package's files);
  // always 0.
  int Unregister();

  // Either registration is there (the session activation file, or service
  // mode).
  bool IsRegistered() const;
  // The service-mode registration is there: the system activation file
  // written by -Service or the packaged one.
  bool IsServiceMode() const;
  // The package provides the service: -Service writes nothing.
  bool IsPackaged() const;

  const RegistrationPaths& Paths() const { return paths_; }

 private:
  bool IsServiceInstalled() const;
  bool InstallService();
  bool RemoveService();
  bool SystemdManagesSysroot() const;
  void Show(const char* text);
  // systemd reads the unit files again, where it manages the root.
  bool ReloadUnits(bool systemd);

  RegistrationPaths paths_;
  std::ostream& messages_;
};

}  // namespace tembrel
