// The table of outstanding requests of one secure channel, keyed by request id. Each entry has its
// deadline and the callback that receives the response body or the failure. A response completes
// its entry once; a late response for an id no longer in the table is dropped (the caller may
// count it); Expire fails entries whose deadline passed with BadTimeout; FailAll fails every entry
// with one status (connection lost, channel closed).
// Threading: all members are safe to call from any thread; callbacks run on the calling thread,
// outside the table's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "ua/status_code.h"

namespace ua {

class RequestTable {
 public:
  using Clock = std::chrono::steady_clock;
  // status Good with the response body (type id + encoded response), or a Bad status and empty body.
  using Callback = std::function<void(StatusCode status, std::vector<uint8_t>&& body)>;

  // Registers a request; ids must be unique among the entries. True when its deadline is now the
  // earliest of the table.
  bool Add(uint32_t requestId, Clock::time_point deadline, Callback callback);
  // The earliest deadline of the entries; time_point::max() when there is none.
  Clock::time_point Earliest() const;
  // Completes the entry with the body; false when no such entry (late or unknown response).
  bool Complete(uint32_t requestId, std::vector<uint8_t>&& body);
  // Fails one entry; false when it is not there.
  bool Fail(uint32_t requestId, StatusCode status);
  // Removes an entry without calling it (the waiting caller gave up). False when not there.
  bool Remove(uint32_t requestId);
  // Fails every entry whose deadline is at or before `now` with BadTimeout; returns how many.
  size_t Expire(Clock::time_point now);
  // Fails every entry with `status`; returns how many.
  size_t FailAll(StatusCode status);
  size_t size() const;

 private:
  // Removes the entry and returns its callback (empty when there is none); the caller runs it
  // outside the lock.
  Callback Take(uint32_t requestId);

  struct Entry {
    Clock::time_point deadline;
    Callback callback;
  };
  mutable std::mutex mutex_;
  std::map<uint32_t, Entry> entries_;
};

}  // namespace ua
