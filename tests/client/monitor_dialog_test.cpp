// The monitor dialog and its two information dialogs, offscreen, against the
// real tembrel and the simulator.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QtTest/QTest>
#include <algorithm>
#include <string>
#include <vector>

#include "io_comm_client.h"
#include "io_server_client.h"
#include "monitor_app.h"
#include "monitor_dialog.h"
#include "orlenda_fixture.h"

namespace orlenda::test {
namespace {

// The tests compare these texts whole with the warnings the sink recorded, so a change of wording
// in the dialog must be made here as well.
const QString kInitFailed = QString::fromUtf8("Active X を初期化できませんでした");
const QString kConnectFailed = QString::fromUtf8("ＬＡＮゲートウェイと接続できませんでした");
const QString kCommFailed = QString::fromUtf8("ＬＡＮゲートウェイと通信できませんでした");
const QString kAbnormalFailed = QString::fromUtf8("異常ＩＤ情報を取得できませんでした");
// These are Qt object names, looked up with findChild. A widget that is renamed in the dialog
// gives a null pointer here, and the helpers dereference it unchecked.
const char* const kFields[] = {"octet1Edit", "octet2Edit", "octet3Edit", "octet4Edit", "inputAddressEdit",
                               "outputAddressEdit", "pointCountEdit", "ioMapEdit", "timeoutEdit"};
// The order matters: the lamp test indexes its expected on/off flags by position in this array.
const char* const kLamps[] = {"dgShortLamp", "dpShortLamp", "lineBreakLamp", "lowVoltageLamp", "allOnLamp"};
// A lit lamp is red and an unlit one grey, as sampled by Lamp() from one pixel of the picture.
const QColor kRed(255, 0, 0), kGrey(128, 128, 128);

// Yields the 64 bytes, or 512 input points, that the simulated gateway reports. The seed is fixed,
// so each run and each caller gets the same image, and tests can recompute it instead of asking
// the simulator. The first byte is 0xDC, so points 0 and 1 are off and points 2, 3 and 4 are on.
std::vector<uint8_t> InputPattern() {
  std::vector<uint8_t> bytes(64);
  uint32_t x = 12345;
  for (auto& b : bytes) {
    // Unsigned arithmetic wraps modulo 2^32 by definition, which the generator relies on.
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23, because the low bits of such a generator repeat after very few steps;
    // the lowest one merely alternates.
    b = uint8_t(x >> 16);
  }
  return bytes;
}

// Points are numbered from the least significant bit of byte 0 upwards: point 10 is bit 2 of byte
// 1. The point must lie inside the image, since the index is not checked.
bool Bit(const std::vector<uint8_t>& image, int point) { return (image[size_t(point / 8)] >> (point % 8)) & 1; }

// Joins the whole chain for a test: the dialog under test calls the server through serverClient_,
// the server talks to the simulated gateway sim_, and messages and modal dialogs end up in sink_.
// A test checks the dialog's widgets at one end and the requests logged by the simulator at the
// other.
class Monitor : public ::testing::Test {
 protected:
  // Starts a gateway that is already running and puts its address into the settings the dialog
  // will open with. The other settings keep their defaults, which the first test checks.
  void SetUp() override {
    SimConfig config;
    config.running = true;
    config.inputs = InputPattern();
    sim_ = StartLoopbackSim(config, SimPort::kGateway);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // sim_.
    ASSERT_TRUE(sim_);
    // The settings hold an address as four numbers and no port, so the simulator has to listen on
    // the gateway port requested above.
    const QStringList octets = QString::fromStdString(sim_->Host()).split('.');
    for (int i = 0; i < 4; ++i) settings_.gateway[size_t(i)] = octets[i].toUInt();
  }

  // Returns a shown and active dialog that the test owns. It is given the fixture's client and
  // sink, so it must be destroyed before them; a local variable in the test body sees to that.
  std::unique_ptr<MonitorDialog> Open() {
    auto dialog = std::make_unique<MonitorDialog>(serverClient_, settings_, sink_);
    dialog->show();
    dialog->activateWindow();
    // Without an active window QApplication::focusWidget() returns null, and the tests that check
    // where the focus went would fail.
    EXPECT_TRUE(QTest::qWaitForWindowActive(dialog.get()));
    return dialog;
  }

