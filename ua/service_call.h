// Turns service requests into channel messages and channel responses back into service
// responses: the encoding type id in front of the body, a ServiceFault or a Bad service result
// turned into ua::Error naming the service, an unexpected response type rejected.
// Threading: pure functions.
#pragma once

#include <string>
#include <vector>

#include "ua/binary_decoder.h"
#include "ua/binary_encoder.h"
#include "ua/error.h"
#include "ua/service_messages.h"

namespace ua {

template <typename Request>
std::vector<uint8_t> EncodeRequest(const Request& request) {
  std::vector<uint8_t> body;
  BinaryEncoder e(body);
  e.WriteNodeId(NodeId::Numeric(0, Request::kTypeId));
  request.Encode(e);
  return body;
}

// Decodes a response body. Throws ua::Error with `context` (e.g. "Read"): the fault's status for a
// ServiceFault or a Bad service result, BadUnknownResponse for another message type, the decoder's
// errors for malformed bytes.
template <typename Response>
Response DecodeResponse(const std::vector<uint8_t>& body, const std::string& context) {
  BinaryDecoder d(body);
  const NodeId type = d.ReadNodeId();
  if (type == NodeId::Numeric(0, ServiceFault::kTypeId)) {
    ServiceFault fault;
    fault.Decode(d);
    throw Error(fault.header.serviceResult.IsBad() ? fault.header.serviceResult : StatusCode(status::Bad),
                context);
  }
  if (type != NodeId::Numeric(0, Response::kTypeId)) throw Error(status::BadUnknownResponse, context);
  Response response;
  response.Decode(d);
  if (response.header.serviceResult.IsBad()) throw Error(response.header.serviceResult, context);
  return response;
}

}  // namespace ua
