/*
 * Plays the remote side of the chunked file transfer against a MemoryServer by answering the
 * server's read and write hooks for one device's "File" and "Handshake" nodes. Send fills a queue
 * of Base64 chunks, which OnRead hands out one per read of "Handshake". OnWrite records each chunk
 * the access layer puts into "File" and may acknowledge it with 2. The queue, the received chunks
 * and the settings are shared between the hooks and the test's accessors under mutex_.
 */
#include "tests/support/memory_transfer_peer.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "opcua/FileTransfer.h"
#include "platform/base64.h"

namespace {

// A variant that does not hold an int32 counts as 0, so OnRead treats it as idle and OnWrite
// ignores it.
std::int32_t AsInt32(const ua::Variant& value) {
  if (const auto* v = value.As<std::int32_t>()) return *v;
  return 0;
}

}  // namespace

MemoryTransferPeer::MemoryTransferPeer(std::shared_ptr<MemoryServer> server, std::string device)
    : server_(std::move(server)), file_(device + "File"), handshake_(device + "Handshake") {
  // Nodes are created only when missing, so values a test set before building the peer are kept.
  if (!server_->Has(file_)) server_->Set(file_, std::string());
  if (!server_->Has(handshake_)) server_->Set(handshake_, std::int32_t{0});
  server_->OnRead([this](const std::string& node) { OnRead(node); });
  server_->OnWrite([this](const std::string& node, const ua::Variant& value) { OnWrite(node, value); });
}

MemoryTransferPeer::~MemoryTransferPeer() {
  // The hooks capture this, so they are cleared here so that the server cannot call into a
  // destroyed peer.
  server_->OnRead(nullptr);
  server_->OnWrite(nullptr);
}

void MemoryTransferPeer::Send(const std::string& bytes, std::size_t maxChunks) {
  std::lock_guard lock(mutex_);
  outgoing_.clear();
  finals_.clear();
  std::size_t pos = 0;
  do {
    const std::string_view block = std::string_view(bytes).substr(pos, FileTransfer::kRawBlockLength);
    pos += block.size();
    outgoing_.push_back(verkbro::Base64EncodeLines(block));
    // The last chunk carries the total byte count plus 3, so it is always at least 3; every other
    // chunk carries 1. Sending 5 bytes in one block gives final 8. Empty input still yields one
    // empty chunk with final 3, because the do-while runs once.
    finals_.push_back(pos >= bytes.size() ? static_cast<std::int32_t>(bytes.size() + 3) : 1);
  } while (pos < bytes.size());
  if (outgoing_.size() > maxChunks) {
    outgoing_.resize(maxChunks);
    finals_.resize(maxChunks);
  }
  // OnRead pops from the back, so reversing puts the first chunk there.
  std::reverse(outgoing_.begin(), outgoing_.end());  // taken from the back
  std::reverse(finals_.begin(), finals_.end());
}

bool MemoryTransferPeer::SentAll() const {
  std::lock_guard lock(mutex_);
  return outgoing_.empty();
}

void MemoryTransferPeer::Acknowledge(bool on) {
  std::lock_guard lock(mutex_);
  acknowledge_ = on;
}

void MemoryTransferPeer::ClearReceived() {
  std::lock_guard lock(mutex_);
  received_.clear();
  receivedFinal_ = false;
}

std::vector<std::string> MemoryTransferPeer::ReceivedChunks() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void MemoryTransferPeer::OnTaken(std::function<void(std::size_t taken)> hook) {
  std::lock_guard lock(mutex_);
  onTaken_ = std::move(hook);
}

bool MemoryTransferPeer::ReceivedFinal() const {
  std::lock_guard lock(mutex_);
  return receivedFinal_;
}

std::string MemoryTransferPeer::ReceivedText() const {
  std::string text;
  for (const std::string& chunk : ReceivedChunks()) text += chunk;
  return text;
}

std::string MemoryTransferPeer::ReceivedBytes() const {
  std::string bytes;
  for (const std::string& chunk : ReceivedChunks()) {
    const std::string error = verkbro::Base64DecodeAppend(chunk, bytes);
    // The first chunk that fails to decode aborts with the decoder's message; earlier chunks are
    // decoded but lost.
    if (!error.empty()) throw std::runtime_error("Received chunk is not Base64: " + error);
  }
  return bytes;
}

void MemoryTransferPeer::OnRead(const std::string& node) {
  if (node != handshake_) return;
  std::string chunk;
  std::int32_t handshake = 0;
  {
    // The lock covers only the queue; both server Set calls below run after it is released.
    std::lock_guard lock(mutex_);
    if (outgoing_.empty()) return;
    const std::int32_t now = AsInt32(server_->Get(handshake_));
    // Only an idle (0) or acknowledged (2) handshake releases the next chunk; a pending 1 or final
    // value blocks it.
    if (now != 0 && now != 2) return;  // the last chunk is not taken yet
    chunk = std::move(outgoing_.back());
    handshake = finals_.back();
    outgoing_.pop_back();
    finals_.pop_back();
  }
  // "File" before "Handshake", as a sender writes them.
  server_->Set(file_, chunk);
  server_->Set(handshake_, handshake);
}

void MemoryTransferPeer::OnWrite(const std::string& node, const ua::Variant& value) {
  if (node != handshake_) return;
  const std::int32_t handshake = AsInt32(value);
  // Only 1 (a chunk) or a final value of 3 or more is a chunk to take; 0 and 2 are the peer's own
  // values.
  if (handshake != 1 && handshake < 3) return;
  bool acknowledge = false;
  std::function<void(std::size_t)> onTaken;
  std::size_t taken = 0;
  {
    std::lock_guard lock(mutex_);
    const ua::Variant file = server_->Get(file_);
    const auto* text = file.As<std::string>();
    received_.push_back(text != nullptr ? *text : std::string());
    if (handshake >= 3) receivedFinal_ = true;
    acknowledge = handshake == 1 && acknowledge_;
    onTaken = onTaken_;
    taken = received_.size();
  }
  // The hook runs outside the lock, so it may call accessors such as ReceivedChunks without
  // deadlocking on mutex_. It also runs before the 2 is written, so a test sees the chunk before
  // the sender is released.
  if (onTaken) onTaken(taken);
  if (acknowledge) server_->Set(handshake_, std::int32_t{2});
}