  static QLineEdit* Edit(QDialog& d, const char* name) { return d.findChild<QLineEdit*>(name); }
  static QPushButton* Button(QDialog& d, const char* name) { return d.findChild<QPushButton*>(name); }
  static QAction* Command(QDialog& d, const char* name) { return d.findChild<QAction*>(name); }
  // Samples the pixel at (6, 6) of the lamp's picture. A lamp without a picture gives an invalid
  // colour, which equals neither kRed nor kGrey, so it fails a check for either.
  static QColor Lamp(QDialog& d, const char* name) {
    const QPixmap picture = d.findChild<QLabel*>(name)->pixmap();
    return picture.isNull() ? QColor() : picture.toImage().pixelColor(6, 6);
  }
  static void Click(QDialog& d, const char* name) { QTest::mouseClick(Button(d, name), Qt::LeftButton); }

  // Waits while events flow (the cycle runs on this thread).
  static bool Wait(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 20000); }
  // Waits until the simulator has logged n WriteIo requests from index "from" of its request log
  // on. As the write is the last step of a cycle, this is the tests' measure of cycles that got
  // that far.
  bool WaitForWrites(size_t from, size_t n) { return Wait([&] { return CountSince(*sim_, from, kWriteIo) >= n; }); }

  // Checks the state before a start and after any end of monitoring. It needs a dialog that was
  // opened with a server: without one the lamps have no picture at all and are not grey.
  void ExpectIdle(MonitorDialog& d) {
    EXPECT_FALSE(d.Monitoring());
    EXPECT_EQ(d.TimerId(), 0);
    EXPECT_TRUE(Button(d, "startButton")->isEnabled());
    EXPECT_FALSE(Button(d, "stopButton")->isEnabled());
    EXPECT_FALSE(Command(d, "abnormalIdsAction")->isEnabled());
    for (const char* f : kFields) EXPECT_TRUE(Edit(d, f)->isEnabled()) << f;
    for (const char* l : kLamps) EXPECT_EQ(Lamp(d, l), kGrey) << l;
  }

  // The order of the members counts: serverClient_ takes its address from server_, so server_ must
  // be built first, and it is destroyed after the client that uses it.
  TembrelOnBus server_;
  std::unique_ptr<GatewaySim> sim_;
  IoServerClient serverClient_{server_.Address()};
  Settings settings_;
  RecordingSink sink_;
};

// Checks what a user finds before doing anything, and that opening the dialog sends nothing to the
// gateway.
TEST_F(Monitor, OpensWithTheDefaultsTheFormAndIdleState) {
  auto d = Open();
  EXPECT_EQ(d->windowTitle(), QString::fromUtf8("Acvite X サンプルプログラム"));
  // The pixel sizes here and in the next check come from 7/4 pixel per horizontal and 13/8 per
  // vertical dialog unit, rounded to the nearest: 239 gives 418.25, so 418, and 140 gives 227.5,
  // so 228. The button's 65,110 gives 113.75 and 178.75, so 114,179.
  EXPECT_EQ(d->findChild<QWidget*>("clientArea")->size(), QSize(418, 228)) << "239 x 140 dialog units";
  EXPECT_EQ(Button(*d, "startButton")->geometry(), QRect(114, 179, 61, 33)) << "65,110 35x20 dialog units";
  EXPECT_FALSE(d->windowIcon().isNull());
  EXPECT_TRUE(sink_.warnings.isEmpty());
  const QStringList octets = QString::fromStdString(sim_->Host()).split('.');
  const char* const octetFields[] = {"octet1Edit", "octet2Edit", "octet3Edit", "octet4Edit"};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Edit(*d, octetFields[i])->text(), octets[i]);
  EXPECT_EQ(Edit(*d, "inputAddressEdit")->text(), "0");
  EXPECT_EQ(Edit(*d, "outputAddressEdit")->text(), "32");
  EXPECT_EQ(Edit(*d, "pointCountEdit")->text(), "32");
  EXPECT_EQ(Edit(*d, "timeoutEdit")->text(), "500");
  EXPECT_EQ(Edit(*d, "ioMapEdit")->text(), "0100000000000000");
  const QStringList commands = {QString::fromUtf8("終了(&X)"), QString::fromUtf8("異常ID確認(&E)"),
                                QString::fromUtf8("Active Xのバージョン番号(&V)")};
  const char* const actions[] = {"exitAction", "abnormalIdsAction", "versionAction"};
  // The text is compared with its ampersand, so the keyboard mnemonics are checked too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Command(*d, actions[i])->text(), commands[i]);
  EXPECT_TRUE(Command(*d, "exitAction")->isEnabled());
  EXPECT_TRUE(Command(*d, "versionAction")->isEnabled());
  ExpectIdle(*d);
  EXPECT_EQ(sim_->RequestCount(), 0u);
}

