// The message classes of the SAP web service: fourteen request and response classes whose
// properties are the message fields, each class with one property table in wire order. The table
// is the single description of a class on the wire: the envelope writer walks it to send every
// property in order with its SOAP type, and the reader walks it to take each property from the
// element of the same name. The names are the contract and go on the wire unchanged (among them
// i_FikstureNo, o_WorkcenterIDs with a lower-case c, o_SuffixAndHeatCode).
//
// Every property is text (xsd:string) unless it is a date (xsd:date, held as an optional TXSDate:
// absent until set), a time of day (xsd:time, optional TXSTime) or bytes (xsd:base64Binary, held as a
// byte string, RawByteString, so an attachment moves into a result without being copied).
// The classes hold values only; a class owns its dates and times as plain members.
//
// Threading: plain values; the tables are immutable and may be read from any thread.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "sap/SoapHttp.h"
#include "service/FileUtil.h"

// A date without time zone (xsd:date).
struct TXSDate {
  int Year = 0;
  int Month = 0;  // 1..12
  int Day = 0;    // 1..31
  bool operator==(const TXSDate&) const = default;
};

// A time of day without time zone (xsd:time), whole seconds.
struct TXSTime {
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  bool operator==(const TXSTime&) const = default;
};

// The SOAP type of a property.
enum class TSoapKind { String, Date, Time, Bytes };

// One property of class T: its wire name, its type and the member that holds it (text and bytes
// both in a std::string).
template <class T>
struct TSoapProperty {
  const char* Name;
  TSoapKind Kind;
  std::variant<std::string T::*, std::optional<TXSDate> T::*, std::optional<TXSTime> T::*> Member;
};

// Each class is declared from one list of its properties in wire order: S(name) text, D(name)
// date, T(name) time, B(name) bytes. The same list builds the class's table (ISapInterface1.cpp).
#define VERKBRO_SOAP_DECLARE_MEMBER_S(name) std::string name;
#define VERKBRO_SOAP_DECLARE_MEMBER_D(name) std::optional<TXSDate> name;
#define VERKBRO_SOAP_DECLARE_MEMBER_T(name) std::optional<TXSTime> name;
#define VERKBRO_SOAP_DECLARE_MEMBER_B(name) RawByteString name;
#define VERKBRO_SOAP_DECLARE_CLASS(Class, LIST)                                                       \
  struct Class {                                                                                      \
    LIST(VERKBRO_SOAP_DECLARE_MEMBER_S, VERKBRO_SOAP_DECLARE_MEMBER_D, VERKBRO_SOAP_DECLARE_MEMBER_T, \
         VERKBRO_SOAP_DECLARE_MEMBER_B)                                                               \
    /* The XML type name, equal to the class name, in the namespace urn:SapInterfaceIntf. */          \
    static constexpr const char* XmlType = #Class;                                                    \
    /* The properties in wire order. */                                                               \
    static std::span<const TSoapProperty<Class>> Properties();                                        \
  };

// clang-format off
#define VERKBRO_REQUEST_ORDER_REQUEST(S, D, T, B)                   \
  S(i_System) S(i_ConfirmationID) S(i_OrderNo) S(i_MessageLanguage)
#define VERKBRO_REQUEST_ORDER_RESPONSE(S, D, T, B)                                                    \
  S(o_SequenceNos) S(o_OpNos) S(o_WorkcenterIDs) S(o_ConfirmationNos) S(o_Statuses) S(o_Descriptions) \
  S(o_Description2s) S(o_CostCenters) S(o_Capacities) S(o_Fixtures) S(o_OpStatuses) S(o_ResponseType) \
  S(o_ResponseMessage)
#define VERKBRO_REQUEST_ORDER_OPERATION_REQUEST(S, D, T, B)                                          \
  S(i_System) S(i_ConfirmationID) S(i_OrderNo) S(i_OpNo) S(i_SequenceNo) S(i_WorkCenterID)           \
  S(i_DocumentPart) S(i_DocumentType) S(i_Extension) S(i_Machine) S(i_FikstureNo) S(i_OperationMode) \
  S(i_DLPW) S(i_MessageLanguage)
