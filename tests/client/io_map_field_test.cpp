// The I/O map field under a real X server with the dialog font: all sixteen
// characters of the map are in view, idle and while monitoring (disabled).
#include <gtest/gtest.h>

#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QtTest/QTest>
#include <string>

#include "io_server_client.h"
#include "monitor_dialog.h"
#include "orlenda_fixture.h"

namespace orlenda::test {
namespace {

// The pixels of region that are nearer the text colour than the background,
// as rows of '#' and '.' cropped to their bounding box, which box receives.
std::string Ink(const QImage& image, const QRect& region, QColor text, QColor background, QRect& box) {
  const int threshold = std::abs(qGray(text.rgb()) - qGray(background.rgb())) / 2;
  auto ink = [&](int x, int y) { return std::abs(qGray(image.pixel(x, y)) - qGray(background.rgb())) > threshold; };
  box = QRect();
  for (int y = region.top(); y <= region.bottom(); ++y)
    for (int x = region.left(); x <= region.right(); ++x)
      if (ink(x, y)) box |= QRect(x, y, 1, 1);
  std::string rows;
  for (int y = box.top(); y <= box.bottom(); ++y) {
    for (int x = box.left(); x <= box.right(); ++x) rows += ink(x, y) ? '#' : '.';
    rows += '\n';
  }
  return rows;
}

// The field as the X server shows it, against its text drawn in its font
// and colours with nothing in the way: the same pixels, clear of the edges.
void ExpectWholeTextInView(QLineEdit& field) {
  field.repaint();  // painted and sent to the server before the grab asks for it
  const QPoint at = field.mapToGlobal(QPoint(0, 0));
  const QImage shown = field.screen()->grabWindow(0, at.x(), at.y(), field.width(), field.height()).toImage();
  ASSERT_EQ(shown.size(), field.size());
  const QColor text = field.palette().color(field.isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text);
  const QColor background = shown.pixelColor(2, 2);  // just inside the frame
  const QRect inside = shown.rect().adjusted(2, 2, -2, -2);
  QRect box;
  const std::string inView = Ink(shown, inside, text, background, box);
  EXPECT_GT(box.left(), inside.left()) << "text cut off at the left";
  EXPECT_LT(box.right(), inside.right()) << "text cut off at the right";

  QImage drawn(400, field.height(), QImage::Format_RGB32);
  drawn.fill(background);
  QPainter painter(&drawn);
  painter.setFont(field.font());
  painter.setPen(text);
  painter.drawText(drawn.rect().adjusted(4, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, field.text());
  painter.end();
  QRect whole;
  const std::string all = Ink(drawn, drawn.rect(), text, background, whole);
  EXPECT_EQ(inView, all) << "in view: " << box.width() << " px of the text's " << whole.width() << " px";
}

TEST(IoMapField, ShowsTheWholeMapIdleAndWhileMonitoring) {
  SimConfig config;
  config.running = true;
  auto sim = StartLoopbackSim(config, SimPort::kGateway);
  ASSERT_TRUE(sim);
  TembrelOnBus server;
  IoServerClient serverClient(server.Address());
  Settings settings;
  const QStringList octets = QString::fromStdString(sim->Host()).split('.');
  for (int i = 0; i < 4; ++i) settings.gateway[size_t(i)] = octets[i].toUInt();
  RecordingSink sink;
  MonitorDialog dialog(serverClient, settings, sink);
  dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
  ASSERT_EQ(QGuiApplication::platformName(), "xcb");
  ASSERT_EQ(QFontInfo(dialog.font()).family(), "IPAPGothic");

  auto* field = dialog.findChild<QLineEdit*>("ioMapEdit");
  EXPECT_EQ(field->geometry(), QRect(18, 99, 114, 24)) << "10,61 65x15 dialog units";
  EXPECT_EQ(field->text(), "0100000000000000");
  {
    SCOPED_TRACE("idle");
    ExpectWholeTextInView(*field);
  }
  QTest::mouseClick(dialog.findChild<QPushButton*>("startButton"), Qt::LeftButton);
  ASSERT_TRUE(dialog.Monitoring()) << sink.warnings.join(' ').toStdString();
  ASSERT_FALSE(field->isEnabled());
  {
    SCOPED_TRACE("monitoring");
    ExpectWholeTextInView(*field);
  }
  dialog.StopMonitoring();
  EXPECT_TRUE(sink.warnings.isEmpty());
}

}  // namespace
}  // namespace orlenda::test