// Puts faulty values into the fields, clicks Start and expects one message, with the focus on the
// offending field and its text selected for retyping.
TEST_F(Monitor, FieldChecksInOrderWithMessageFocusAndSelection) {
  const QString notANumber = QString::fromUtf8("正の整数を入力してください。");
  const QString octetRange = QString::fromUtf8("0 から 255 までの整数を入力してください。");
  const QString pointRange = QString::fromUtf8("0 から 512 までの整数を入力してください。");
  const struct {
    // Lists the fields that differ from the defaults in this case. The value 4294967296 is 2^32,
    // one more than 32 bits hold, and is answered as not a number, not as out of range.
    std::vector<std::pair<const char*, const char*>> fields;
    const char* failing;
    QString message;
  } cases[] = {
      {{{"octet2Edit", "256"}}, "octet2Edit", octetRange},
      {{{"octet1Edit", ""}}, "octet1Edit", notANumber},
      {{{"octet4Edit", "-1"}}, "octet4Edit", notANumber},
      {{{"octet3Edit", "+4"}}, "octet3Edit", notANumber},
      {{{"inputAddressEdit", "513"}}, "inputAddressEdit", pointRange},
      {{{"outputAddressEdit", "600"}}, "outputAddressEdit", pointRange},
      {{{"pointCountEdit", "513"}}, "pointCountEdit", pointRange},
      {{{"pointCountEdit", "x"}}, "pointCountEdit", notANumber},
      {{{"timeoutEdit", " \t"}}, "timeoutEdit", notANumber},
      {{{"timeoutEdit", "4294967296"}}, "timeoutEdit", notANumber},
      // The first failing field in the order of the checks is the one shown.
      {{{"pointCountEdit", "513"}, {"octet4Edit", "999"}}, "octet4Edit", octetRange},
      {{{"timeoutEdit", "-5"}, {"outputAddressEdit", "513"}, {"inputAddressEdit", "-"}}, "inputAddressEdit", notANumber},
  };
  auto d = Open();
  // The octets are read back from the dialog because they depend on the simulator's address. The
  // allocation field is left out since no case changes it.
  const std::vector<std::pair<const char*, QString>> defaults = {
      {"octet1Edit", Edit(*d, "octet1Edit")->text()}, {"octet2Edit", Edit(*d, "octet2Edit")->text()},
      {"octet3Edit", Edit(*d, "octet3Edit")->text()}, {"octet4Edit", Edit(*d, "octet4Edit")->text()},
      {"inputAddressEdit", "0"}, {"outputAddressEdit", "32"}, {"pointCountEdit", "32"}, {"timeoutEdit", "500"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    // One dialog serves the whole table, so a faulty value of the case before must be undone
    // first, or it could be the one reported.
    for (const auto& [name, text] : defaults) Edit(*d, name)->setText(text);
    // QLineEdit::setText bypasses a validator, so texts like "-1" and "+4" get as far as the check
    // on Start although they cannot be typed.
    for (const auto& [name, text] : c.fields) Edit(*d, name)->setText(QString::fromUtf8(text));
    // No case fails in this field, so the focus has to move for the check below to pass.
    Edit(*d, "ioMapEdit")->setFocus();
    sink_.warnings.clear();
    Click(*d, "startButton");
    EXPECT_EQ(sink_.warnings, QStringList{c.message});
    QLineEdit* failing = Edit(*d, c.failing);
    EXPECT_EQ(QApplication::focusWidget(), failing);
    // For an empty field both sides are empty, so in that case the focus check above carries the
    // proof.
    EXPECT_EQ(failing->selectedText(), failing->text());
    EXPECT_FALSE(d->Monitoring());
  }
  EXPECT_EQ(sim_->RequestCount(), 0u) << "a failing check makes no connection attempt";
}

// Types with key events, because the limits on typed text are the subject here.
TEST_F(Monitor, AllocationFieldTakesAtMostSixteenCharacters) {
  auto d = Open();
  QLineEdit* map = Edit(*d, "ioMapEdit");
  map->clear();
  map->setFocus();
  // Seventeen characters are typed, and the last one must be dropped; that it is a 1 makes a
  // shifted text visible.
  QTest::keyClicks(map, "0100000000000000" "1");
  EXPECT_EQ(map->text(), "0100000000000000");
  Edit(*d, "octet1Edit")->setFocus();
  QTest::keyClicks(Edit(*d, "octet1Edit"), "-x");
  // Compares the text with a copy of itself stripped of '-' and 'x', which are equal just when
  // neither character got into the field. This way the test need not know the octet.
  EXPECT_EQ(Edit(*d, "octet1Edit")->text(), Edit(*d, "octet1Edit")->text().remove('-').remove('x'))
      << "the numeric fields take digits only";
}

// Follows one start and stop. The controls must switch in step with the timer, and Stop must
// release the connection as well as end the cycle.
TEST_F(Monitor, StartAndStopSwitchControlsAndMenu) {
  auto d = Open();
  Click(*d, "startButton");
  ASSERT_TRUE(d->Monitoring()) << sink_.warnings.join(' ').toStdString();
  EXPECT_NE(d->TimerId(), 0);
  EXPECT_FALSE(Button(*d, "startButton")->isEnabled());
  EXPECT_TRUE(Button(*d, "stopButton")->isEnabled());
  EXPECT_TRUE(Command(*d, "abnormalIdsAction")->isEnabled());
  for (const char* f : kFields) EXPECT_FALSE(Edit(*d, f)->isEnabled()) << f;
  // The second write shows that the timer repeats and did not fire just once.
  ASSERT_TRUE(WaitForWrites(0, 2));
  // Marks the place in the request log, so that the Stop counted below is one sent after the
  // click.
  const size_t before = sim_->RequestCount();
  Click(*d, "stopButton");
  ExpectIdle(*d);
  EXPECT_FALSE(d->CommClient()->Connected());
  // Polls, since the request may reach the simulator's log after the click has returned.
  EXPECT_TRUE(Wait([&] { return CountSince(*sim_, before, kStop) == 1; })) << "the Comm object was not released";
  EXPECT_TRUE(sink_.warnings.isEmpty());
}

// Each cycle reads the state, refreshes, copies the run and writes back; the
// written image holds exactly the run copied to the output address.
TEST_F(Monitor, CycleCopiesTheRunIntoTheWrittenImage) {
  // The runs cover one point more than four bytes (33), a single point, a count of 0, an aligned
  // run and one that starts in the middle of a byte (7).
  const struct {
    int input, output, count;
  } jobs[] = {{0, 64, 33}, {5, 100, 1}, {10, 300, 0}, {0, 32, 32}, {7, 400, 70}};
  const std::vector<uint8_t> in = InputPattern();
  auto d = Open();
  for (const auto& job : jobs) {
    SCOPED_TRACE(std::to_string(job.input) + " -> " + std::to_string(job.output) + " x" + std::to_string(job.count));
    Edit(*d, "inputAddressEdit")->setText(QString::number(job.input));
    Edit(*d, "outputAddressEdit")->setText(QString::number(job.output));
    Edit(*d, "pointCountEdit")->setText(QString::number(job.count));
    // All jobs share one simulator and its log, so each job looks at the requests from here on.
    const size_t from = sim_->RequestCount();
    Click(*d, "startButton");
    ASSERT_TRUE(d->Monitoring()) << sink_.warnings.join(' ').toStdString();
    // Three writes guarantee at least three whole cycles, hence the nine codes demanded below.
    ASSERT_TRUE(WaitForWrites(from, 3));
    Click(*d, "stopButton");
    // Waits for the final Stop so that the copy of the log taken next is complete.
    ASSERT_TRUE(Wait([&] { return CountSince(*sim_, from, kStop) == 1; }));

    std::vector<uint8_t> codes = sim_->Codes();
    // Drops the requests of earlier jobs, leaving open, cycles and Stop of this one.
    codes.erase(codes.begin(), codes.begin() + long(from));
    ASSERT_EQ(codes.back(), kStop);
    codes.pop_back();
    // The open (its sequence, GetIoCount, GetIoAllocation) ends before the
    // first cycle's state read.
    const auto firstRead = std::find(codes.begin(), codes.end(), kReadIo);
    ASSERT_NE(firstRead, codes.end());
    // Ensures that an element precedes firstRead, so that firstRead - 1 in the next line is a
    // valid iterator.
    ASSERT_GT(firstRead - codes.begin(), 1);
    // The first cycle begins one request before its ReadIo, with the state read. If the open took
    // three requests, the first ReadIo is at index 4 and the first three codes go.
    codes.erase(codes.begin(), firstRead - 1);
    ASSERT_GE(codes.size(), 9u);
    // A whole number of cycles must remain: the click on Stop is handled on the thread that runs
    // the cycle and so cannot cut one in half.
    ASSERT_EQ(codes.size() % 3, 0u);
    for (size_t i = 0; i < codes.size(); i += 3)
      EXPECT_EQ(std::vector<uint8_t>(codes.begin() + long(i), codes.begin() + long(i) + 3),
                (std::vector<uint8_t>{kGetStatus, kReadIo, kWriteIo}))
          << "cycle " << i / 3;

    // A count of 0 still copies one point, so the job 10 -> 300 x0 must set output point 300 from
    // input point 10.
    const int copied = std::max(job.count, 1);
    const std::vector<uint8_t> out = sim_->Outputs();
    for (int p = 0; p < 512; ++p) {
      const bool inRun = p >= job.output && p < job.output + copied;
      // Points outside the run must be off, which also proves that no output of an earlier job
      // survives a new start. In the job 7 -> 400 x70 the last point of the run is 469, and it is
      // compared with input point 7 + 469 - 400 = 76.
      ASSERT_EQ(Bit(out, p), inRun ? Bit(in, job.input + p - job.output) : false) << "output point " << p;
    }
  }
}

// Steps the gateway through states that set and clear single bits. For instance 0x29 is 32 + 8 + 1
// and lights the first and fourth lamp; 0x21 then clears the 8, and the fourth must go grey again.
// The repeated 0xA4 checks that an unchanged state leaves the lamps as they are.
TEST_F(Monitor, LampsFollowSetAndClearedBitsAndSixteenAndThirtyTwoLightNothing) {
  const struct {
    uint8_t state;
    std::array<bool, 5> lit;  // kLamps: bits 1, 4, 2, 8, 128
  } steps[] = {
      {0x29, {true, false, false, true, false}},  {0x21, {true, false, false, false, false}},
      {0x2F, {true, true, true, true, false}},    {0x30, {false, false, false, false, false}},
      {0xA4, {false, true, false, false, true}},  {0xA4, {false, true, false, false, true}},
  };
  // This state lights no lamp, so the first step starts from grey.
  sim_->SetState(0x20);
  auto d = Open();
  Click(*d, "startButton");
  ASSERT_TRUE(d->Monitoring()) << sink_.warnings.join(' ').toStdString();
  for (const auto& step : steps) {
    SCOPED_TRACE(int(step.state));
    sim_->SetState(step.state);
    // LastState() shows that a cycle has taken in the new state; the lamps are then compared at
    // once, without further waiting.
    ASSERT_TRUE(Wait([&] { return d->LastState() == step.state; }));
    for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Lamp(*d, kLamps[i]), step.lit[i] ? kRed : kGrey) << kLamps[i];
  }
  Click(*d, "stopButton");
  ExpectIdle(*d);
  // After a new start the remembered state is 0 again: every set bit lights.
  sim_->SetState(0xA1);
  Click(*d, "startButton");
  // Still 0 directly after the click: the start reads no state into the dialog, the first cycle
  // does. This is checked before events flow again.
  EXPECT_EQ(d->LastState(), 0);
  ASSERT_TRUE(Wait([&] { return d->LastState() == 0xA1; }));
  // 0xA1 is 128 + 32 + 1, so the first and the last lamp are lit.
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Lamp(*d, kLamps[i]), (i == 0 || i == 4) ? kRed : kGrey) << kLamps[i];
}

