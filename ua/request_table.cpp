/*
 * Keeps the outstanding requests in a map guarded by one mutex. Every path that finishes an entry
 * removes it under the lock and calls its callback only after releasing the lock, so a callback
 * may call back into the table, and no callback runs more than once.
 */
#include "ua/request_table.h"

#include <algorithm>

namespace ua {

bool RequestTable::Add(uint32_t requestId, Clock::time_point deadline, Callback callback) {
  std::lock_guard lock(mutex_);
  // An empty table makes the new deadline the earliest; an equal deadline already present does
  // not.
  bool earliest = true;
  for (const auto& [id, entry] : entries_) {
    if (entry.deadline <= deadline) {
      earliest = false;
      break;
    }
  }
  entries_[requestId] = Entry{deadline, std::move(callback)};
  return earliest;
}

RequestTable::Clock::time_point RequestTable::Earliest() const {
  std::lock_guard lock(mutex_);
  auto earliest = Clock::time_point::max();
  for (const auto& [id, entry] : entries_) earliest = std::min(earliest, entry.deadline);
  return earliest;
}

RequestTable::Callback RequestTable::Take(uint32_t requestId) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(requestId);
  if (it == entries_.end()) return nullptr;
  Callback callback = std::move(it->second.callback);
  entries_.erase(it);
  return callback;
}

bool RequestTable::Complete(uint32_t requestId, std::vector<uint8_t>&& body) {
  Callback callback = Take(requestId);
  // An empty callback means another path already took the entry, so nothing is called.
  if (!callback) return false;
  callback(StatusCode(status::Good), std::move(body));
  return true;
}

bool RequestTable::Fail(uint32_t requestId, StatusCode status) {
  Callback callback = Take(requestId);
  if (!callback) return false;
  callback(status, {});
  return true;
}

bool RequestTable::Remove(uint32_t requestId) {
  std::lock_guard lock(mutex_);
  return entries_.erase(requestId) > 0;
}

size_t RequestTable::Expire(Clock::time_point now) {
  std::vector<Callback> expired;
  {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.deadline <= now) {
        expired.push_back(std::move(it->second.callback));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& callback : expired) callback(StatusCode(status::BadTimeout), {});
  return expired.size();
}

size_t RequestTable::FailAll(StatusCode status) {
  std::map<uint32_t, Entry> all;
  {
    std::lock_guard lock(mutex_);
    // Swapping the whole map out empties the table at once, so entries added while these callbacks
    // run are not failed by this call.
    all.swap(entries_);
  }
  for (auto& [id, entry] : all) entry.callback(status, {});
  return all.size();
}

size_t RequestTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace ua
