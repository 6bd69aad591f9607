// THTTPRIO: one SOAP call per operation, and GetISapInterface, which binds it.
#include <string>

#include "sap/ISapInterface1.h"
#include "sap/SoapEnvelope.h"
#include "sap/SoapHttp.h"
#include "sap/WsdlLocation.h"

namespace {

// The response object of an HTTP answer. A Fault wins over the status (a service may send it with
// 200 or 500); any other status outside 2xx is an error of its own.
template <class Resp>
std::unique_ptr<Resp> ReadAnswer(THttpAnswer& answer) {
  const bool success = answer.Status >= 200 && answer.Status < 300;
  if (success) return ReadSoapResponse<Resp>(answer.Body);
  try {
    TSoapResponseReader reader(answer.Body);
  } catch (const ESoapFault&) {
    throw;
  } catch (const ESoapError&) {
    // Not an envelope: the status tells what went wrong.
  }
  std::string text = "HTTP " + std::to_string(answer.Status);
  if (!answer.Reason.empty()) text += " " + answer.Reason;
  throw ESoapError(text);
}

// Runs one exchange; a failure other than a SOAP Fault carries `reason` after its own message.
template <class F>
auto WithReason(const std::string& reason, F&& call) {
  try {
    return call();
  } catch (const ESoapFault&) {
    throw;
  } catch (const ESoapError& e) {
    if (reason.empty()) throw;
    throw ESoapError(std::string(e.what()) + "; " + reason);
  }
}

}  // namespace

std::string DefaultSapUrl() {
  return std::string("http://") + kSapDefaultHost + "/scripts/sapintf.dll/soap/ISapInterface";
}

std::string THTTPRIO::Endpoint() const {
  if (!WSDLLocation.empty()) return ReadWsdlEndpoint(WSDLLocation, Service, Port);
  if (URL.empty()) throw ESoapError("No endpoint URL");
  return URL;
}

// One call: the envelope, one POST, the answer. Nothing is retried.
#define VERKBRO_SOAP_CALL(Operation)                                                                \
  std::unique_ptr<T##Operation##Response> THTTPRIO::Operation(const T##Operation##Request& Value) { \
    return WithReason(URLReason, [&] {                                                              \
      const std::string url = Endpoint();                                                           \
      THttpAnswer answer =                                                                          \
          SoapPost(url, SoapAction(#Operation), WriteSoapRequest(#Operation, Value), Limits);       \
      return ReadAnswer<T##Operation##Response>(answer);                                            \
    });                                                                                             \
  }

VERKBRO_SOAP_CALL(RequestOrder)
VERKBRO_SOAP_CALL(RequestOrderOperation)
VERKBRO_SOAP_CALL(RegisterMasterDocument)
VERKBRO_SOAP_CALL(RequestMasterDocument)
VERKBRO_SOAP_CALL(ConfirmOperation)
VERKBRO_SOAP_CALL(Alert)
VERKBRO_SOAP_CALL(SetOperationStatus)

std::shared_ptr<ISapInterface> GetISapInterface(bool UseWSDL, std::string Addr,
                                                std::shared_ptr<THTTPRIO> HTTPRIO) {
  if (Addr.empty()) Addr = UseWSDL ? kDefaultWsdlFile : DefaultSapUrl();
  if (!HTTPRIO) HTTPRIO = std::make_shared<THTTPRIO>();
  if (UseWSDL) {
    HTTPRIO->WSDLLocation = Addr;
    HTTPRIO->Service = "ISapInterfaceservice";
    HTTPRIO->Port = "ISapInterfacePort";
  } else {
    HTTPRIO->URL = Addr;
  }
  return HTTPRIO;
}