// Breaks the gateway in two ways while the dialog monitors: first ReadIo alone goes unanswered,
// then everything. Both must end in the same single message and the idle state.
TEST_F(Monitor, AGatewayThatStopsAnsweringEndsMonitoringAfterThreeRefreshes) {
  auto d = Open();
  // A short time-out keeps the repeated failures brief.
  Edit(*d, "timeoutEdit")->setText("50");
  for (const bool wholeGateway : {false, true}) {
    SCOPED_TRACE(wholeGateway ? "silent gateway" : "ReadIo unanswered");
    // The fault of the first pass is still in force and would spoil the second start.
    sim_->ClearFaults();
    sink_.warnings.clear();
    const size_t started = sim_->RequestCount();
    Click(*d, "startButton");
    ASSERT_TRUE(d->Monitoring()) << sink_.warnings.join(' ').toStdString();
    // One write proves that the open and a cycle worked, so what fails later is monitoring and not
    // the start.
    ASSERT_TRUE(WaitForWrites(started, 1));
    // No call is under way while the test runs: the cycle runs on this thread.
    const size_t from = sim_->RequestCount();
    // The code -1 stands for every command, and the final -1 keeps the fault going beyond the
    // three attempts.
    sim_->AddFault(MakeFault(FaultKind::kDrop, wholeGateway ? -1 : kReadIo, 0, -1));
    ASSERT_TRUE(Wait([&] { return !d->Monitoring(); }));
    EXPECT_EQ(sink_.warnings, QStringList{kCommFailed});
    ExpectIdle(*d);
    EXPECT_FALSE(d->CommClient()->Connected());
    if (!wholeGateway) {
      // Three reads are sent and no write follows: outputs are not written from inputs that could
      // not be refreshed.
      EXPECT_EQ(CountSince(*sim_, from, kReadIo), 3u);
      EXPECT_EQ(CountSince(*sim_, from, kWriteIo), 0u);
    } else {
      // The state read and the refresh fail three times each, the refreshes
      // in their recovery step already.
      EXPECT_EQ(CountSince(*sim_, from, kReadIo), 0u);
      // Three state reads plus three refreshes make six. A refresh shows up as GetStatus because
      // recovery starts with that request, and when it fails the ReadIo is not sent.
      EXPECT_GE(CountSince(*sim_, from, kGetStatus), 6u);
    }
  }
}

