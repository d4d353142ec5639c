/*
 * Turns the command line into ExporterOptions with CLI11. A request for help or the version comes
 * back as text in the result, and any other parse error is thrown as std::invalid_argument with
 * CLI11's message.
 */
#include "exporter_options.h"

#include <CLI/CLI.hpp>

#include <stdexcept>

#include "tembrel_names.h"

namespace tembrel::exporter {

namespace {

// ADDR:PORT with a port 0-65535 (0: a free one, as the tests use it).
std::string CheckListen(const std::string& text) {
  // The last colon splits address and port, so the colons inside [::1]:9746 stay with the address.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    return "--listen wants ADDR:PORT, such as 127.0.0.1:9746";
  const std::string port = text.substr(colon + 1);
  // Digits and length are tested before std::stoul, which therefore cannot throw; 99999 gets that
  // far and fails the range. CLI11 takes an empty result as a pass.
  if (port.find_first_not_of("0123456789") != std::string::npos || port.size() > 5 || std::stoul(port) > 65535)
    return "--listen: '" + port + "' is no port";
  return {};
}

}  // namespace

ParsedOptions ParseOptions(int argc, char** argv) {
  ParsedOptions parsed;
  ExporterOptions& o = parsed.options;
  CLI::App app(std::string("The link-health counters of the gateways served by tembrel (") + contract::kBusName +
                   "), in the Prometheus text format at /metrics.",
               "tembrel-exporter");
  app.footer("See tembrel-exporter(8).");
  app.set_version_flag("--version", std::string("tembrel-exporter ") + TEMBREL_VERSION);
  app.add_option("--listen", o.listen,
                 std::string("The address and port to serve /metrics on (default ") + kDefaultListen + "; port 0: a free one)")
      ->check(CheckListen)
      ->option_text("ADDR:PORT");
  std::string bus;
  app.add_option("--bus", bus,
                 std::string("The bus to find ") + contract::kBusName +
                     " on (default: the session bus when it offers it, else the system bus)")
      ->check(CLI::IsMember({"session", "system"}))
      ->option_text("session|system");
  // The help and version exceptions derive from ParseError, so they must be caught before it.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    parsed.text = app.help();
    return parsed;
  } catch (const CLI::CallForVersion&) {
    parsed.text = app.version() + "\n";
    return parsed;
  } catch (const CLI::ParseError& e) {
    throw std::invalid_argument(e.what());
  }
  // Without --bus neither line applies and o.bus keeps its default.
  if (bus == "session") o.bus = client::BusChoice::kSession;
  if (bus == "system") o.bus = client::BusChoice::kSystem;
  return parsed;
}

}  // namespace tembrel::exporter
