// The parts of Orlenda that need no server: field checks, settings, the
// abnormal-terminal list, the version text, and the forms against their
// dialog-unit templates.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QMessageBox>
#include <QTimer>
#include <QString>
#include <optional>

#include "abnormal_id_dialog.h"
#include "child_process.h"
#include "field_checks.h"
#include "io_server_client.h"
#include "message_sink.h"
#include "settings.h"
#include "temp_dir.h"

namespace orlenda {
namespace {

// Spaces and tabs around the digits are allowed, but signs, hex prefixes and inner blanks are not.
// 4294967295 is the largest uint32_t; one more is refused instead of wrapping to 0.
TEST(FieldChecks, UnsignedNumbers) {
  const struct {
    const char* text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"0", 0u},          {"255", 255u},      {" \t12\t ", 12u},  {"4294967295", 4294967295u},
      {"", std::nullopt}, {" ", std::nullopt}, {"-1", std::nullopt}, {"+1", std::nullopt},
      {"1a", std::nullopt}, {"1 2", std::nullopt}, {"0x10", std::nullopt}, {"4294967296", std::nullopt},
      {"\xef\xbc\x91", std::nullopt},  // a full-width digit one
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUnsigned(QString::fromUtf8(c.text)), c.value) << '"' << c.text << '"';
}

// A check returns nothing when the field is good and the message to show when it is not. Both
// limits are inclusive: 512 passes for 0 to 512 and 513 does not.
TEST(FieldChecks, MessagesAreTheFrameworksJapaneseTexts) {
  uint32_t value = 7;
  EXPECT_EQ(CheckUnsigned("-3", 0, 255, value), QString::fromUtf8("正の整数を入力してください。"));
  EXPECT_EQ(value, 7u) << "a field that is no number leaves its member";
  EXPECT_EQ(CheckUnsigned("256", 0, 255, value), QString::fromUtf8("0 から 255 までの整数を入力してください。"));
  EXPECT_EQ(CheckUnsigned("513", 0, 512, value), QString::fromUtf8("0 から 512 までの整数を入力してください。"));
  EXPECT_EQ(CheckUnsigned("512", 0, 512, value), std::nullopt);
  EXPECT_EQ(value, 512u);
  EXPECT_EQ(CheckUnsigned("4294967295", value), std::nullopt) << "the time-out has no range";
  EXPECT_EQ(CheckMaxChars(QString(16, u'1'), 16), std::nullopt);
  EXPECT_EQ(CheckMaxChars(QString(17, u'1'), 16), QString::fromUtf8("16 文字以内で入力してください。"));
}

// The option wins over the environment, and an unset or empty variable leaves the default. A bad
// address from either source is an error, with no fallback to the default. The gateway and start
// columns are read only in rows that are ok.
TEST(Settings, GatewayFromOptionOrEnvironment) {
  const struct {
    QStringList args;
    const char* env;
    bool ok;
    std::array<uint32_t, 4> gateway;
    bool start;
  } cases[] = {
      {{}, nullptr, true, {192, 168, 0, 10}, false},
      {{}, "", true, {192, 168, 0, 10}, false},
      {{}, "127.0.0.9", true, {127, 0, 0, 9}, false},
      {{"--gateway", "127.1.2.3", "--start"}, "127.0.0.9", true, {127, 1, 2, 3}, true},
      {{"--gateway", "127.1.2"}, nullptr, false, {}, false},
      {{"--gateway", "127.1.2.256"}, nullptr, false, {}, false},
      {{"--gateway", "127.1.-2.3"}, nullptr, false, {}, false},
      {{"--gateway"}, nullptr, false, {}, false},
      {{}, "localhost", false, {}, false},
      {{"--bogus"}, nullptr, false, {}, false},
  };
  for (const auto& c : cases) {
    Settings settings;
    QString error;
    const bool ok = ParseSettings(c.args, c.env, settings, error);
    // A null variable is spelled out, both to tell it from an empty one and because a null pointer
    // cannot be appended to a string.
    const std::string label = c.args.join(' ').toStdString() + " env=" + (c.env ? c.env : "(unset)");
    ASSERT_EQ(ok, c.ok) << label;
    if (!ok) {
      EXPECT_FALSE(error.isEmpty()) << label;
      continue;
    }
    EXPECT_EQ(settings.gateway, c.gateway) << label;
    EXPECT_EQ(settings.start, c.start) << label;
  }
}

// Builds a dump with '1' at the given positions, which must be below length.
QString Marks(std::initializer_list<int> positions, int length = 512) {
  QString text(length, u'0');
  for (int p : positions) text[p] = u'1';
  return text;
}

QStringList Terminals(std::initializer_list<int> ids) {
  QStringList items;
  for (int id : ids) items << QString::fromUtf8("ターミナル %1").arg(id);
  return items;
}

// The character at position n stands for terminal n, counted from 0. The list takes marks in
// ascending order until it has count of them or reaches the end of the dump or position 512: count
// 2 with marks at 3, 7, 100 and 200 gives 3 and 7.
TEST(AbnormalTerminalItems, FromCountAndDump) {
  // The mark at 600 must not be listed even though the count of 2 leaves room for it.
  QString at600 = Marks({}, 700);
  at600[600] = u'1';
  QString otherMarks = Marks({4});
  otherMarks[5] = u'2';
  otherMarks[6] = u'X';
  const struct {
    const char* label;
    int32_t count;
    QString dump;
    QStringList items;
  } cases[] = {
      {"three marked", 3, Marks({0, 9, 511}), Terminals({0, 9, 511})},
      {"more marks than the count: the lowest", 2, Marks({3, 7, 100, 200}), Terminals({3, 7})},
      {"fewer marks than the count", 5, Marks({8, 300}), Terminals({8, 300})},
      {"none marked", 0, Marks({}), {}},
      {"a short dump is read to its end", 4, Marks({1, 20}, 21), Terminals({1, 20})},
      {"nothing past 512", 2, at600, {}},
      {"only '1' marks", 3, otherMarks, Terminals({4})},
  };
  for (const auto& c : cases) EXPECT_EQ(AbnormalTerminalItems(c.count, c.dump), c.items) << c.label;
}

TEST(VersionText, EverythingAfterTheFirstEquals) {
  EXPECT_EQ(TextAfterFirstEquals("$[THISLibrary]$VERSION=1.01.01"), "1.01.01");
  EXPECT_EQ(TextAfterFirstEquals("A=B=C"), "B=C");
  EXPECT_EQ(TextAfterFirstEquals("no marker"), "");
  EXPECT_EQ(TextAfterFirstEquals("ends="), "");
  EXPECT_EQ(TextAfterFirstEquals(""), "");
}

TEST(MessageBoxSink, AWarningBoxWithOkTitledByTheProgramsName) {
  QString title, text;
  QMessageBox::Icon icon = QMessageBox::NoIcon;
  QMessageBox::StandardButtons buttons;
  QTimer poll;
  // Warning does not return until the box is closed, so the timer, running in the box's own event
  // loop, has to read and accept it; otherwise the test would hang. Ticks before the box is active
  // find no modal widget and do nothing.
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      icon = box->icon();
      buttons = box->standardButtons();
      box->accept();
    }
  });
  poll.start(5);
  MessageBoxSink().Warning(nullptr, QString::fromUtf8("ＬＡＮゲートウェイと接続できませんでした"));
  EXPECT_EQ(title, "client_test");
  EXPECT_EQ(text, QString::fromUtf8("ＬＡＮゲートウェイと接続できませんでした"));
  EXPECT_EQ(icon, QMessageBox::Warning);
  EXPECT_EQ(buttons, QMessageBox::Ok);
}

