/*
 * Keeps the service's state and its down channels, builds one status line from them, and sends it
 * through a replaceable sender. Each state change goes through Publish, which stays silent until
 * the first SetRunning and also when the text has not changed.
 */
#include "service/ServiceStatus.h"

#include <algorithm>

#include "platform/codepage.h"
#include "platform/service_notify.h"

TServiceStatus::TServiceStatus(Sender Send) : send_(std::move(Send)) {
  // The notifier's result is dropped, so a failed notification never reaches the caller.
  if (!send_) send_ = [](const std::string& State) { (void)verkbro::NotifyServiceManager(State); };
}

void TServiceStatus::SetRunning() {
  state_ = State::kRunning;
  Publish();
}

void TServiceStatus::SetPaused() {
  // Once stopping, a pause is ignored so that "Stopping" stays the shown text.
  if (state_ == State::kStopping) return;
  state_ = State::kPaused;
  Publish();
}

void TServiceStatus::SetStopping() {
  state_ = State::kStopping;
  Publish();
}

void TServiceStatus::ChannelDown(const std::string& Channel, const std::string& Reason) {
  std::string Shown = verkbro::CutToUtf16Units(Reason, kReasonMax);
  const auto it = std::find_if(down_.begin(), down_.end(), [&](const auto& d) { return d.first == Channel; });
  // An existing entry keeps its place, so channels stay in the order they first went down.
  if (it == down_.end()) {
    down_.emplace_back(Channel, std::move(Shown));
  } else {
    it->second = std::move(Shown);
  }
  Publish();
}

void TServiceStatus::ChannelUp(const std::string& Channel) {
  std::erase_if(down_, [&](const auto& d) { return d.first == Channel; });
  Publish();
}

std::string TServiceStatus::Text() const {
  if (state_ == State::kStopping) return "Stopping";
  std::string text = state_ == State::kPaused ? "Paused" : "";
  for (const auto& [channel, reason] : down_) {
    if (!text.empty()) text += "; ";
    text += channel + ": not connected (" + reason + ")";
  }
  return text.empty() ? "Running" : text;
}

void TServiceStatus::Publish() {
  if (state_ == State::kStarting) return;
  const std::string text = Text();
  // Comparing with the last sent text makes a repeated ChannelDown send nothing.
  if (text == sent_) return;
  sent_ = text;
  send_("STATUS=" + text);
}