// One document group of the order-operation answer; `n` is the suffix ("", 2 or 3).
#define VERKBRO_DOCUMENT_GROUP(S, B, n)                                                               \
  S(o_PrtID##n) S(o_DocumentPart##n) S(o_ProgramID##n) S(o_DocumentNumber##n) S(o_DocumentVersion##n) \
  S(o_DocumentStatus##n) S(o_DocumentDescription##n) S(o_Application##n) S(o_EcNumber##n)             \
  B(o_BinAttachment##n) S(o_AttachmentName##n)
#define VERKBRO_REQUEST_ORDER_OPERATION_RESPONSE(S, D, T, B)                                             \
  S(o_WorkCenterID) S(o_OrderNo) S(o_BatchNo) S(o_MaterialID) S(o_MaterialName) S(o_CustomersPartNumber) \
  S(o_SerialNo) S(o_OrderOpnQty) S(o_OpNo) S(o_OpnDescription) S(o_OpnStatus) S(o_Extension)             \
  S(o_ConfirmationID) S(o_OpAltNo) S(o_Group) S(o_GroupCtr) S(o_SuffixAndHeatCode) S(o_FikstureNo)       \
  S(o_ChangeNo) S(o_ResponseType) S(o_ResponseMessage)                                                   \
  D(o_PlanStartDate) T(o_PlanStartTime) D(o_PlanFinishDate) T(o_PlanFinishTime) S(o_OpnDuration)         \
  S(o_OperationList) S(o_MaterialList) S(o_DocumentList) S(o_DocumentType) S(o_PWRequired)               \
  VERKBRO_DOCUMENT_GROUP(S, B, )                                                                         \
  VERKBRO_DOCUMENT_GROUP(S, B, 2)                                                                        \
  VERKBRO_DOCUMENT_GROUP(S, B, 3)
#define VERKBRO_REGISTER_MASTER_DOCUMENT_REQUEST(S, D, T, B)                                           \
  S(i_System) S(i_SourceSystem) S(i_Material) S(i_WorkCenterID) S(i_BatchNo) S(i_SerialNo)             \
  S(i_OrderNo) S(i_OrderOpnQty) S(i_OpNo) S(i_OpAltNo) S(i_OpnStatus) S(i_ProgramID)                   \
  S(i_DocumentNumber) S(i_DocumentType) S(i_DocumentVersion) S(i_DocumentStatus)                       \
  S(i_DocumentDescription) S(i_LinkDocument) S(i_DocumentPart) S(i_Machine) B(i_Attachment)            \
  S(i_AttachmentName) S(i_AttachmentType) S(i_Extension) B(i_Attachment4Read) S(i_AttachmentName4Read) \
  S(i_AttachmentType4Read) S(i_Extension4Read) S(i_UserID) S(i_MessageLanguage)
#define VERKBRO_RESPONSE_PAIR(S, D, T, B) \
  S(o_ResponseType) S(o_ResponseMessage)
#define VERKBRO_REQUEST_MASTER_DOCUMENT_REQUEST(S, D, T, B)                                 \
  S(i_System) S(i_DocumentNumber) S(i_DocumentType) S(i_DocumentPart) S(i_DocumentVersion)  \
  S(i_DocumentStatus) S(i_ObjectID) S(i_WorkCenterID) S(i_Machine) S(i_Extension) S(i_DLPW) \
  S(i_MessageLanguage)
#define VERKBRO_REQUEST_MASTER_DOCUMENT_RESPONSE(S, D, T, B)                                          \
  S(o_DocumentNumber) S(o_DocumentVersion) S(o_DocumentType) S(o_DocumentPart) S(o_DocumentStatus)    \
  S(o_WorkCenterID) S(o_Machine) S(o_Extension) S(o_PrtID) S(o_ProgramID) B(o_Attachment)             \
  S(o_AttachmentName) S(o_AttachmentType) S(o_DocumentDescription) S(o_Application) S(o_ResponseType) \
  S(o_ResponseMessage)
#define VERKBRO_CONFIRM_OPERATION_REQUEST(S, D, T, B)                                                 \
  S(i_System) S(i_TestRun) S(i_ConfirmationID) S(i_OrderNo) S(i_OpNo) S(i_SequenceNo)                 \
  S(i_DeleteIndicator) D(i_CurrentDate) T(i_CurrentTime) S(i_SerialNo) S(i_WorkCenterID) S(i_Machine) \
  S(i_PersonnelNo) S(i_FinishIndicator) S(i_ClearReservations) S(i_VarianceCode) S(i_ConfText)        \
  S(i_QtyUnit) S(i_YieldQty) S(i_ScrapQty) S(i_TimeType) S(i_TimeUnit) S(i_RunTime)                   \
  S(i_MessageLanguage)
#define VERKBRO_CONFIRM_OPERATION_RESPONSE(S, D, T, B)                                \
  S(o_ConfirmationNo) S(o_OrderNo) S(o_OpNo) S(o_SequenceNo) S(o_ConfirmationCounter) \
  S(o_ResponseType) S(o_ResponseMessage)
#define VERKBRO_ALERT_REQUEST(S, D, T, B)          \
  S(i_System) S(i_AlertCategory) S(i_AlertMessage)
#define VERKBRO_SET_OPERATION_STATUS_REQUEST(S, D, T, B)                                 \
  S(i_System) S(i_WorkCenterID) S(i_Machine) S(i_ConfirmationID) S(i_OrderNo) S(i_OpNo)  \
  S(i_OrderOpnQty) S(i_OrderOpnStatus) S(i_EmployeeNo) S(i_Comment) S(i_MessageLanguage)
// Every class with its list, request before response, in the order of the service's operations.
#define VERKBRO_SOAP_CLASSES(X)                                               \
  X(TRequestOrderRequest, VERKBRO_REQUEST_ORDER_REQUEST)                      \
  X(TRequestOrderResponse, VERKBRO_REQUEST_ORDER_RESPONSE)                    \
  X(TRequestOrderOperationRequest, VERKBRO_REQUEST_ORDER_OPERATION_REQUEST)   \
  X(TRequestOrderOperationResponse, VERKBRO_REQUEST_ORDER_OPERATION_RESPONSE) \
  X(TRegisterMasterDocumentRequest, VERKBRO_REGISTER_MASTER_DOCUMENT_REQUEST) \
  X(TRegisterMasterDocumentResponse, VERKBRO_RESPONSE_PAIR)                   \
  X(TRequestMasterDocumentRequest, VERKBRO_REQUEST_MASTER_DOCUMENT_REQUEST)   \
  X(TRequestMasterDocumentResponse, VERKBRO_REQUEST_MASTER_DOCUMENT_RESPONSE) \
  X(TConfirmOperationRequest, VERKBRO_CONFIRM_OPERATION_REQUEST)              \
  X(TConfirmOperationResponse, VERKBRO_CONFIRM_OPERATION_RESPONSE)            \
  X(TAlertRequest, VERKBRO_ALERT_REQUEST)                                     \
  X(TAlertResponse, VERKBRO_RESPONSE_PAIR)                                    \
  X(TSetOperationStatusRequest, VERKBRO_SET_OPERATION_STATUS_REQUEST)         \
  X(TSetOperationStatusResponse, VERKBRO_RESPONSE_PAIR)
// clang-format on

VERKBRO_SOAP_CLASSES(VERKBRO_SOAP_DECLARE_CLASS)

// --- The service interface and its binding -------------------------------------------------------

// The operations of the SAP web service, each taking its request as the part Value and returning
// the response object of the answer, or nullptr when the answer carries none. A failed exchange
// (transport, time-out, HTTP status, malformed answer, SOAP Fault) throws ESoapError
// (sap/SoapEnvelope.h) with a readable message.
class ISapInterface {
 public:
  virtual ~ISapInterface() = default;
  virtual std::unique_ptr<TRequestOrderResponse> RequestOrder(const TRequestOrderRequest& Value) = 0;
  virtual std::unique_ptr<TRequestOrderOperationResponse> RequestOrderOperation(
      const TRequestOrderOperationRequest& Value) = 0;
  virtual std::unique_ptr<TRegisterMasterDocumentResponse> RegisterMasterDocument(
      const TRegisterMasterDocumentRequest& Value) = 0;
  virtual std::unique_ptr<TRequestMasterDocumentResponse> RequestMasterDocument(
      const TRequestMasterDocumentRequest& Value) = 0;
  virtual std::unique_ptr<TConfirmOperationResponse> ConfirmOperation(
      const TConfirmOperationRequest& Value) = 0;
  virtual std::unique_ptr<TAlertResponse> Alert(const TAlertRequest& Value) = 0;
  virtual std::unique_ptr<TSetOperationStatusResponse> SetOperationStatus(
      const TSetOperationStatusRequest& Value) = 0;
};

// The remote-interface object: where the calls go and how long they may take. With a WSDL
// location, each call reads the endpoint from the soap:address of port `Port` of service `Service`
// in that file (so a broken WSDL fails the call, not the binding); otherwise it posts to `URL`.
class THTTPRIO final : public ISapInterface {
 public:
  std::string WSDLLocation;
  std::string Service;
  std::string Port;
  std::string URL;
  // Why the calls go to URL, for the administrator: added after "; " to the message of a failed
  // exchange, but not to a SOAP Fault (a service answered there). Empty: nothing is added.
  std::string URLReason;
  TSoapLimits Limits;

  std::unique_ptr<TRequestOrderResponse> RequestOrder(const TRequestOrderRequest& Value) override;
  std::unique_ptr<TRequestOrderOperationResponse> RequestOrderOperation(
      const TRequestOrderOperationRequest& Value) override;
  std::unique_ptr<TRegisterMasterDocumentResponse> RegisterMasterDocument(
      const TRegisterMasterDocumentRequest& Value) override;
  std::unique_ptr<TRequestMasterDocumentResponse> RequestMasterDocument(
      const TRequestMasterDocumentRequest& Value) override;
  std::unique_ptr<TConfirmOperationResponse> ConfirmOperation(const TConfirmOperationRequest& Value) override;
  std::unique_ptr<TAlertResponse> Alert(const TAlertRequest& Value) override;
  std::unique_ptr<TSetOperationStatusResponse> SetOperationStatus(
      const TSetOperationStatusRequest& Value) override;

 private:
  // The URL the next call posts to.
  std::string Endpoint() const;
};

// The host of the default endpoint: the SAP integration web server is expected on this machine
// unless a WSDL file names another address.
inline constexpr char kSapDefaultHost[] = "localhost";
// "http://localhost/scripts/sapintf.dll/soap/ISapInterface"
std::string DefaultSapUrl();
// The WSDL file used when WSDL mode is asked for without an address (this system never does).
inline constexpr char kDefaultWsdlFile[] = "C:\\Vude\\Server\\ISapInterface.wsdl";

// Binds a remote-interface object: an empty Addr becomes the default (the WSDL file above in WSDL
// mode, DefaultSapUrl() in URL mode); a null HTTPRIO is replaced by a new one. WSDL mode sets the
// WSDL location with service "ISapInterfaceservice" and port "ISapInterfacePort", URL mode the URL.
// Never throws but for memory.
std::shared_ptr<ISapInterface> GetISapInterface(bool UseWSDL, std::string Addr,
                                                std::shared_ptr<THTTPRIO> HTTPRIO = nullptr);
