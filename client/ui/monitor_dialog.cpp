/*
 * Runs the copy job behind a dialog: TakeFields checks the fields into members, StartMonitoring
 * connects with them and arms a single-shot timer, and RunCycle arms it again after a cycle that
 * succeeded. monitoring_ is the shared gate: StopMonitoring and a failed cycle both clear it,
 * disconnect and bring the idle look back. Teardown runs once, from done() or the destructor, and
 * drops commClient_ before the server object it was built on is released. Messages and sub-dialogs
 * go through sink_.
 */
#include "monitor_dialog.h"

#include <QFontMetricsF>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QStyle>
#include <QStyleOptionFrame>
#include <optional>

#include "abnormal_id_dialog.h"
#include "com_error.h"
#include "dialog_units.h"
#include "field_checks.h"
#include "io_comm_client.h"
#include "io_server_client.h"
#include "message_sink.h"
#include "ui_monitor_dialog.h"
#include "version_dialog.h"

// Q_INIT_RESOURCE declares a function by name, so it must be expanded outside any namespace; hence
// this helper at global scope.
static void InitOrlendaResources() { Q_INIT_RESOURCE(orlenda); }

namespace orlenda {

namespace {

const char* const kInitFailed = "Active X を初期化できませんでした";
const char* const kConnectFailed = "ＬＡＮゲートウェイと接続できませんでした";
const char* const kCommFailed = "ＬＡＮゲートウェイと通信できませんでした";
const char* const kAbnormalFailed = "異常ＩＤ情報を取得できませんでした";
constexpr int kIoMapLimit = 16;

// QLineEdit keeps this many pixels free on each side inside its text margins.
constexpr int kLineEditInnerMargin = 2;

// In the dialog font the sixteen characters of an I/O map need 121 px, but
// the field (65 dialog units, 114 px) has 108 px for its text once its frame
// and the edit's inner margins are taken off; its text margins are 0 already
// and can give nothing without drawing over the frame. So the field's
// characters are set closer, a pixel at a time (at most two), until a full
// map fits.
void FitIoMapField(QLineEdit& edit) {
  QStyleOptionFrame frame;
  frame.initFrom(&edit);
  // initFrom() does not fill in the frame width, and without it the contents rectangle below would
  // come out too wide.
  frame.lineWidth = edit.hasFrame() ? edit.style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &frame, &edit) : 0;
  const QMargins margins = edit.textMargins();
  const int room = edit.style()->subElementRect(QStyle::SE_LineEditContents, &frame, &edit).width() -
                   margins.left() - margins.right() - 2 * kLineEditInnerMargin;
  const QString fullMap(kIoMapLimit, u'0');
  QFont font = edit.font();
  // The edit wants one pixel beyond the text for its cursor.
  for (int spacing = 0; spacing >= -2; --spacing) {
    font.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    // With 121 px for the text, spacing 0 gives 122, more than 108; at -1 the sixteen characters
    // take 105, and 106 fits, so the loop stops. If nothing fits, -2 stays.
    if (qRound(QFontMetricsF(font).horizontalAdvance(fullMap)) + 1 <= room) break;
  }
  edit.setFont(font);
}

}  // namespace