// The list comes from two independent answers, a count and a map of marked terminals, which the
// cases let disagree. The list holds as many entries as the smaller of the two, in ascending
// order.
TEST_F(Monitor, AbnormalIdListFromCountAndDump) {
  const struct {
    const char* label;
    uint16_t count;
    std::vector<int> marked;
    QStringList items;  // empty: the list stays hidden
  } cases[] = {
      {"three marked", 3, {0, 9, 511}, {"ターミナル 0", "ターミナル 9", "ターミナル 511"}},
      {"more marks than the count", 2, {1, 2, 3, 4}, {"ターミナル 1", "ターミナル 2"}},
      {"fewer marks than the count", 5, {7, 8}, {"ターミナル 7", "ターミナル 8"}},
      {"none", 0, {}, {}},
  };
  auto d = Open();
  Click(*d, "startButton");
  ASSERT_TRUE(d->Monitoring()) << sink_.warnings.join(' ').toStdString();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    sim_->SetAbnormal(c.marked);
    // The count travels with its high byte first, so 3 is sent as 0, 3. Overriding the answer is
    // what lets it differ from the number of marks.
    sim_->OverrideData(kGetAbnormalIdCount, {uint8_t(c.count >> 8), uint8_t(c.count)});
    QString countText, caption;
    QStringList items;
    bool listHidden = false, textHidden = false;
    // The sink calls this in place of running the dialog, and the widgets are read while the
    // dialog exists. It captures variables of this pass by reference, so it must be set anew
    // before another dialog is inspected.
    sink_.inspect = [&](QDialog& dialog) {
      caption = dialog.windowTitle();
      countText = dialog.findChild<QLabel*>("countLabel")->text();
      auto* list = dialog.findChild<QListWidget*>("terminalList");
      for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
      // isHidden() reports an explicit hide and works on a dialog that is not on screen, where
      // isVisible() would be false for both widgets.
      listHidden = list->isHidden();
      textHidden = dialog.findChild<QLabel*>("noTerminalLabel")->isHidden();
    };
    const int runs = sink_.modalRuns;
    Command(*d, "abnormalIdsAction")->trigger();
    // Fatal on failure, since the captured texts mean nothing if no dialog ran.
    ASSERT_EQ(sink_.modalRuns, runs + 1);
    EXPECT_EQ(caption, QString::fromUtf8("異常ID一覧"));
    EXPECT_EQ(countText, QString::number(c.count));
    QStringList expected;
    for (const QString& item : c.items) expected << item;
    EXPECT_EQ(items, expected);
    // List and text replace each other, and the count decides which one shows.
    EXPECT_EQ(listHidden, c.count == 0);
    EXPECT_EQ(textHidden, c.count != 0);
  }
  EXPECT_TRUE(sink_.warnings.isEmpty());

  // Count unanswered: both calls are still made, three times each, and only
  // the message shows.
  const size_t from = sim_->RequestCount();
  // The time-out field is locked while monitoring, so the shorter value is set between a stop and
  // a new start.
  Click(*d, "stopButton");
  // Short enough for three unanswered counts, long enough that the monitor
  // cycle of a loaded machine (ASan) stays within it.
  Edit(*d, "timeoutEdit")->setText("250");
  Click(*d, "startButton");
  // Added after the start and before events flow again, so the menu command meets the fault first.
  sim_->AddFault(MakeFault(FaultKind::kDrop, kGetAbnormalIdCount, 0, -1));
  const int runs = sink_.modalRuns;
  Command(*d, "abnormalIdsAction")->trigger();
  EXPECT_EQ(sink_.modalRuns, runs);
  EXPECT_EQ(sink_.warnings, QStringList{kAbnormalFailed});
  EXPECT_EQ(CountSince(*sim_, from, kGetAbnormalIdCount), 3u);
  // The failed count does not keep the dump from being requested.
  EXPECT_EQ(CountSince(*sim_, from, kDumpAbnormalId), 1u) << "the dump itself answers";
}

