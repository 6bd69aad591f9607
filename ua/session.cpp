/*
 * Runs one OPC UA session over a shared secure channel through create, activate and close, and
 * keeps the ids, nonce and certificate the server returns for the later steps. Create stores the
 * server's answers only after the server signature checks out. Activate signs the stored
 * certificate and nonce, picks a token policy from the endpoint, and then replaces the nonce with
 * the server's next one. Every request passes through PrepareHeader, and every state change passes
 * through SetState.
 */
#include "ua/session.h"

#include "ua/crypto.h"
#include "ua/session_signature.h"
#include "ua/user_token.h"

namespace ua {

const char* SessionStateName(SessionState state) {
  switch (state) {
    case SessionState::Closed:
      return "Closed";
    case SessionState::Creating:
      return "Creating";
    case SessionState::Created:
      return "Created";
    case SessionState::Activating:
      return "Activating";
    case SessionState::Activated:
      return "Activated";
    case SessionState::Closing:
      return "Closing";
  }
  return "?";
}

Session::Session(std::shared_ptr<SecureChannel> channel, SessionSettings settings, StateListener listener)
    : channel_(std::move(channel)), settings_(std::move(settings)), listener_(std::move(listener)) {}

SessionState Session::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

// Changes the state under the lock but calls the listener after releasing it, so a listener may
// call state() without deadlocking; setting the current state again notifies nobody.
void Session::SetState(SessionState state) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == state) return;
    state_ = state;
  }
  if (listener_) listener_(state);
}

// The atomic counter gives concurrent Call and Send distinct handles starting at 1; a timeoutHint
// already set stays, while 0 is replaced by settings_.timeoutHintMs.
void Session::PrepareHeader(RequestHeader& header) {
  header.authenticationToken = authenticationToken_;
  header.timestamp = DateTime::Now();
  header.requestHandle = nextHandle_.fetch_add(1);
  if (header.timeoutHint == 0) header.timeoutHint = settings_.timeoutHintMs;
}

void Session::Create(Deadline deadline) {
  SetState(SessionState::Creating);
  try {
    CreateSessionRequest request;
    request.clientDescription = settings_.clientDescription;
    request.clientDescription.applicationType = ApplicationType::Client;
    request.endpointUrl = settings_.endpointUrl;
    request.sessionName = settings_.sessionName;
    // Kept in a local because the server's signature is checked over these 32 random bytes after
    // the call.
    const ByteString clientNonce{RandomBytes(32), false};
    request.clientNonce = clientNonce;
    request.clientCertificate =
        settings_.clientCertificate.empty() ? ByteString::Null() : settings_.clientCertificate;
    request.requestedSessionTimeout = settings_.requestedTimeoutMs;
    request.maxResponseMessageSize = 0;
    auto response = Call<CreateSessionResponse>(request, deadline, "CreateSession");
    // On a secured channel the server proves it holds the key of the channel's certificate.
    CheckServerSignature(channel_->policy(), response.serverCertificate, settings_.clientCertificate,
                         clientNonce, response.serverSignature);
    // Fields are stored only after the signature check passed, so a rejected answer leaves them
    // untouched while the catch returns the state to Closed.
    sessionId_ = response.sessionId;
    authenticationToken_ = response.authenticationToken;
    serverNonce_ = response.serverNonce;
    serverCertificate_ = response.serverCertificate;
    revisedTimeoutMs_ = response.revisedSessionTimeout;
    SetState(SessionState::Created);
  } catch (...) {
    SetState(SessionState::Closed);
    throw;
  }
}

void Session::Activate(const UserIdentity& identity, const EndpointDescription& endpoint, Deadline deadline) {
  SetState(SessionState::Activating);
  try {
    ActivateSessionRequest request;
    request.localeIds = settings_.localeIds;
    // Signs the certificate and nonce kept from Create or the last Activate; on a secured channel
    // a stored nonce under 32 bytes throws here.
    request.clientSignature = MakeClientSignature(channel_->policy(), serverCertificate_, serverNonce_);
    // Any identity kind other than UserName asks for an anonymous token, and the first endpoint
    // policy of that type is used.
    const UserTokenType wanted =
        identity.kind == UserIdentity::Kind::UserName ? UserTokenType::UserName : UserTokenType::Anonymous;
    const UserTokenPolicy* policy = nullptr;
    for (const auto& p : endpoint.userIdentityTokens) {
      if (p.tokenType == wanted) {
        policy = &p;
        break;
      }
    }
    if (!policy) {
      throw Error(status::BadIdentityTokenRejected, wanted == UserTokenType::UserName
                                                        ? "The server endpoint accepts no user-name login"
                                                        : "The server endpoint accepts no anonymous login");
    }
    if (wanted == UserTokenType::UserName) {
      // The server certificate of the endpoint is the one to encrypt for; CreateSession's is the same.
      const ByteString& certificate =
          endpoint.serverCertificate.empty() ? serverCertificate_ : endpoint.serverCertificate;
      request.userIdentityToken = MakeUserNameToken(*policy, endpoint.securityPolicyUri, identity.userName,
                                                    identity.password, certificate, serverNonce_)
                                      .ToExtensionObject();
    } else {
      request.userIdentityToken = AnonymousIdentityToken{policy->policyId}.ToExtensionObject();
    }
    const std::string context =
        wanted == UserTokenType::UserName ? "ActivateSession as " + identity.userName : "ActivateSession";
    auto response = Call<ActivateSessionResponse>(request, deadline, context);
    // Each answer brings a fresh nonce, and a later Activate must sign that one.
    serverNonce_ = response.serverNonce;
    SetState(SessionState::Activated);
  } catch (...) {
    // Falls back to Created rather than Closed because the server session still exists; the caller
    // can retry or Close.
    SetState(SessionState::Created);
    throw;
  }
}

std::unique_ptr<Session> Session::MoveTo(std::shared_ptr<SecureChannel> channel) const {
  auto moved = std::make_unique<Session>(std::move(channel), settings_, listener_);
  moved->sessionId_ = sessionId_;
  moved->authenticationToken_ = authenticationToken_;
  moved->serverNonce_ = serverNonce_;
  moved->serverCertificate_ = serverCertificate_;
  moved->revisedTimeoutMs_ = revisedTimeoutMs_;
  // Set directly instead of through SetState, so the listener hears nothing about this first state
  // of the copy.
  moved->state_ = SessionState::Created;
  return moved;
}

void Session::Close(Deadline deadline) {
  const SessionState current = state();
  // Any other state, Creating and Activating included, passes through Closing to Closed.
  if (current == SessionState::Closed) return;
  SetState(SessionState::Closing);
  if (channel_->state() == ChannelState::Open) {
    try {
      CloseSessionRequest request;
      request.deleteSubscriptions = true;
      Call<CloseSessionResponse>(request, deadline, "CloseSession");
    } catch (const Error&) {
      // The server forgets the session at its time-out anyway.
    }
  }
  SetState(SessionState::Closed);
}

}  // namespace ua
