/*
 * Runs a client connection to one server. OpenChannel opens an unsecured channel, fetches the
 * endpoints and chooses one; for Sign or SignAndEncrypt it checks trust in the server certificate
 * and reopens the channel with Basic256Sha256. Connect then creates and activates a session and
 * publishes the result as a shared Link before starting the threads. Each service call takes a
 * snapshot of the current Link and goes through CallOn, which marks the Link lost on session
 * errors and wakes the thread waiting on workCv_. connectMutex_ serializes Connect and Disconnect,
 * linkMutex_ guards link_, and workMutex_ guards wake_ and publishResults_.
 */
#include "ua/client.h"

#include <algorithm>

#include "ua/endpoint_url.h"
#include "ua/error.h"
#include "ua/node_id_text.h"
#include "ua/security_policy_basic256sha256.h"
#include "ua/service_call.h"
#include "ua/trust_store.h"

namespace ua {
namespace {

// Runs on whatever channel it is given, which is the unsecured channel during OpenChannel;
// timeoutHint is 10 seconds.
std::vector<EndpointDescription> GetEndpoints(SecureChannel& channel, const std::string& url,
                                              Deadline deadline) {
  GetEndpointsRequest request;
  request.header.timestamp = DateTime::Now();
  request.header.requestHandle = 1;
  request.header.timeoutHint = 10'000;
  request.endpointUrl = url;
  return DecodeResponse<GetEndpointsResponse>(channel.Call(EncodeRequest(request), deadline), "GetEndpoints")
      .endpoints;
}

// Used only to build the error text of ChooseEndpoint.
const char* ModeName(MessageSecurityMode mode) {
  switch (mode) {
    case MessageSecurityMode::None:
      return "None";
    case MessageSecurityMode::Sign:
      return "Sign";
    case MessageSecurityMode::SignAndEncrypt:
      return "SignAndEncrypt";
    default:
      return "Invalid";
  }
}

// The endpoint for the wanted mode: None pairs with policy None, Sign and SignAndEncrypt with
// Basic256Sha256. Among several, one that offers the identity's token type wins.
EndpointDescription ChooseEndpoint(const std::vector<EndpointDescription>& endpoints,
                                   MessageSecurityMode mode, const UserIdentity& identity) {
  const std::string policy =
      mode == MessageSecurityMode::None ? kSecurityPolicyNoneUri : kSecurityPolicyBasic256Sha256Uri;
  // Every identity kind other than UserName looks for an Anonymous token.
  const UserTokenType wanted =
      identity.kind == UserIdentity::Kind::UserName ? UserTokenType::UserName : UserTokenType::Anonymous;
  const EndpointDescription* fallback = nullptr;
  // Example with an anonymous identity: endpoint A matches mode and policy but offers only
  // UserName, and B matches and offers Anonymous; B is returned. Had neither offered Anonymous, A,
  // the first match, would be returned.
  for (const auto& e : endpoints) {
    if (e.securityMode != mode || e.securityPolicyUri != policy) continue;
    for (const auto& token : e.userIdentityTokens) {
      if (token.tokenType == wanted) return e;
    }
    if (!fallback) fallback = &e;
  }
  if (fallback) return *fallback;
  // The message names the policy by the part after the first '#', or by the whole URI when it has
  // none.
  throw Error(status::BadSecurityModeRejected,
              std::string("The server offers no endpoint with security mode ") + ModeName(mode) +
                  " and policy " + policy.substr(policy.find('#') + 1));
}

}  // namespace

Client::Client(ClientConfig config) : config_(std::move(config)) {}

// Stops the threads and closes the link before the members they use are destroyed.
Client::~Client() {
  Disconnect();
}

void Client::Report(const std::string& event) const {
  if (config_.eventListener) config_.eventListener(event);
}

// The session is closed before the channel because its close request travels over that channel;
// both steps together get two seconds.
void Client::CloseLink(Link& link) {
  const Deadline deadline = SteadyClock::now() + std::chrono::seconds(2);
  if (link.session) link.session->Close(deadline);
  if (link.channel) link.channel->Close();
}

std::shared_ptr<Client::Link> Client::OpenChannel(Deadline deadline) {
  const EndpointUrl url = ParseEndpointUrl(config_.endpointUrl);
  const bool secured = config_.securityMode != MessageSecurityMode::None;

  auto link = std::make_shared<Link>();
  ChannelOptions options;
  options.limits = config_.limits;
  options.requestedLifetimeMs = config_.tokenLifetimeMs;
  options.connectCancelled = config_.connectCancelled;
  // Captures `this`, so events and the wake-up reach this Client for as long as the channel lives.
  const SecureChannel::StateListener listener = [this](ChannelState state, StatusCode reason) {
    std::string event = std::string("Channel ") + ChannelStateName(state);
    if (state == ChannelState::Faulted) event += ": " + StatusCodeText(reason);
    Report(event);
    // A broken channel is the I/O thread's business at once.
    if (state == ChannelState::Faulted) {
      {
        // wake_ is set under workMutex_ before the notify, so a thread that checks it under the
        // same mutex cannot miss the wake-up.
        std::lock_guard lock(workMutex_);
        wake_ = true;
      }
      workCv_.notify_all();
    }
  };
  // With security the unsecured channel only serves GetEndpoints and reports no events.
  link->channel = std::make_shared<SecureChannel>(MakeSecurityPolicyNone(), options,
                                                  secured ? SecureChannel::StateListener{} : listener);
  try {
    link->channel->Open(url, deadline);
    const auto endpoints = GetEndpoints(*link->channel, url.text, deadline);
    link->endpoint = ChooseEndpoint(endpoints, config_.securityMode, config_.identity);
    if (secured) {
      // Trust the server's certificate first, then open the secured channel to it.
      CheckServerCertificateTrusted(config_.pkiRoot, link->endpoint.serverCertificate.bytes);
      // The unsecured channel is closed before the secured one replaces it in the same Link.
      link->channel->Close();
      link->channel = std::make_shared<SecureChannel>(
          MakeSecurityPolicyBasic256Sha256({config_.securityMode, config_.clientCertificate.bytes,
                                            config_.clientKey, link->endpoint.serverCertificate.bytes}),
          options, listener);
      link->channel->Open(url, deadline);
    }
  } catch (...) {
    CloseLink(*link);
    throw;
  }
  return link;
}

std::unique_ptr<Session> Client::NewSession(const std::shared_ptr<SecureChannel>& channel) {
  SessionSettings settings;
  settings.clientDescription = config_.application;
  settings.endpointUrl = config_.endpointUrl;
  settings.sessionName = config_.sessionName;
  settings.requestedTimeoutMs = config_.sessionTimeoutMs;
  settings.clientCertificate = config_.clientCertificate;
  settings.localeIds = {config_.locale};
  settings.timeoutHintMs = static_cast<uint32_t>(config_.operationTimeout.count());
  return std::make_unique<Session>(channel, settings, [this](SessionState state) {
    Report(std::string("Session ") + SessionStateName(state));
  });
}

void Client::Connect() {
  std::lock_guard connectLock(connectMutex_);
  // Any previous link is torn down first, so calling Connect again replaces the connection;
  // channel, session creation and activation all share one deadline.
  DisconnectLocked();
  const Deadline deadline = SteadyClock::now() + config_.connectTimeout;
  auto link = OpenChannel(deadline);
  try {
    link->session = NewSession(link->channel);
    link->session->Create(deadline);
    link->session->Activate(config_.identity, link->endpoint, deadline);
  } catch (...) {
    CloseLink(*link);
    throw;
  }
  // The generation only advances for a link that is fully activated.
  link->generation = ++generation_;
  {
    std::lock_guard lock(linkMutex_);
    link_ = std::move(link);
  }
  // Threads start only after link_ is published, so they find the new link.
  StartThreads();
}

void Client::Disconnect() {
  std::lock_guard connectLock(connectMutex_);
  DisconnectLocked();
}

void Client::DisconnectLocked() {
  // Threads are stopped before link_ is taken away. The link is closed outside linkMutex_ so that
  // readers of link_ are not blocked while the close waits on the network.
  StopThreads();
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(linkMutex_);
    link.swap(link_);
  }
  if (link) CloseLink(*link);
  subscriptions_.Clear();
  outstandingPublish_ = 0;
  std::lock_guard lock(workMutex_);
  publishResults_.clear();
}

