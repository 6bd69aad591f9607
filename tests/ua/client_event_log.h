// The events a client reports through its event listener ("Reconnected, session taken over",
// "Subscriptions created", ...), kept for the peer tests to check and to print as a trail.
//
// Threading: the listener runs on the client's threads; every member is safe from any thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "ua/client.h"

namespace verkbro::test {

class ClientEventLog {
 public:
  // Makes `config`'s listener record here; this log must outlive the client built from it.
  void Attach(ua::ClientConfig& config) {
    config.eventListener = [this](const std::string& e) {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    };
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Every event so far, one a line.
  std::string Trail() const {
    std::lock_guard lock(mutex_);
    std::string trail;
    for (const auto& e : events_) trail += e + "\n";
    return trail;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace verkbro::test
