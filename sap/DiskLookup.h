// The disk lookup of an order operation: for machines whose NC programs lie in a folder instead of
// in SAP, the file that belongs to an answer's material and operation. Nothing in the service asks
// for it today (every caller passes DiscDoc false); the SOAP link runs it when a caller does.
//
// Paths are the program's Windows-style texts; the folder is listed through HostPath. Names match
// without regard to case, as on the file systems the folders come from.
//
// Threading: no state; callable from any thread.
#pragma once

#include <string>

// The search pattern: the stem from "XRef.ini" in Katalog (section MaskNo, key = MaterialID's
// characters 2 to 7 + "_" + OpNo + "_" + MaskNo, default the key itself; a stem without a separator
// lies in Katalog), followed by "_*." and DNC.
std::string SearchPath(const std::string& Katalog, const std::string& MaterialID, const std::string& OpNo,
                       const std::string& MaskNo, const std::string& DNC);

// True when each part of an answer that goes into the search key is empty or a name that stays in
// its folder (verkbro::StaysInFolder). SAP text is untrusted; a key that could point elsewhere
// counts as "not found".
bool SearchKeySafe(const std::string& MaterialID, const std::string& OpNo);

// The file the pattern (folder + mask with one "*") proposes: of the regular files whose names
// match (names beginning with "." are hidden and skipped), the newest by modification time; of
// several equally new, the first in case-insensitive name order. The result is the pattern's
// folder + that name, "" when nothing matches or the folder cannot be listed. Without a document
// chooser in the service the proposal is the answer.
std::string DiskFilNavn(const std::string& SearchPath);
