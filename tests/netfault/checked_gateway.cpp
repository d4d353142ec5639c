/*
 * Makes calls on one comm object and hands the counter in each good answer to AnswerCheck, with
 * marks taken just before and after the call. Failed calls are counted apart and never judged.
 * Scans take another path: Subscribe starts a fresh log of signals, and Unsubscribe feeds the
 * logged ones to the check and judges them together.
 */
#include "checked_gateway.h"

#include <sstream>

namespace tembrel::test {

CheckedGateway::CheckedGateway(Client& client, const std::string& server, const std::string& address, int timeoutMs,
                               const sim::GatewaySim& sim)
    : client_(client), check_(sim) {
  // On failure comm_ stays empty, which is what Opened tests.
  Reply r = client_.OpenComm(server, address, "1", timeoutMs);
  if (!r.ok) {
    std::ostringstream why;
    why << r;
    openError_ = why.str();
    return;
  }
  comm_ = Client::CommOf(r);
}

Reply CheckedGateway::Call(const char* interface, const char* member, const Args& args) {
  auto future = client_.Send(comm_, interface, member, args, deadline_);
  // Waits five seconds past the deadline given to Send, so the client's own timeout normally comes
  // first and this one only keeps a test from hanging.
  if (future.wait_for(deadline_ + std::chrono::seconds(5)) != std::future_status::ready) {
    Reply r;
    r.errorName = "(no reply)";
    return r;
  }
  return future.get();
}

bool CheckedGateway::Done(Reply& reply) {
  ++calls_;
  if (reply.ok) return true;
  ++failed_;
  std::ostringstream why;
  why << reply;
  lastError_ = why.str();
  return false;
}

bool CheckedGateway::Exchange() {
  const uint32_t before = check_.Mark();
  Reply r = Call(kImage, "Exchange", Pair({0x00}, {0x00}));
  // Marked before the reply is looked at, to keep the window as narrow as the call.
  const uint32_t after = check_.Mark();
  if (!Done(r)) return false;
  const ImageReply image = ReadReply(r);
  check_.Call(before, after, AnswerCheck::CounterOf(image.inputs), "Exchange");
  return true;
}

bool CheckedGateway::Read() {
  const uint32_t before = check_.Mark();
  Reply r = Call(kImage, "Read");
  const uint32_t after = check_.Mark();
  if (!Done(r)) return false;
  const ImageReply image = ReadReply(r);
  check_.Call(before, after, AnswerCheck::CounterOf(image.inputs), "Read");
  return true;
}

bool CheckedGateway::UpdateReadCache() {
  const uint32_t before = check_.Mark();
  Reply r = Call(kIComm, "UpdateReadCache");
  const uint32_t after = check_.Mark();
  if (!Done(r)) return false;
  // Runs after the window has closed, because the value must come from the ReadIo of
  // UpdateReadCache. A failure here adds to failed_ but not to calls_, since Done has already
  // counted this call.
  Reply value = Call(kIComm, "get_Value", [](sdbus::MethodCall& c) { c << int16_t(0) << int16_t(32); });
  if (!value.ok) {
    std::ostringstream why;
    why << value;
    lastError_ = "get_Value: " + why.str();
    ++failed_;
    return false;
  }
  // The cast keeps the bits, so a counter past 2147483647, which arrives negative, still compares
  // correctly.
  check_.Call(before, after, uint32_t(value.Get<int32_t>()), "UpdateReadCache");
  return true;
}

bool CheckedGateway::Subscribe(uint32_t periodMs) {
  if (!log_) log_ = std::make_unique<SignalLog>(client_, comm_);
  // Cleared before the call, so that signals of an earlier subscription are not judged twice and
  // early ones of this subscription are kept.
  log_->Clear();
  Reply r = Call(kImage, "Subscribe", Period(periodMs));
  if (!r.ok) {
    std::ostringstream why;
    why << "Subscribe: " << r;
    lastError_ = why.str();
  }
  return r.ok;
}

bool CheckedGateway::Unsubscribe() {
  Reply r = Call(kImage, "Unsubscribe");
  if (!r.ok) {
    std::ostringstream why;
    why << "Unsubscribe: " << r;
    lastError_ = why.str();
  }
  if (log_)
    for (const Received& s : log_->Of("InputsChanged")) check_.Scan(AnswerCheck::CounterOf(s.inputs), s.timestampNs);
  // JudgeScans returns only the current batch, hence the running sum; this happens even when the
  // Unsubscribe call failed.
  scanWrong_ += check_.JudgeScans();
  return r.ok;
}

int CheckedGateway::WrongAnswers() { return check_.CallWrong() + scanWrong_; }

int CheckedGateway::Scans() const { return log_ ? int(log_->Count("InputsChanged")) : 0; }

}  // namespace tembrel::test
