// The settings and the identity of an OPC UA session of this program.
//
// Settings come from "INI\OpcUa.ini" in the program folder (not the active INI file), section
// "OpcUa", read anew at every Init with their case kept: "URI", "UserName", "Password",
// "Namespace", the device prefix ("PrefixM" + nnnn + Device when the machine number is 1 or more,
// default "M" + nnnn + "." + Device + "."; "Prefix" + Device otherwise, default empty) and
// "Security". nnnn is the machine number in four digits.
//
// The identity is built from AppName (the program file's name without folder and extension) and
// nnnn: ApplicationUri "urn:localhost:UA:" + AppName + "M" + nnnn, ProductUri "urn:vindrup.no:UA:"
// + AppName, ApplicationName AppName + "M" + nnnn + "@localhost", organisation "Vindrup", session
// name AppName + "M" + nnnn + "S" + local time "yymmddhhnnss".
//
// The server's namespace table is written back into the same file, section AppName + "M" + nnnn,
// keys "NameSpace0", "NameSpace1", ... through the locked INI writer.
//
// Threading: pure reads and writes of files; safe from any thread (the INI writer locks the file).
#pragma once

#include <chrono>
#include <string>
#include <vector>

inline constexpr const char* kOpcUaPkiRoot = "C:\\Vude\\PKI";
inline constexpr const char* kOpcUaOrganisation = "Vindrup";

struct OpcUaSettings {
  std::string IniFile;  // program folder + "INI\OpcUa.ini"
  std::string AppName;  // "Verkbro"
  std::string MaskNr;   // nnnn, "0001"
  std::string URI;
  std::string UserName;
  std::string Password;
  std::string Namespace;
  std::string DevicePrefix;  // "M0001.Machine."
  bool Security = false;     // "Security" is exactly "1"

  // AppName + "M" + nnnn: the base of the names below and the write-back section.
  std::string AppMask() const { return AppName + "M" + MaskNr; }
  std::string ApplicationUri() const { return "urn:localhost:UA:" + AppMask(); }
  std::string ProductUri() const { return "urn:vindrup.no:UA:" + AppName; }
  std::string ApplicationName() const { return AppMask() + "@localhost"; }
  // AppMask + "S" + the local time `now` as "yymmddhhnnss".
  std::string SessionName(std::chrono::system_clock::time_point now) const;
};

// The program file's name without folder and extension ("Verkbro").
std::string OpcUaAppName();
// program folder + "INI\OpcUa.ini".
std::string OpcUaIniFile();

// Reads the settings for this machine number and device (see above).
OpcUaSettings ReadOpcUaSettings(int MaskNo, const std::string& Device);

// Writes the namespace table into section settings.AppMask(): "NameSpace<i>" = uris[i]. A key that
// already holds its value is not rewritten.
void WriteNamespaceTable(const OpcUaSettings& settings, const std::vector<std::string>& uris);
