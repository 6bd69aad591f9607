// TServiceStatus: the one-line state the service shows to systemd ("STATUS=" of the notification
// protocol, platform/service_notify.h), so `systemctl status` says what the service log says.
//
// The text is "Running" or "Paused", or, while channels are down, one entry per such channel in
// the order they first went down: "<channel>: not connected (<reason>)", joined by "; ", after
// "Paused; " while paused. A reason comes from outside (a server's own error text) and is cut at
// kReasonMax characters; the notifier sends every control character in it as a blank. A channel
// that is disconnected on purpose (the remote-control channel during a pause) is not down. Nothing
// is sent before the first SetRunning (the end of a successful start), and a text is sent only
// when it changed. From SetStopping on the text is "Stopping" and nothing else is sent, whatever
// the stop steps do to the channels, until a new start's SetRunning.
//
// The service object (service/VerkbroU.h) owns the one board; the host sets running and paused,
// and each module's connect (control/ConnectRetry.h) reports its channel.
//
// Threading: service thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class TServiceStatus {
 public:
  // Receives each state datagram ("STATUS=Running"). Failures are the sender's to ignore.
  using Sender = std::function<void(const std::string& State)>;

  // Characters (UTF-16 units, never splitting one) of a channel's reason that are shown.
  static constexpr std::size_t kReasonMax = 200;

  // Empty: sends through NOTIFY_SOCKET (nothing when the program does not run under systemd).
  explicit TServiceStatus(Sender Send = {});

  void SetRunning();
  void SetPaused();
  // The service stops (systemd has had STOPPING=1): sends "Stopping", then nothing until SetRunning.
  void SetStopping();
  // The channel could not connect; Reason is the failure's own text. Repeating it sends nothing.
  void ChannelDown(const std::string& Channel, const std::string& Reason);
  // The channel is connected, or disconnected on purpose: no longer shown.
  void ChannelUp(const std::string& Channel);

  // The text as it stands (also before the first SetRunning, when nothing has been sent).
  std::string Text() const;

 private:
  enum class State { kStarting, kRunning, kPaused, kStopping };
  void Publish();

  Sender send_;
  State state_ = State::kStarting;
  std::vector<std::pair<std::string, std::string>> down_;  // channel, reason
  std::string sent_;
};
