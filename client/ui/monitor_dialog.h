#pragma once
// The monitor dialog. Takes a gateway address, an allocation text, a
// time-out and a copy job; while monitoring, every 50 ms after the previous
// cycle ended it refreshes the input image, copies the run of points to the
// output address, pushes the output image and shows five bus-state bits as
// lamps.
#include <QDialog>
#include <QPixmap>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <memory>

#include "settings.h"

class QLabel;
class QLineEdit;

namespace Ui {
class MonitorDialog;
}

namespace orlenda {

class IoCommClient;
class IoServerClient;
class MessageSink;

class MonitorDialog : public QDialog {
  Q_OBJECT
 public:
  static constexpr int kCyclePeriodMs = 50;
  // The lamps in order (dgShortLamp, dpShortLamp, lineBreakLamp, lowVoltageLamp,
  // allOnLamp), and the state bit each shows.
  static constexpr std::array<int32_t, 5> kLampBits = {1, 4, 2, 8, 128};

  MonitorDialog(IoServerClient& serverClient, const Settings& settings, MessageSink& sink,
                QWidget* parent = nullptr);
  ~MonitorDialog() override;

  bool Monitoring() const { return monitoring_; }
  int32_t LastState() const { return lastState_; }
  int TimerId() const { return timerId_; }
  IoCommClient* CommClient() const { return commClient_.get(); }
  const QPixmap& OnLamp() const { return onLamp_; }
  const QPixmap& OffLamp() const { return offLamp_; }

 public slots:
  void StartMonitoring();  // startButton
  void StopMonitoring();   // stopButton
  void ShowAbnormalIds();  // abnormalIdsAction
  void ShowVersion();      // versionAction
  void done(int result) override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private slots:
  void RunCycle();

 private:
  bool TakeFields();
  void SetIoMapText(const QString& text);
  void UpdateLamps();
  void ShowConnectedState();
  void ShowIdleState();
  void ShowOnAllLamps(const QPixmap& picture);
  void SetFieldsEnabled(bool enabled);
  void Teardown();

  std::unique_ptr<Ui::MonitorDialog> ui_;
  IoServerClient& serverClient_;
  MessageSink& sink_;
  std::array<QLabel*, 5> lamps_{};

  std::array<uint32_t, 4> ipOctets_{};
  uint32_t inputAddress_ = 0;
  uint32_t outputAddress_ = 0;
  uint32_t pointCount_ = 0;
  uint32_t timeoutMs_ = 0;
  QString ioMap_;
  int32_t lastState_ = 0;
  std::unique_ptr<IoCommClient> commClient_;
  bool monitoring_ = false;
  int timerId_ = 0;
  QTimer cycleTimer_;
  QPixmap offLamp_;
  QPixmap onLamp_;
  bool tornDown_ = false;
};

}  // namespace orlenda
