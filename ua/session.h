// An OPC UA session on a secure channel: CreateSession, ActivateSession with an anonymous or
// user-name identity, service calls that carry the session's authentication token, CloseSession.
//
// States: Closed -> Creating -> Created -> Activating -> Activated -> Closing -> Closed; a failed
// create or activate returns to Closed. Every change is reported through the StateListener.
//
// Threading: Create/Activate/Close from one thread at a time; Call and Send from any thread once
// Activated (the token is fixed then). Responses of Send arrive on the channel's reader thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ua/secure_channel.h"
#include "ua/service_call.h"
#include "ua/service_messages.h"

namespace ua {

enum class SessionState { Closed, Creating, Created, Activating, Activated, Closing };
const char* SessionStateName(SessionState state);

struct UserIdentity {
  enum class Kind { Anonymous, UserName };
  Kind kind = Kind::Anonymous;
  std::string userName;
  std::string password;

  static UserIdentity Anonymous() { return {}; }
  static UserIdentity UserName(std::string user, std::string password) {
    return {Kind::UserName, std::move(user), std::move(password)};
  }
};

struct SessionSettings {
  ApplicationDescription clientDescription;
  std::string endpointUrl;  // as the caller configured it
  std::string sessionName;
  double requestedTimeoutMs = 360'000;
  ByteString clientCertificate;  // DER; may be empty on a None channel
  std::vector<std::string> localeIds{"en"};
  uint32_t timeoutHintMs = 60'000;  // sent in every request header
};

class Session {
 public:
  using StateListener = std::function<void(SessionState state)>;

  Session(std::shared_ptr<SecureChannel> channel, SessionSettings settings, StateListener listener = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // CreateSession. Throws ua::Error ("CreateSession: <status>") and returns to Closed on failure.
  void Create(Deadline deadline);
  // ActivateSession with `identity`, choosing the token policy from `endpoint` (the endpoint the
  // channel was opened for) and encrypting the password as that policy demands. Throws ua::Error,
  // e.g. "ActivateSession as Administrator: BadUserAccessDenied (0x801F0000)"; the session stays
  // Created (the caller closes it).
  void Activate(const UserIdentity& identity, const EndpointDescription& endpoint, Deadline deadline);
  // CloseSession (deleteSubscriptions true) when the session exists and the channel is open;
  // never throws.
  void Close(Deadline deadline);

  // A service call with this session's token (and the settings' timeout hint unless the request
  // names its own); see DecodeResponse for the errors.
  template <typename Response, typename Request>
  Response Call(Request& request, Deadline deadline, const std::string& context) {
    PrepareHeader(request.header);
    return DecodeResponse<Response>(channel_->Call(EncodeRequest(request), deadline), context);
  }
  // Sends a request whose response arrives at `callback` on the reader thread. Throws as
  // SecureChannel::Send.
  template <typename Request>
  uint32_t Send(Request& request, Deadline deadline, SecureChannel::Callback callback) {
    PrepareHeader(request.header);
    return channel_->Send(EncodeRequest(request), deadline, std::move(callback));
  }

  // The same server session on another channel (after a reconnect), in state Created: Activate it
  // to take the session over there. Fails at the server when the session is gone.
  std::unique_ptr<Session> MoveTo(std::shared_ptr<SecureChannel> channel) const;

  SessionState state() const;
  const NodeId& sessionId() const { return sessionId_; }
  double revisedTimeoutMs() const { return revisedTimeoutMs_; }
  const ByteString& serverCertificate() const { return serverCertificate_; }
  SecureChannel& channel() { return *channel_; }

 private:
  void PrepareHeader(RequestHeader& header);
  void SetState(SessionState state);

  std::shared_ptr<SecureChannel> channel_;
  const SessionSettings settings_;
  const StateListener listener_;
  mutable std::mutex mutex_;
  SessionState state_ = SessionState::Closed;
  NodeId sessionId_;
  NodeId authenticationToken_;
  ByteString serverNonce_;
  ByteString serverCertificate_;
  double revisedTimeoutMs_ = 0;
  std::atomic<uint32_t> nextHandle_{1};
};

}  // namespace ua
