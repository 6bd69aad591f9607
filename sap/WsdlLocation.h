// Where the SAP web service's WSDL file lies, and the endpoint address it names.
//
// Paths are the program's Windows-style texts; every file test goes through HostPath. The network
// WSDL share is drive "S:" (on Linux $VERKBRO_ROOT/s, where the share is mounted).
//
// Threading: no state; callable from any thread.
#pragma once

#include <string>
#include <vector>

// The folder of the network WSDL share below which "program\DNC\WSDL\" lies.
inline constexpr char kWsdlShare[] = "S:\\";
// The local WSDL folder.
inline constexpr char kLocalWsdlFolder[] = "C:\\Vude\\WSDL";

// The WSDL search, first file found wins:
//   1. the program folder + name;
//   2. WsdlKatalog + "\" + name when WsdlKatalog holds a colon or two backslashes in a row (a drive
//      or network folder), else the share + "program\DNC\WSDL\" + WsdlKatalog + "\" + name;
//   3. when that file is missing and the folder "C:\Vude\WSDL\<WsdlKatalog>" exists, name in it;
//   4. when still missing and "C:\Vude\WSDL" exists, name in it;
//   5. "" when still missing.
// A file counts only when it is a regular file that can be opened for reading; the search never
// throws for what it finds (or not) on disk. When lookedFor is given, each file the search tested
// is appended to it, in order, as the program's path.
std::string FindWsdlFile(const std::string& name, const std::string& WsdlKatalog,
                         std::vector<std::string>* lookedFor = nullptr);

// True when path names a regular file this process can open for reading.
bool ReadableFileExists(const std::string& path);

// The location of the soap:address of port `port` of service `service` in the WSDL file `path`
// (names matched without namespace prefixes). Throws ESoapError naming the file when it cannot be
// read, is not XML, or lacks that port or address.
std::string ReadWsdlEndpoint(const std::string& path, const std::string& service, const std::string& port);