bool Client::Connected() const {
  std::lock_guard lock(linkMutex_);
  return link_ && !link_->lost && link_->channel->state() == ChannelState::Open &&
         link_->session->state() == SessionState::Activated;
}

std::shared_ptr<Client::Link> Client::Snapshot() const {
  std::lock_guard lock(linkMutex_);
  return link_;
}

EndpointDescription Client::endpoint() const {
  std::lock_guard lock(linkMutex_);
  return link_ ? link_->endpoint : EndpointDescription{};
}

// The link is copied under the lock and checked outside it; the shared_ptr keeps it alive even if
// Disconnect swaps it out meanwhile.
std::shared_ptr<Client::Link> Client::CurrentLink() const {
  std::shared_ptr<Link> link;
  {
    std::lock_guard lock(linkMutex_);
    link = link_;
  }
  if (!link) throw Error(status::BadNotConnected, "Not connected to " + config_.endpointUrl);
  if (link->lost)
    throw Error(status::BadNotConnected, "Connection to " + config_.endpointUrl + " lost, reconnecting");
  if (link->channel->state() != ChannelState::Open) {
    const std::string reason = link->channel->faultText();
    throw Error::WithText(status::BadNotConnected, "Not connected to " + config_.endpointUrl +
                                                       (reason.empty() ? "" : ": " + reason) + " (" +
                                                       StatusCodeText(status::BadNotConnected) + ")");
  }
  return link;
}

void Client::MarkLost(Link& link) {
  link.lost = true;
  {
    std::lock_guard lock(workMutex_);
    wake_ = true;
  }
  workCv_.notify_all();
}

