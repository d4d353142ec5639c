#pragma once
// The commands of tembrelctl, each opening what it needs, doing its work and
// releasing its references before it returns the exit code.
#include "ctl_options.h"
#include "output.h"

namespace tembrel::ctl {

// Raises CtlError.
int RunCommand(const CtlOptions& options, const Output& out);

}  // namespace tembrel::ctl