// Needs no start: the version comes from the server, not from the gateway.
TEST_F(Monitor, VersionDialogShowsTheServersVersionNumber) {
  auto d = Open();
  QString caption, version;
  sink_.inspect = [&](QDialog& dialog) {
    caption = dialog.windowTitle();
    version = dialog.findChild<QLabel*>("versionLabel")->text();
  };
  Command(*d, "versionAction")->trigger();
  EXPECT_EQ(sink_.modalRuns, 1);
  // An ideographic space (U+3000) follows the X here, unlike in the menu text.
  EXPECT_EQ(caption, QString::fromUtf8("Active X\u3000のバージョン番号"));
  EXPECT_EQ(version, "1.01.01");
}

// Closing goes further than the Stop button: the Comm client is gone instead of just disconnected,
// and the server object is released too, after which the server process ends.
TEST_F(Monitor, ClosingWhileMonitoringReleasesBothObjects) {
  auto d = Open();
  Click(*d, "startButton");
  ASSERT_TRUE(WaitForWrites(0, 1));
  const size_t from = sim_->RequestCount();
  d->close();
  EXPECT_FALSE(d->isVisible());
  EXPECT_FALSE(d->Monitoring());
  EXPECT_EQ(d->CommClient(), nullptr);
  EXPECT_FALSE(serverClient_.Created());
  EXPECT_TRUE(Wait([&] { return CountSince(*sim_, from, kStop) == 1; })) << "the gateway got no Stop";
  EXPECT_TRUE(Wait([&] { return !server_.ServerRunning(); })) << "an object is still held";
  EXPECT_TRUE(sink_.warnings.isEmpty());
  const size_t after = sim_->RequestCount();
  // Three periods give a timer that was left running ample time to send something.
  QTest::qWait(3 * MonitorDialog::kCyclePeriodMs);  // cycles would show up here
  EXPECT_EQ(sim_->RequestCount(), after);
}

