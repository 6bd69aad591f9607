// TVerkbroCmdModule: the remote-control channel on the device "Torvex" of the host's access object
// OpcUaDataModul. This is the part the service host calls (creation, Init at start and continue,
// Avslutt at pause and stop); the command handling, the poll tick and SetAlive come with the
// channel itself.
//
// Threading: service thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/timer.h"

class TVerkbroCmdModule {
 public:
  // DataModuleCreate: SisteKontakt := now, SisteRespons := "Service startet"; the poll timer is
  // disabled with an interval of 500 ms.
  TVerkbroCmdModule();
  ~TVerkbroCmdModule();
  TVerkbroCmdModule(const TVerkbroCmdModule&) = delete;
  TVerkbroCmdModule& operator=(const TVerkbroCmdModule&) = delete;

  // Connects the channel on OpcUaDataModul and logs the result; raises nothing for a failed
  // connect. The poll timer runs only when the connect succeeded.
  void Init(int MaskNo);
  // Stops the poll timer and, when it ran, writes "Service stoppet" to "Alive" and disconnects.
  // A failed write raises.
  void Avslutt();

  std::unique_ptr<verkbro::Timer> OpcUaTimer;
  verkbro::Clock::WallTime SisteKontakt{};
  std::string SisteRespons;
};
