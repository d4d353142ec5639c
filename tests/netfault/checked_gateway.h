#pragma once
// One gateway as a client of tembrel sees it: a comm object opened through
// OpenComm, whole-image calls, the original UpdateReadCache + get_Value, and
// subscriptions; every answer checked against the simulator's counter.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "answer_check.h"
#include "image_fixture.h"

namespace tembrel::test {

class CheckedGateway {
 public:
  CheckedGateway(Client& client, const std::string& server, const std::string& address, int timeoutMs,
                 const sim::GatewaySim& sim);

  // How long a call may take before the client gives up on it.
  void SetCallDeadline(std::chrono::milliseconds deadline) { deadline_ = deadline; }

  bool Opened() const { return !comm_.empty(); }
  const std::string& Comm() const { return comm_; }
  const std::string& OpenError() const { return openError_; }

  // One call each; false when it failed. A failure is no fault here; an
  // answer from another request is (WrongAnswers). No scans meanwhile: their
  // ReadIo would fall inside the call's window.
  bool Exchange();
  bool Read();
  bool UpdateReadCache();  // then get_Value of points 0-31 from the cache

  bool Subscribe(uint32_t periodMs);
  bool Unsubscribe();  // and judges the scans' answers

  int Calls() const { return calls_; }
  int FailedCalls() const { return failed_; }
  int WrongAnswers();  // calls' and judged scans'
  int Scans() const;   // InputsChanged received
  size_t Signals(const std::string& member) const { return log_ ? log_->Count(member) : 0; }
  const SignalLog* Log() const { return log_.get(); }
  std::string Findings() const { return check_.Findings(); }
  std::string LastError() const { return lastError_; }

 private:
  Reply Call(const char* interface, const char* member, const Args& args = {});
  bool Done(Reply& reply);

  Client& client_;
  std::string comm_, openError_, lastError_;
  AnswerCheck check_;
  std::unique_ptr<SignalLog> log_;
  std::chrono::milliseconds deadline_ = kDeadline;
  int calls_ = 0, failed_ = 0, scanWrong_ = 0;
};

}  // namespace tembrel::test