template <typename Response, typename Request>
Response Client::CallOn(Link& link, Request& request, const std::string& context) {
  try {
    return link.session->template Call<Response>(request, CallDeadline(), context);
  } catch (const Error& e) {
    // Only the upper 16 bits are compared, so a session status that carries extra low-order bits
    // still marks the link lost; the error is rethrown in every case.
    const uint32_t code = e.status().code & 0xFFFF0000u;
    if (code == status::BadSessionIdInvalid || code == status::BadSessionClosed ||
        code == status::BadSessionNotActivated)
      MarkLost(link);
    throw;
  }
}

std::vector<DataValue> Client::ReadValues(const std::vector<NodeId>& nodes) {
  auto link = CurrentLink();
  std::vector<DataValue> results;
  results.reserve(nodes.size());
  // A maxNodesPerCall of 0 sends everything in one request. With 250 nodes and 100 per call,
  // requests of 100, 100 and 50 are sent, and results are appended in node order.
  const size_t batch = config_.maxNodesPerCall ? config_.maxNodesPerCall : nodes.size();
  for (size_t offset = 0; offset < nodes.size(); offset += batch) {
    ReadRequest request;
    const size_t end = std::min(nodes.size(), offset + batch);
    request.nodesToRead.reserve(end - offset);
    for (size_t i = offset; i < end; ++i) request.nodesToRead.push_back({nodes[i], attribute::Value});
    auto response = CallOn<ReadResponse>(*link, request, "Read");
    // A reply whose count differs from the request would misalign results with nodes, so it fails
    // the whole call.
    if (response.results.size() != end - offset)
      throw Error(status::BadUnknownResponse, "Read: " + std::to_string(response.results.size()) +
                                                  " results for " + std::to_string(end - offset) + " nodes");
    for (auto& r : response.results) results.push_back(std::move(r));
  }
  return results;
}

DataValue Client::Read(const NodeId& node) {
  auto link = CurrentLink();
  ReadRequest request;
  request.nodesToRead.push_back({node, attribute::Value});
  auto response = CallOn<ReadResponse>(*link, request, "Read " + ToString(node));
  if (response.results.size() != 1) throw Error(status::BadUnknownResponse, "Read " + ToString(node));
  DataValue value = std::move(response.results[0]);
  // Unlike ReadValues, a single Read turns a bad value status into an exception.
  if (value.Status().IsBad()) throw Error(value.Status(), "Read " + ToString(node));
  return value;
}

std::vector<std::string> Client::ReadNamespaceArray() {
  const NodeId node = NodeId::Numeric(0, well_known::NamespaceArray);
  const DataValue value = Read(node);
  if (!value.value || !value.value->IsArray() || value.value->type() != BuiltinType::String)
    throw Error(status::BadTypeMismatch, "Read NamespaceArray: not a String array");
  std::vector<std::string> uris;
  // Each element is expected to hold a std::string once the type check has passed.
  for (const auto& element : value.value->array()) uris.push_back(std::get<std::string>(element));
  return uris;
}

void Client::Write(const NodeId& node, Variant value) {
  auto link = CurrentLink();
  WriteRequest request;
  // Only the value is sent; the other DataValue fields stay empty.
  request.nodesToWrite.push_back({node, attribute::Value, DataValue{std::move(value), {}, {}, {}, {}, {}}});
  auto response = CallOn<WriteResponse>(*link, request, "Write " + ToString(node));
  if (response.results.size() != 1) throw Error(status::BadUnknownResponse, "Write " + ToString(node));
  if (response.results[0].IsBad()) throw Error(response.results[0], "Write " + ToString(node));
}

std::vector<StatusCode> Client::WriteValues(const std::vector<WriteItem>& items) {
  std::vector<StatusCode> results;
  WriteValues(items, results);
  return results;
}

void Client::WriteValues(const std::vector<WriteItem>& items, std::vector<StatusCode>& results) {
  auto link = CurrentLink();
  // `results` is cleared first; if a later batch throws, it keeps the statuses of the batches that
  // did complete.
  results.clear();
  results.reserve(items.size());
  const size_t batch = config_.maxNodesPerCall ? config_.maxNodesPerCall : items.size();
  for (size_t offset = 0; offset < items.size(); offset += batch) {
    WriteRequest request;
    const size_t end = std::min(items.size(), offset + batch);
    request.nodesToWrite.reserve(end - offset);
    for (size_t i = offset; i < end; ++i)
      request.nodesToWrite.push_back(
          {items[i].nodeId, attribute::Value, DataValue{items[i].value, {}, {}, {}, {}, {}}});
    auto response = CallOn<WriteResponse>(*link, request, "Write");
    if (response.results.size() != end - offset)
      throw Error(status::BadUnknownResponse, "Write: " + std::to_string(response.results.size()) +
                                                  " results for " + std::to_string(end - offset) + " nodes");
    results.insert(results.end(), response.results.begin(), response.results.end());
  }
}

}  // namespace ua