// Enter runs the same field checks as Start. The key is pressed in a valid field first, so the
// focus must move to the faulty one.
TEST_F(Monitor, EnterClosesWithValidFieldsAndShowsTheMessageOtherwise) {
  auto d = Open();
  Edit(*d, "pointCountEdit")->setText("513");
  Edit(*d, "octet1Edit")->setFocus();
  QTest::keyClick(Edit(*d, "octet1Edit"), Qt::Key_Return);
  EXPECT_TRUE(d->isVisible());
  EXPECT_EQ(sink_.warnings, QStringList{QString::fromUtf8("0 から 512 までの整数を入力してください。")});
  EXPECT_EQ(QApplication::focusWidget(), Edit(*d, "pointCountEdit"));
  Edit(*d, "pointCountEdit")->setText("32");
  QTest::keyClick(Edit(*d, "pointCountEdit"), Qt::Key_Return);
  EXPECT_FALSE(d->isVisible());
  EXPECT_EQ(d->result(), QDialog::Accepted);
  EXPECT_FALSE(serverClient_.Created());
}

// However the dialog is closed, idle or monitoring, the run ends with the
// program's status 0; OK and Cancel both count as a normal end.
TEST_F(Monitor, EveryWayOfClosingEndsTheRunWithStatusZero) {
  // The dialog's own result differs between the ways, and the run's status must not follow it.
  const struct {
    const char* way;
    bool monitoring;
    std::function<void(MonitorDialog&)> close;
    int result;
  } ways[] = {
      {"menu command, idle", false, [](MonitorDialog& d) { Command(d, "exitAction")->trigger(); }, QDialog::Accepted},
      {"menu command, monitoring", true, [](MonitorDialog& d) { Command(d, "exitAction")->trigger(); },
       QDialog::Accepted},
      {"Enter", false,
       [](MonitorDialog& d) {
         Edit(d, "timeoutEdit")->setFocus();
         QTest::keyClick(Edit(d, "timeoutEdit"), Qt::Key_Return);
       },
       QDialog::Accepted},
      {"Esc", true, [](MonitorDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, QDialog::Rejected},
      {"close box", false, [](MonitorDialog& d) { d.close(); }, QDialog::Rejected},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.way);
    // A new app for each way, so that nothing released or left over by one affects the next.
    MonitorApp app(server_.Address());
    Settings settings = settings_;
    // Makes the run start monitoring by itself; the callback below already finds it under way.
    settings.start = w.monitoring;
    // Equals neither Accepted nor Rejected, so a finished signal that did not come is noticed.
    int result = -1;
    bool monitoring = false;
    const int status = app.Run(settings, sink_, [&](MonitorDialog& d) {
      // Connected before closing, because the close itself emits the signal.
      QObject::connect(&d, &QDialog::finished, &d, [&](int r) { result = r; });
      monitoring = d.Monitoring();
      w.close(d);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(result, w.result);
    EXPECT_EQ(monitoring, w.monitoring);
    EXPECT_FALSE(app.ServerClient().Created());
  }
  EXPECT_TRUE(sink_.warnings.isEmpty());
}

// A failed open has its own message, different from the one for a gateway lost while monitoring.
TEST_F(Monitor, ARefusedConnectionLeavesTheDialogIdle) {
  const std::string host = sim_->Host();
  sim_->Stop();  // nobody answers at that address now
  auto d = Open();
  Edit(*d, "timeoutEdit")->setText("50");
  Click(*d, "startButton");
  EXPECT_EQ(sink_.warnings, QStringList{kConnectFailed});
  ExpectIdle(*d);
}

// Uses no fixture, since that would bring a registered server. The dialog must still open, report
// the failure once and stay usable for the version command.
TEST(MonitorWithoutServer, OpensWithoutServerAndRefusesToStart) {
  TembrelOnBus unregistered({.registered = false});
  IoServerClient serverClient(unregistered.Address());
  Settings settings;
  settings.gateway = {127, 0, 0, 1};
  RecordingSink sink;
  MonitorDialog d(serverClient, settings, sink);
  d.show();
  EXPECT_EQ(sink.warnings, QStringList{kInitFailed});
  EXPECT_EQ(d.CommClient(), nullptr);
  // No picture at all, as opposed to the grey of an idle dialog with a server.
  for (const char* l : kLamps) EXPECT_TRUE(d.findChild<QLabel*>(l)->pixmap().isNull()) << l;
  EXPECT_EQ(d.findChild<QLineEdit*>("pointCountEdit")->text(), "0") << "the fields keep the values of the dialog start";
  EXPECT_EQ(d.findChild<QLineEdit*>("ioMapEdit")->text(), "");
  // Fills the one empty field; the click then gets as far as connecting, which fails for want of a
  // Comm object.
  d.findChild<QLineEdit*>("ioMapEdit")->setText("1");
  QTest::mouseClick(d.findChild<QPushButton*>("startButton"), Qt::LeftButton);
  EXPECT_EQ(sink.warnings, (QStringList{kInitFailed, kConnectFailed}));
  // A starting value other than empty proves that the label was really read.
  QString version = "unset";
  sink.inspect = [&](QDialog& dialog) { version = dialog.findChild<QLabel*>("versionLabel")->text(); };
  d.findChild<QAction*>("versionAction")->trigger();
  EXPECT_EQ(version, "") << "no server: an empty version number";
}

}  // namespace
}  // namespace orlenda::test
