#pragma once
// The fail-safe of the gateway's outputs from the shell: safety prints its
// state, arm owns the outputs with a lease kept until SIGINT or SIGTERM (a
// dead-man's switch for commissioning), clear ends a latched safe state.
#include "ctl_options.h"
#include "gateway_session.h"
#include "output.h"

namespace tembrel::ctl {

int SafetyCommand(GatewaySession& s, const CtlOptions& o, const Output& out);
int ArmCommand(GatewaySession& s, const CtlOptions& o, const Output& out);
int ClearCommand(GatewaySession& s, const CtlOptions& o, const Output& out);

}  // namespace tembrel::ctl
