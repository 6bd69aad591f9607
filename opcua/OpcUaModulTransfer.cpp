// The reservation and chunked-transfer operations of TOpcUaDataModul: each binds the algorithm of
// opcua/Reservation.h or opcua/FileTransfer.h to this session through a small port, so the
// algorithms themselves are tested on their own.
#include <algorithm>
#include <chrono>

#include "opcua/OpcUaModulTransfer.h"

#include "opcua/FileTransfer.h"
#include "opcua/OpcUaModul.h"
#include "opcua/Reservation.h"
#include "opcua/UaValues.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/message_loop.h"

namespace {

constexpr std::chrono::milliseconds kTimedReadPause{250};

// "File" and "Handshake" below the prefix valid when the transfer begins, resolved once; the
// single-node reads and writes leave Action alone.
class ModulTransferPort final : public FileTransfer::TransferPort {
 public:
  ModulTransferPort(TOpcUaDataModul& modul, verkbro::Clock& clock)
      : modul_(modul),
        clock_(clock),
        handshake_(modul.NodeIdFromName("Handshake")),
        file_(modul.NodeIdFromName("File")) {}

  // Raw chunks are Base64, pure ASCII, which the ANSI pass leaves as they are.
  void WriteFile(std::string_view text) override { modul_.SkrivNodeString(file_, text); }
  // The text the read brought is handed over as it is; the chunk's old buffer goes.
  void ReadFile(std::string& text) override { text = modul_.LesNodeString(file_); }
  void WriteHandshake(std::int32_t value) override { modul_.SkrivNodeInteger(handshake_, value); }
  std::int32_t ReadHandshake() override { return modul_.LesNodeInteger(handshake_); }
  void Sleep(std::chrono::milliseconds duration) override { clock_.Sleep(duration); }

 private:
  TOpcUaDataModul& modul_;
  verkbro::Clock& clock_;
  const ua::NodeId handshake_;
  const ua::NodeId file_;
};

}  // namespace

// "ReservedBy" as Init resolved it; claims are written at once, whatever AutoUpdate says.
class TOpcUaDataModul::ReservationPort final : public Reservation::ReservationPort {
 public:
  explicit ReservationPort(TOpcUaDataModul& modul) : modul_(modul) {}

  std::string ReadReservedBy() override { return modul_.LesNodeString(modul_.reservedByNode_); }
  void WriteReservedBy(const std::string& text) override {
    modul_.client_->Write(modul_.reservedByNode_,
                          ToUaVariant(TVariant(verkbro::ThroughAnsi(text), varString)));
  }
  void SkrivString(const std::string& NodeName, const std::string& Verdi) override {
    modul_.SkrivString(NodeName, Verdi);
  }
  std::string LesStringPM(const std::string& NodeName, int SekundTimeout) override {
    return modul_.LesStringPM(NodeName, SekundTimeout);
  }
  verkbro::Clock::WallTime Now() override { return modul_.clock_->Now(); }
  void Sleep(std::chrono::milliseconds duration) override { modul_.clock_->Sleep(duration); }

 private:
  TOpcUaDataModul& modul_;
};

std::unique_ptr<FileTransfer::TransferPort> MakeTransferPort(TOpcUaDataModul& modul, verkbro::Clock& clock) {
  return std::make_unique<ModulTransferPort>(modul, clock);
}

// --- Reservation -----------------------------------------------------------------------------------

bool TOpcUaDataModul::Reserver(int Sekund, int SekundTimeout) {
  ReservationPort port(*this);
  return Reservation::Reserver(port, reservedBySt_, reserved_, Sekund, SekundTimeout);
}

void TOpcUaDataModul::Frigi() {
  ReservationPort port(*this);
  Reservation::Frigi(port, reservedBySt_, reserved_);
}

bool TOpcUaDataModul::IsReserved() const {
  return reserved_;
}

std::string TOpcUaDataModul::SendRequestOgLesResponse(const std::string& Cmd, int SekundTimeout) {
  ReservationPort port(*this);
  return Reservation::SendRequestOgLesResponse(port, reservedBySt_, reserved_, Cmd, SekundTimeout);
}

std::string TOpcUaDataModul::LesStringPM(const std::string& NodeName, int SekundTimeout) {
  Action = "LesStringTimeout " + Variabelnavn(NodeName);
  long long tries = std::max(1LL, 4LL * SekundTimeout);
  for (;;) {
    std::string text = LesNodeString(NodeIdFromName(NodeName));
    --tries;
    if (!text.empty() || tries <= 0) return text;
    // Unlike the plain timed read, this one lets the loop's timers and notifications run.
    if (loop_ != nullptr) loop_->RunPending();
    clock_->Sleep(kTimedReadPause);
  }
}

// --- Chunked file transfer ---------------------------------------------------------------------------

void TOpcUaDataModul::InitFil() {
  Update();
  AutoUpdate = true;
  SkrivString("File", "");
  SkrivInteger("Handshake", 0);
}

bool TOpcUaDataModul::SkrivFilRaw(const std::string& Innhold) {
  Action = "SkrivFilRaw";
  ModulTransferPort port(*this, *clock_);
  return FileTransfer::SkrivFilRaw(port, Innhold, Action);
}

bool TOpcUaDataModul::LesFilRaw(std::string& Innhold) {
  Action = "LesFilRaw";
  ModulTransferPort port(*this, *clock_);
  return FileTransfer::LesFilRaw(port, Innhold, Action);
}

bool TOpcUaDataModul::SkrivFilRaw(std::size_t Lengde, const FileTransfer::BlockSource& Kilde) {
  Action = "SkrivFilRaw";
  ModulTransferPort port(*this, *clock_);
  return FileTransfer::SkrivFilRaw(port, Lengde, Kilde, Action);
}

bool TOpcUaDataModul::LesFilRaw(const FileTransfer::BlockSink& Mottak) {
  Action = "LesFilRaw";
  ModulTransferPort port(*this, *clock_);
  return FileTransfer::LesFilRaw(port, Mottak, Action);
}

bool TOpcUaDataModul::SkrivFil(const std::string& Innhold) {
  Action = "SkrivFil";
  ModulTransferPort port(*this, *clock_);
  return FileTransfer::SkrivFil(port, Innhold, Action);
}

bool TOpcUaDataModul::LesFil(std::string& Innhold) {
  Action = "LesFil";
  ModulTransferPort port(*this, *clock_);
  return FileTransfer::LesFil(port, Innhold, Action);
}