MonitorDialog::MonitorDialog(IoServerClient& serverClient, const Settings& settings, MessageSink& sink,
                             QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      ui_(std::make_unique<Ui::MonitorDialog>()),
      serverClient_(serverClient),
      sink_(sink) {
  InitOrlendaResources();
  ui_->setupUi(this);
  setFont(DialogFont());
  FitIoMapField(*ui_->ioMapEdit);
  // Same order as kLampBits: UpdateLamps pairs the two arrays by index.
  lamps_ = {ui_->dgShortLamp, ui_->dpShortLamp, ui_->lineBreakLamp, ui_->lowVoltageLamp, ui_->allOnLamp};
  cycleTimer_.setSingleShot(true);
  connect(&cycleTimer_, &QTimer::timeout, this, &MonitorDialog::RunCycle);
  connect(ui_->startButton, &QPushButton::clicked, this, &MonitorDialog::StartMonitoring);
  connect(ui_->stopButton, &QPushButton::clicked, this, &MonitorDialog::StopMonitoring);
  connect(ui_->exitAction, &QAction::triggered, this, [this] { done(QDialog::Accepted); });
  connect(ui_->abnormalIdsAction, &QAction::triggered, this, &MonitorDialog::ShowAbnormalIds);
  connect(ui_->versionAction, &QAction::triggered, this, &MonitorDialog::ShowVersion);

  // The framework's dialog start: the members into the fields, the limit on
  // the allocation text; all edits but the allocation take digits only.
  auto* digits = new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this);
  for (QLineEdit* edit : {ui_->octet1Edit, ui_->octet2Edit, ui_->octet3Edit, ui_->octet4Edit, ui_->timeoutEdit,
                          ui_->inputAddressEdit, ui_->pointCountEdit, ui_->outputAddressEdit}) {
    // These zeros stay in the fields if Create() fails below; otherwise the working defaults
    // replace them.
    edit->setValidator(digits);
    edit->setText(QStringLiteral("0"));
  }
  SetIoMapText(ioMap_);
  ui_->ioMapEdit->setMaxLength(kIoMapLimit);

  QIcon icon;
  icon.addFile(QStringLiteral(":/orlenda/icon_128_16.png"));
  icon.addFile(QStringLiteral(":/orlenda/icon_128_32.png"));
  setWindowIcon(icon);

  // On failure the dialog still opens, but commClient_ stays null: StartMonitoring then reports a
  // failed connection, and ShowAbnormalIds its own warning.
  if (serverClient_.Create() != 0) {
    sink_.Warning(this, QString::fromUtf8(kInitFailed));
    return;
  }
  commClient_ = std::make_unique<IoCommClient>(serverClient_);

  onLamp_.load(QStringLiteral(":/orlenda/bitmap_130.bmp"));
  offLamp_.load(QStringLiteral(":/orlenda/bitmap_131.bmp"));
  ShowOnAllLamps(offLamp_);

  // With these defaults a cycle copies the 32 points from 0 to the 32 points from 32.
  ui_->inputAddressEdit->setText(QStringLiteral("0"));
  ui_->outputAddressEdit->setText(QStringLiteral("32"));
  ui_->pointCountEdit->setText(QStringLiteral("32"));
  ui_->timeoutEdit->setText(QStringLiteral("500"));
  QLineEdit* const octets[] = {ui_->octet1Edit, ui_->octet2Edit, ui_->octet3Edit, ui_->octet4Edit};
  for (int i = 0; i < 4; ++i) octets[i]->setText(QString::number(settings.gateway[i]));
  SetIoMapText(QStringLiteral("0100000000000000"));
}

void MonitorDialog::SetIoMapText(const QString& text) {
  // The start of the map in view, wherever the text reaches.
  ui_->ioMapEdit->setText(text);
  ui_->ioMapEdit->setCursorPosition(0);
}

// Covers a dialog destroyed without passing through done(). It is defined here because the header
// only declares the types that ui_ and commClient_ delete.
MonitorDialog::~MonitorDialog() { Teardown(); }

