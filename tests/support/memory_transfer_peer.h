// The remote client's side of the chunked file transfer (opcua/FileTransfer.h), played on a
// MemoryServer: it answers the access layer's transfers over "File" and "Handshake" of one device
// from the server's hooks, on the access layer's own thread, so a transfer under test runs to its
// end inside the call and the 10 s give-ups run on the test's manual clock.
//
// Receiving (the access layer sends): each "Handshake" write of 1 or of a final value n >= 3 takes
// "File"; a 1 is acknowledged with 2 unless acknowledging is switched off (a receiver that never
// answers). Sending (the access layer receives): once Send has queued content, every read of
// "Handshake" that finds it idle (0) or taken (2) puts the next raw chunk into "File" and 1, or
// the final value, into "Handshake"; Send with a chunk limit stops sending after that many chunks
// (a sender that vanishes).
//
// The peer installs the server's OnRead and OnWrite hooks; a test that uses it sets no hooks of
// its own. It must outlive every transfer it answers.
//
// Threading: the hooks run on the writer's or reader's thread; the accessors are safe from any.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/memory_session.h"

class MemoryTransferPeer {
 public:
  // `device` is the node-id text the variables hang below: "ns=2;s=M0001.Torvex.".
  MemoryTransferPeer(std::shared_ptr<MemoryServer> server, std::string device);
  ~MemoryTransferPeer();
  MemoryTransferPeer(const MemoryTransferPeer&) = delete;
  MemoryTransferPeer& operator=(const MemoryTransferPeer&) = delete;

  // Queues raw bytes for the access layer's next LesFilRaw: Base64 chunks of the block length
  // the transfer uses, at most `maxChunks` of them.
  void Send(const std::string& bytes, std::size_t maxChunks = std::numeric_limits<std::size_t>::max());
  // True once every queued chunk has been put into "File".
  bool SentAll() const;

  // Whether a chunk of "Handshake" 1 is acknowledged (default true).
  void Acknowledge(bool on);
  // Called with the number of chunks taken so far each time one is taken, before it is
  // acknowledged (on the access layer's thread).
  void OnTaken(std::function<void(std::size_t taken)> hook);
  // Forgets what was received.
  void ClearReceived();
  // Chunks taken so far (each as "File" held it), and whether a final value came.
  std::vector<std::string> ReceivedChunks() const;
  bool ReceivedFinal() const;
  // The taken chunks joined: as sent by SkrivFil (text), or decoded from Base64 (SkrivFilRaw).
  std::string ReceivedText() const;
  std::string ReceivedBytes() const;

 private:
  void OnRead(const std::string& node);
  void OnWrite(const std::string& node, const ua::Variant& value);

  const std::shared_ptr<MemoryServer> server_;
  const std::string file_;
  const std::string handshake_;
  mutable std::mutex mutex_;
  bool acknowledge_ = true;
  std::function<void(std::size_t taken)> onTaken_;
  std::vector<std::string> outgoing_;  // chunks still to send
  std::vector<std::int32_t> finals_;   // the Handshake value to write with each chunk
  std::vector<std::string> received_;
  bool receivedFinal_ = false;
};
