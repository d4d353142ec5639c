/*
 * Turns argv into a CtlOptions with CLI11. ParseCommandLine binds options and positionals to
 * fields of the result, so app.parse fills them in place, and afterwards it checks the rules that
 * span several options. Commands share fields such as points, assignments and force, which works
 * because exactly one command is accepted per run. Point and assignment texts are only collected
 * here, their form is not checked. A help request is a normal return with help set, while bad
 * input leaves as a CtlError with kExitUsage.
 */
#include "ctl_options.h"

#include <CLI/CLI.hpp>

#include <cstring>
#include <utility>
#include <vector>

#include "ctl_error.h"
#include "tembrel_names.h"

namespace tembrel::ctl {

namespace {

// Spells out the values of ExitCode in ctl_error.h by hand, so a change to that enum has to be
// repeated here.
constexpr const char* kFooter =
    "Exit codes: 0 success, 1 the gateway or the server reported a failure, 2 usage error,\n"
    "3 no service found or the bus refused, 4 access denied, 5 watch ended by --idle-timeout.\n"
    "See tembrelctl(1).";

}  // namespace

// The result is built in parsed, and the CLI11 app keeps references into it and into the local
// bus. Both therefore have to outlive app.parse, and the fields hold their defaults from
// ctl_options.h until then.
ParsedCommandLine ParseCommandLine(int argc, char** argv) {
  ParsedCommandLine parsed;
  CtlOptions& o = parsed.options;

  CLI::App app(std::string("The gateways served by tembrel (") + tembrel::contract::kBusName + "), from the shell.",
               "tembrelctl");
  app.footer(kFooter);
  app.get_formatter()->label("SUBCOMMAND", "COMMAND");
  app.get_formatter()->label("SUBCOMMANDS", "COMMANDS");
  app.require_subcommand(1, 1);
  // Subcommands copy this setting when they are created, so it has to be set before the first
  // add_subcommand.
  app.fallthrough();  // the global options may also follow the command

  // Read as text because --bus offers only two words. An empty string after the parse means the
  // option was not given, and o.bus then stays kEither.
  std::string bus;
  app.add_option("--bus", bus,
                 std::string("The bus to find ") + tembrel::contract::kBusName +
                     " on (default: the session bus when it offers it, else the system bus)")
      ->check(CLI::IsMember({"session", "system"}))
      ->option_text("session|system");
  // The environment variable is consulted only when -g is absent, so the command line wins. The
  // option is not marked required because list and stats work without it; the check after the
  // parse covers the others.
  app.add_option("-g,--gateway", o.gateway, "The gateway's address text, passed to OpenComm as it is (HOST or HOST:PORT)")
      ->envname("TEMBREL_GATEWAY")
      ->option_text("TEXT");
  app.add_option("-a,--allocation", o.allocation, "The I/O allocation text")
      ->capture_default_str()
      ->option_text("TEXT");
  // capture_default_str takes the default shown in the help from the field's current value, here
  // 500, so the help follows ctl_options.h. The range includes both ends.
  app.add_option("-t,--timeout", o.timeoutMs, "The gateway's time-out in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(1, 600000))
      ->option_text("MS");
  app.add_flag("--json", o.json, "Print one JSON object (watch: one a line); errors as a JSON object on standard error");

  app.add_subcommand("info", "The server's version and the gateway's address, point count, allocation, state and holders");
  app.add_subcommand("status", "The gateway's state bits");
  CLI::App* get = app.add_subcommand("get", "Read the inputs: one Read, the points, ranges (up to 32 wide) or lists named");
  get->add_option("POINTS", o.points, "Points such as 5, ranges such as 8-15, lists such as 0,5,8-15")->required();
  get->add_flag("--numeric", o.numeric, "Print the values only");
  CLI::App* set = app.add_subcommand("set", "Write outputs: one Write with a mask, done once the gateway confirmed");
  set->add_option("ASSIGNMENTS", o.assignments, "POINT=0|1|on|off, or RANGE=NUMBER such as 8-15=0xa5")->required();
  CLI::App* watch = app.add_subcommand("watch", "Subscribe and print a line per change of the inputs named (all when none) and of the state");
  watch->add_option("POINTS", o.points, "Points, ranges or lists to watch");
  watch->add_option("--period", o.periodMs, "The scan period in milliseconds")
      ->capture_default_str()
      ->check(CLI::Range(1, 60000))
      ->option_text("MS");
  watch->add_option("-n,--count", o.events, "End after N events")->check(CLI::PositiveNumber)->option_text("N");
  watch->add_option("--idle-timeout", o.idleTimeoutS, "End with exit code 5 after S seconds without an event")
      ->check(CLI::PositiveNumber)
      ->option_text("S");
  CLI::App* ids = app.add_subcommand("ids", "The terminal IDs the gateway has registered");
  ids->add_flag("--abnormal", o.abnormal, "The abnormal terminal IDs instead");
  // The three commands can share o.force since only one of them can be parsed. The flag is not
  // required() here, so that leaving it out gives the explanation below instead of CLI11's own
  // message.
  for (const auto& [name, what] : std::vector<std::pair<std::string, std::string>>{
           {"start", "Start the field bus"}, {"stop", "Stop the field bus"}, {"sizing", "Run a sizing pass"}}) {
    CLI::App* c = app.add_subcommand(name, what + " (needs --force)");
    c->add_flag("--force", o.force, "Do it: the command changes the field bus");
  }
  app.add_subcommand("hold", "Keep a reference to the gateway (outputs and the running field bus stay) until SIGINT or SIGTERM");
  app.add_subcommand("list", "The server's live connections: address, holders, subscribers");
  CLI::App* stats = app.add_subcommand("stats", "The link-health counters of every live connection, as a table");
  stats->add_option("--watch", o.statsWatchS, "Every S seconds, the counters as rates per second until SIGINT or SIGTERM")
      ->check(CLI::Range(0.01, 86400.0))
      ->option_text("S");
  stats->add_option("-n,--count", o.statsReports, "With --watch, end after N reports")
      ->check(CLI::PositiveNumber)
      ->option_text("N");
  app.add_subcommand("safety", "The outputs' fail-safe: owner, lease, flags, time left, whether tripped, trips, last reason");
  CLI::App* arm = app.add_subcommand(
      "arm", "Own the outputs with a lease, kept at a third of it until SIGINT or SIGTERM; lost, the safe values go out");
  arm->add_option("SAFE", o.assignments, "The safe values: POINT=0|1|on|off, or RANGE=NUMBER such as 32-39=0")
      ->required();
  // Being required, --lease always replaces the initial 0 of leaseMs for arm, and the range keeps
  // it between 10 ms and one minute.
  arm->add_option("--lease", o.leaseMs, "The lease in milliseconds")
      ->required()
      ->check(CLI::Range(10, 60000))
      ->option_text("MS");
  arm->add_flag("--latch", o.latch, "After a trip the safe state holds until 'tembrelctl clear'");
  arm->add_flag("--exclusive", o.exclusive, "While armed, writes by any other client fail");
  app.add_subcommand("clear", "End a latched safe state: the outputs take writes again");
  // With a filter get_subcommands returns the declared commands, without one only those parsed.
  // This has to follow the last add_subcommand, or a later command would be listed under another
  // heading.
  for (CLI::App* c : app.get_subcommands([](CLI::App*) { return true; })) c->group("Commands");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // CLI11 derives its help signals from ParseError, so they have to be caught ahead of it.
    // app.help() describes the command already parsed, if there is one. The return skips
    // everything below, so command is still empty and callers must look at help before they use
    // the options.
    parsed.help = app.help();
    return parsed;
  } catch (const CLI::CallForAllHelp&) {
    parsed.help = app.help("", CLI::AppFormatMode::All);
    return parsed;
  } catch (const CLI::ParseError& e) {
    // A word that is no command is left over when no command was found.
    if (app.get_subcommands().empty() && !app.remaining().empty())
      throw UsageError("'" + app.remaining().front() + "' is not a command");
    throw UsageError(e.what());
  }

  // front() cannot fail, as require_subcommand(1, 1) has already refused a line with no command.
  o.command = app.get_subcommands().front()->get_name();
  if (bus == "session") o.bus = BusChoice::kSession;
  if (bus == "system") o.bus = BusChoice::kSystem;
  if ((o.command == "start" || o.command == "stop" || o.command == "sizing") && !o.force)
    throw UsageError(o.command + " changes the field bus: add --force to do it");
  // Both are optionals, so this tests whether the options were given, not their values.
  if (o.statsReports && !o.statsWatchS) throw UsageError("stats -n counts the reports of --watch: add --watch S");
  if (o.command != "list" && o.command != "stats" && o.gateway.empty())
    throw UsageError(o.command + " needs a gateway: -g ADDRESS or TEMBREL_GATEWAY");
  return parsed;
}

// Reads the raw words and depends on no result of ParseCommandLine, which returns nothing when it
// throws. Position does not matter, so --json is found before or after the command.
bool JsonAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--json") == 0) return true;
  return false;
}

}  // namespace tembrel::ctl