// Stops at the first failing field, warns, and selects its text for retyping. Members of fields
// that passed earlier keep their new values, so after false the members may mix new and old;
// ioMap_ changes only when everything passed.
bool MonitorDialog::TakeFields() {
  auto fail = [this](QLineEdit* edit, const QString& message) {
    sink_.Warning(this, message);
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    return false;
  };
  QLineEdit* const octets[] = {ui_->octet1Edit, ui_->octet2Edit, ui_->octet3Edit, ui_->octet4Edit};
  for (int i = 0; i < 4; ++i)
    if (auto m = CheckUnsigned(octets[i]->text(), 0, 255, ipOctets_[i])) return fail(octets[i], *m);
  const struct {
    QLineEdit* edit;
    uint32_t* member;
  } ranged[] = {{ui_->inputAddressEdit, &inputAddress_}, {ui_->outputAddressEdit, &outputAddress_}, {ui_->pointCountEdit, &pointCount_}};
  for (const auto& f : ranged)
    if (auto m = CheckUnsigned(f.edit->text(), 0, 512, *f.member)) return fail(f.edit, *m);
  // No range of its own: any number that fits 32 bits passes.
  if (auto m = CheckUnsigned(ui_->timeoutEdit->text(), timeoutMs_)) return fail(ui_->timeoutEdit, *m);
  if (auto m = CheckMaxChars(ui_->ioMapEdit->text(), kIoMapLimit)) return fail(ui_->ioMapEdit, *m);
  ioMap_ = ui_->ioMapEdit->text();
  return true;
}

void MonitorDialog::StartMonitoring() {
  if (monitoring_) return;
  if (!TakeFields()) return;
  const std::string address = QStringLiteral("%1.%2.%3.%4")
                                  .arg(ipOctets_[0])
                                  .arg(ipOctets_[1])
                                  .arg(ipOctets_[2])
                                  .arg(ipOctets_[3])
                                  .toStdString();
  // The null test comes first, so a dialog without a server object ends in the same warning as a
  // refused connection.
  if (!commClient_ || commClient_->Connect(address, ioMap_.toStdString(), timeoutMs_) == -1) {
    sink_.Warning(this, QString::fromUtf8(kConnectFailed));
    return;
  }
  cycleTimer_.start(kCyclePeriodMs);
  timerId_ = cycleTimer_.timerId();
  // Must match the lamps, which are all off at this point: UpdateLamps draws changes only, so an
  // old value here would leave a lit bit undrawn.
  lastState_ = 0;
  ShowConnectedState();
  monitoring_ = true;
}

void MonitorDialog::StopMonitoring() {
  if (!monitoring_) return;
  cycleTimer_.stop();
  commClient_->Disconnect();
  ShowIdleState();
  monitoring_ = false;
  timerId_ = 0;
}

// One cycle: lamps, input refresh, copy, output push. The lamps come first, so they show the state
// as it was before this refresh.
void MonitorDialog::RunCycle() {
  if (!monitoring_) return;
  cycleTimer_.stop();  // cycles never overlap; a successful one arms it again
  UpdateLamps();
  bool ok = commClient_->UpdateReadCache() != -2;
  if (ok) {
    try {
      // The first point goes by itself and the rest as a run: with the defaults the calls get (0,
      // 32) and (1, 33, 31). A ComError from either joins the failure path below.
      commClient_->CopyPoint(int32_t(inputAddress_), int32_t(outputAddress_));
      commClient_->CopyPoints(int32_t(inputAddress_) + 1, int32_t(outputAddress_) + 1, int32_t(pointCount_) - 1);
    } catch (const ComError&) {
      ok = false;
    }
  }
  // The short circuit keeps the output image from being pushed after a failed refresh or copy.
  ok = ok && commClient_->UpdateWriteCache() != -2;
  if (ok) {
    cycleTimer_.start(kCyclePeriodMs);
    timerId_ = cycleTimer_.timerId();
    return;
  }
  // All is cleared and disconnected before the warning, because its box may run an event loop. The
  // fields are enabled again only after it closes, so no new start can come from the button
  // meanwhile.
  timerId_ = 0;
  monitoring_ = false;
  commClient_->Disconnect();
  sink_.Warning(this, QString::fromUtf8(kCommFailed));
  ShowIdleState();
}

// Draws only the lamps whose bit changed since lastState_. From 1 to 5, for example, bit 4 is new
// and lights dpShortLamp, while bit 1 is left alone. A negative state is no bit set: lamps and
// lastState_ stay as they were.
void MonitorDialog::UpdateLamps() {
  const int32_t state = commClient_->GetQelState();
  if (state < 0) return;
  for (size_t i = 0; i < lamps_.size(); ++i) {
    const int32_t bit = kLampBits[i];
    if ((state & bit) && !(lastState_ & bit))
      lamps_[i]->setPixmap(onLamp_);
    else if (!(state & bit) && (lastState_ & bit))
      lamps_[i]->setPixmap(offLamp_);
  }
  lastState_ = state;
}

