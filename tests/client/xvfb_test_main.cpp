// GoogleTest with a QApplication on an Xvfb of its own, for tests that need
// the real X rendering of the dialog font.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdio>

#include "x_server.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
  orlenda::test::XServer x;
  if (x.Display().empty()) {
    std::fprintf(stderr, "%s\n", x.Error().c_str());
    return 1;
  }
  qputenv("QT_QPA_PLATFORM", "xcb");
  qputenv("DISPLAY", x.Display().c_str());
  // Qt's accessibility bridge looks for a session bus: none for it here, and
  // no autolaunch through the X server. The tests name their private buses.
  qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  int status;
  {
    QApplication app(argc, argv);
    status = RUN_ALL_TESTS();
  }
  return status;
}
