#include "service/ServiceStatus.h"

#include <algorithm>

#include "platform/service_notify.h"

TServiceStatus::TServiceStatus(Sender Send) : send_(std::move(Send)) {
  if (!send_) send_ = [](const std::string& State) { (void)verkbro::NotifyServiceManager(State); };
}

void TServiceStatus::SetRunning() {
  state_ = State::kRunning;
  Publish();
}

void TServiceStatus::SetPaused() {
  state_ = State::kPaused;
  Publish();
}

void TServiceStatus::ChannelDown(const std::string& Channel, const std::string& Reason) {
  const auto it = std::find_if(down_.begin(), down_.end(), [&](const auto& d) { return d.first == Channel; });
  if (it == down_.end()) {
    down_.emplace_back(Channel, Reason);
  } else {
    it->second = Reason;
  }
  Publish();
}

void TServiceStatus::ChannelUp(const std::string& Channel) {
  std::erase_if(down_, [&](const auto& d) { return d.first == Channel; });
  Publish();
}

std::string TServiceStatus::Text() const {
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
  if (text == sent_) return;
  sent_ = text;
  send_("STATUS=" + text);
}