void MonitorDialog::ShowConnectedState() {
  ui_->abnormalIdsAction->setEnabled(true);
  SetFieldsEnabled(false);
  ui_->stopButton->setEnabled(true);
}

void MonitorDialog::ShowIdleState() {
  ui_->abnormalIdsAction->setEnabled(false);
  // Every lamp goes off whatever was lit, which is what lets the next start begin from lastState_
  // 0.
  ShowOnAllLamps(offLamp_);
  SetFieldsEnabled(true);
  ui_->stopButton->setEnabled(false);
}

void MonitorDialog::SetFieldsEnabled(bool enabled) {
  // The element type is spelled out because line edits and a push button have no common type to
  // deduce.
  for (QWidget* w : std::initializer_list<QWidget*>{ui_->octet1Edit, ui_->octet2Edit, ui_->octet3Edit, ui_->octet4Edit,
                                                    ui_->inputAddressEdit, ui_->outputAddressEdit, ui_->pointCountEdit, ui_->ioMapEdit,
                                                    ui_->timeoutEdit, ui_->startButton})
    w->setEnabled(enabled);
}

void MonitorDialog::ShowOnAllLamps(const QPixmap& picture) {
  for (QLabel* lamp : lamps_) lamp->setPixmap(picture);
}

// count starts at -1, so a missing client takes the same warning as a failed count or an empty
// dump. The list is read once, before the dialog opens; cycles can go on behind it, since its
// event loop still serves the timer.
void MonitorDialog::ShowAbnormalIds() {
  int32_t count = -1;
  std::string dump;
  if (commClient_) {
    count = commClient_->GetAbnormalIdCount();
    dump = commClient_->DumpAbnormalId();
  }
  if (count >= 0 && !dump.empty()) {
    AbnormalIdDialog dialog(count, QString::fromStdString(dump), this);
    sink_.RunModal(dialog);
  } else {
    sink_.Warning(this, QString::fromUtf8(kAbnormalFailed));
  }
}

void MonitorDialog::ShowVersion() {
  // Without a server object, or when Version fails, the dialog shows an
  // empty version number.
  std::string version;
  try {
    version = serverClient_.GetVersionText();
  } catch (const ComError&) {
  }
  VersionDialog dialog(QString::fromStdString(version), this);
  sink_.RunModal(dialog);
}

void MonitorDialog::keyPressEvent(QKeyEvent* event) {
  const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
  // The Enter key of the number pad carries KeypadModifier, so it has to be let through as well;
  // with other modifiers the key goes to QDialog.
  if (enter && (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier)) {
    // Enter on a push button presses it; anywhere else it is the dialog's OK:
    // every field is taken with its check, and the dialog closes when all pass.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
      button->click();
    } else if (TakeFields()) {
      accept();
    }
    // Returning here keeps QDialog from also pressing its default button for the same key.
    return;
  }
  QDialog::keyPressEvent(event);
}

// OK, Cancel, Escape and the window's close button all end here, so monitoring stops however the
// dialog is closed.
void MonitorDialog::done(int result) {
  QDialog::done(result);
  Teardown();
}

// done() and the destructor both call this, so tornDown_ keeps Release() from running twice. The
// order matters: disconnect while commClient_ exists, then delete it, then release the server
// object. With monitoring_ false, a later RunCycle or StopMonitoring returns before touching the
// null pointer.
void MonitorDialog::Teardown() {
  if (tornDown_) return;
  tornDown_ = true;
  if (monitoring_) {
    cycleTimer_.stop();
    commClient_->Disconnect();
    timerId_ = 0;
    monitoring_ = false;
  }
  commClient_.reset();
  serverClient_.Release();
}

}  // namespace orlenda
