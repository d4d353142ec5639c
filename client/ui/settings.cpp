/*
 * Fills Settings from the environment and then the command line, so a later source overrides an
 * earlier one. Parsing stops at the first mistake with a reason in error, and settings may by then
 * be partly changed.
 */
#include "settings.h"

namespace orlenda {

const char kUsage[] =
    "usage: orlenda [options]\n"
    "The Tembrel sample monitor: copies a run of input points of a gateway to its outputs\n"
    "every 50 ms and shows the bus state.\n"
    "\n"
    "  --gateway A.B.C.D         the gateway address in the fields (default: ORLENDA_GATEWAY,\n"
    "                            else 192.168.0.10)\n"
    "  --start                   start monitoring as soon as the dialog is open\n"
    "  --screenshot FILE         save the monitor window as PNG after --screenshot-delay\n"
    "  --screenshot-abnormal FILE  then open the abnormal-ID list and save it too\n"
    "  --screenshot-delay MS     default 3000\n"
    "  --help                    this text\n";

// Writes octets only when all four parts pass, so a failure leaves the caller's address alone.
// Leading zeros are read as decimal: 010 gives 10.
bool ParseGateway(const QString& text, std::array<uint32_t, 4>& octets) {
  const QStringList parts = text.split(u'.');
  if (parts.size() != 4) return false;
  std::array<uint32_t, 4> parsed{};
  for (int i = 0; i < 4; ++i) {
    const QString& p = parts[i];
    if (p.isEmpty() || p.size() > 3) return false;
    for (QChar c : p)
      if (!c.isDigit() || c.unicode() > u'9') return false;
    parsed[i] = p.toUInt();
    if (parsed[i] > 255) return false;
  }
  octets = parsed;
  return true;
}

bool ParseSettings(const QStringList& args, const char* gatewayEnv, Settings& settings, QString& error) {
  // An empty variable counts as unset. A malformed one is an error even when --gateway follows.
  if (gatewayEnv && *gatewayEnv && !ParseGateway(QString::fromUtf8(gatewayEnv), settings.gateway)) {
    error = QStringLiteral("ORLENDA_GATEWAY is not an address A.B.C.D: %1").arg(QString::fromUtf8(gatewayEnv));
    return false;
  }
  for (qsizetype i = 0; i < args.size(); ++i) {
    const QString& option = args[i];
    // Takes the next argument as it stands, even one that starts with dashes, and moves i past it
    // so the loop does not read it as an option.
    auto value = [&](QString& out) {
      if (i + 1 >= args.size()) {
        error = QStringLiteral("option %1 needs a value").arg(option);
        return false;
      }
      out = args[++i];
      return true;
    };
    QString v;
    if (option == "--gateway") {
      if (!value(v)) return false;
      if (!ParseGateway(v, settings.gateway)) {
        error = QStringLiteral("--gateway wants an address A.B.C.D, not %1").arg(v);
        return false;
      }
    } else if (option == "--start") {
      settings.start = true;
    } else if (option == "--screenshot") {
      if (!value(settings.screenshot)) return false;
    } else if (option == "--screenshot-abnormal") {
      if (!value(settings.abnormalScreenshot)) return false;
    } else if (option == "--screenshot-delay") {
      if (!value(v)) return false;
      bool ok = false;
      settings.screenshotDelayMs = v.toInt(&ok);
      if (!ok || settings.screenshotDelayMs < 0) {
        error = QStringLiteral("--screenshot-delay wants milliseconds, not %1").arg(v);
        return false;
      }
    } else if (option == "--help" || option == "-h") {
      // Parsing goes on, so a wrong option after --help still fails.
      settings.help = true;
    } else {
      error = QStringLiteral("unknown option %1").arg(option);
      return false;
    }
  }
  return true;
}

}  // namespace orlenda