// The committed forms are what the form writer makes of the templates: no
// hand edit and no template change without the forms written again.
TEST(Forms, MatchTheirDialogUnitTemplates) {
  tembrel::test::TempDir out("orlenda-forms");
  tembrel::test::ChildProcess writer({ORLENDA_MAKE_FORMS, out.Path()}, {{"QT_QPA_PLATFORM", "offscreen"}});
  // Output is read to its end before waiting for the exit, so the writer cannot block on a full
  // pipe.
  const std::string said = writer.ReadRest(std::chrono::seconds(20));
  ASSERT_EQ(writer.WaitExit(std::chrono::seconds(20)), 0);
  // Pixel sizes follow from these font averages: 65 units of width become 65 * 7 / 4, about 114
  // pixels, and 15 of height 15 * 13 / 8, about 24. With another font the forms would differ too,
  // and this check shows why.
  EXPECT_EQ(said, "dialog units: avgWidth=7 avgHeight=13\n");
  for (const char* form : {"monitor_dialog.ui", "abnormal_id_dialog.ui", "version_dialog.ui"}) {
    QFile written(QString::fromStdString(out.File(form)));
    QFile committed(QString(ORLENDA_FORMS_DIR "/") + form);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly)) << form;
    ASSERT_TRUE(committed.open(QIODevice::ReadOnly)) << form;
    // Compared byte by byte; EXPECT_TRUE keeps the contents of both files out of the failure
    // message.
    EXPECT_TRUE(written.readAll() == committed.readAll()) << form << " differs from what orlenda-make-forms writes";
  }
}

}  // namespace
}  // namespace orlenda
