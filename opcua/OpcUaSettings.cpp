/*
 * These functions build the session name, the program name and the INI path, then read this
 * machine and device's OpcUa settings with fixed defaults. They also write the server's namespace
 * table back into the same INI file.
 */
#include "opcua/OpcUaSettings.h"

#include <cstdio>

#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "service/Util.h"

std::string OpcUaSettings::SessionName(std::chrono::system_clock::time_point now) const {
  const verkbro::CivilTime t = verkbro::ToLocalTime(now);
  char stamp[32];
  // Each field is zero-padded to two digits and the year is reduced to its last two, giving twelve
  // digits that fit easily in the buffer.
  std::snprintf(stamp, sizeof stamp, "%02d%02d%02d%02d%02d%02d", t.year % 100, t.month, t.day, t.hour,
                t.minute, t.second);
  return AppMask() + "S" + stamp;
}

std::string OpcUaAppName() {
  std::string name = verkbro::ExtractFileName(verkbro::ProgramFile());
  // A position of 0 or less leaves the name whole; otherwise everything from index dot-1 onward is
  // removed.
  if (const int dot = ExtPos(name); dot > 0) name.erase(static_cast<std::size_t>(dot) - 1);
  return name;
}

std::string OpcUaIniFile() {
  return verkbro::JoinPath(verkbro::ProgramFolder(), "INI\\OpcUa.ini");
}

OpcUaSettings ReadOpcUaSettings(int MaskNo, const std::string& Device) {
  OpcUaSettings s;
  s.IniFile = OpcUaIniFile();
  s.AppName = OpcUaAppName();
  s.MaskNr = StrTallN(MaskNo, 4);
  const std::string& ini = s.IniFile;
  s.URI = GetProfileStINI(ini, "OpcUa", "URI", "opc.tcp://127.0.0.1:49320");
  s.UserName = GetProfileStINI(ini, "OpcUa", "UserName", "Administrator");
  s.Password = GetProfileStINI(ini, "OpcUa", "Password", "TRLWindowZQ4.2");
  s.Namespace = GetProfileStINI(ini, "OpcUa", "Namespace", "");
  if (MaskNo >= 1) {
    // For example, MaskNo 1 and Device "Machine" read key "PrefixM0001Machine", with default
    // "M0001.Machine.".
    s.DevicePrefix =
        GetProfileStINI(ini, "OpcUa", "PrefixM" + s.MaskNr + Device, "M" + s.MaskNr + "." + Device + ".");
  } else {
    s.DevicePrefix = GetProfileStINI(ini, "OpcUa", "Prefix" + Device, "");
  }
  s.Security = GetProfileStINI(ini, "OpcUa", "Security", "") == "1";
  return s;
}

void WriteNamespaceTable(const OpcUaSettings& settings, const std::vector<std::string>& uris) {
  const std::string section = settings.AppMask();
  for (std::size_t i = 0; i < uris.size(); ++i) {
    const std::string key = "NameSpace" + std::to_string(i);
    // A missing key reads as the marker, so an empty URI is still written once.
    const std::string marker = "\x01";
    // Existing keys past uris.size() are left as they are.
    if (GetProfileStINI(settings.IniFile, section, key, marker) == uris[i]) continue;
    SetProfileStINI(settings.IniFile, section, key, uris[i]);
  }
}
