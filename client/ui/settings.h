#pragma once
// Orlenda's command line: the default gateway address written into the octet
// fields, starting at once, and screenshots for unattended runs.
#include <QString>
#include <QStringList>
#include <array>
#include <cstdint>

namespace orlenda {

struct Settings {
  std::array<uint32_t, 4> gateway = {192, 168, 0, 10};  // --gateway, ORLENDA_GATEWAY
  bool start = false;                                   // --start
  QString screenshot;          // --screenshot FILE: the monitor window after screenshotDelayMs
  QString abnormalScreenshot;  // --screenshot-abnormal FILE: then the abnormal-ID dialog
  int screenshotDelayMs = 3000;  // --screenshot-delay MS
  bool help = false;
};

extern const char kUsage[];

// args without the program name; gatewayEnv the value of ORLENDA_GATEWAY (null
// when unset). False with a one-line reason.
bool ParseSettings(const QStringList& args, const char* gatewayEnv, Settings& settings, QString& error);

// A dotted IPv4 address of four decimal octets.
bool ParseGateway(const QString& text, std::array<uint32_t, 4>& octets);

}  // namespace orlenda
