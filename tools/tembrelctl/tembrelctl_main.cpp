// tembrelctl: the gateways served by tembrel, from the shell.
#include "commands.h"
#include "ctl_options.h"
#include "output.h"

using namespace tembrel::ctl;

int main(int argc, char** argv) {
  ParsedCommandLine parsed;
  try {
    parsed = ParseCommandLine(argc, argv);
  } catch (const CtlError& e) {
    // The options are not filled in when parsing fails, so the raw arguments are searched for the
    // JSON choice.
    Output(JsonAsked(argc, argv)).Usage(e);
    return e.Code();
  }
  if (parsed.help) {
    std::fputs(parsed.help->c_str(), stdout);
    return kExitOk;
  }
  const Output out(parsed.options.json);
  try {
    return RunCommand(parsed.options, out);
  } catch (const CtlError& e) {
    // RunCommand can raise usage errors too, such as a malformed point; they are reported like
    // those from parsing.
    if (e.Code() == kExitUsage)
      out.Usage(e);
    else
      out.Error(e);
    return e.Code();
  }
}
