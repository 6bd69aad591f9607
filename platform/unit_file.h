// Installing and removing the service as a systemd unit.
//
// The service "installs" by writing "<service name>.service" into a unit folder: /etc/systemd/system
// unless $VERKBRO_UNIT_DIR names another (tests point it at a temp folder). Only when the folder is
// the system's and systemctl exists is systemd told (daemon-reload, enable / disable), so a test
// never touches the running system. The name is checked before anything is written: it must be
// letters, digits and "_", not beginning with a digit.
//
// Threading: no state; call from one thread at a time.
#pragma once

#include <string>
#include <vector>

namespace verkbro {

// What the unit starts.
struct UnitSpec {
  std::string service_name;       // "M1234Torvex"; the file is <service_name>.service
  std::string description;        // the display name, "Verkbro"
  std::string program;            // full path of the program file
  std::vector<std::string> args;  // arguments after the program ("/name", "M1234")
};

inline constexpr const char* kSystemUnitFolder = "/etc/systemd/system";

// True when name is letters (A-Z, a-z), digits and "_", not empty, not beginning with a digit.
bool IsValidServiceName(const std::string& name);
// "" for a valid name, else why it is refused ("invalid service name ...").
std::string ServiceNameRefusal(const std::string& name);

// $VERKBRO_UNIT_DIR when set and not empty, else the system folder.
std::string UnitFolder();

// The text of the unit file: started after the network is online (Wants= and After=
// network-online.target), Type=notify, KillMode=process, TimeoutStartSec=300, TimeoutStopSec=180,
// Restart=on-failure after 5 s, the quoted program, and hardening that leaves every configured path
// and launched program working: the system's own folders read-only but the program's folder
// writable, no access to kernel settings, the clock or the host name, no new privileges, and no
// administrative capabilities.
std::string UnitText(const UnitSpec& spec);

// Writes the unit through the platform file writer (temp file and rename: a failure leaves an
// earlier unit whole; a unit name that is no regular file, as a masked unit's link, is refused) and
// enables it when the folder is the system's.
// Returns "" on success, else the reason. Nothing is written for an invalid name.
std::string InstallUnit(const UnitSpec& spec, const std::string& folder);

// Disables (system folder only) and removes the unit. Returns "" on success, else the reason.
std::string UninstallUnit(const std::string& service_name, const std::string& folder);

}  // namespace verkbro
