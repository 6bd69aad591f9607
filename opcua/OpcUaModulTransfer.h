// The port that binds the chunked file transfer (opcua/FileTransfer.h) to one TOpcUaDataModul
// session: "File" and "Handshake" below the prefix valid when the port is made, resolved once,
// read and written with the session's single-node operations (which leave Action alone and follow
// AutoUpdate). TOpcUaDataModul's SkrivFilRaw, LesFilRaw, SkrivFil and LesFil use it; the transfer
// benchmark wraps it to time each call.
//
// Threading: as the session: one thread, one transfer at a time.
#pragma once

#include <memory>

#include "opcua/FileTransfer.h"
#include "platform/clock.h"

class TOpcUaDataModul;

// REQUIRES: `modul` and `clock` outlive the port; `clock` gives the pauses between polls.
std::unique_ptr<FileTransfer::TransferPort> MakeTransferPort(TOpcUaDataModul& modul, verkbro::Clock& clock);
