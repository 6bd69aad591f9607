// The text the remote command "MaskinLogg" sends: the service log, whole or from the latest
// remote command that matches a filter.
//
// Threading: a pure function.
#pragma once

#include <string>
#include <vector>

// Without a filter (empty Filter): every line of Msg, each followed by CR LF.
// With a filter X: the lines from the last one down to the second one (the first is never tested)
// are searched for the first that contains "Fjernstyring kommando: " + X; the text is the lines
// from that one to the end, or from the first line when none matches, each preceded by CR LF.
std::string MaskinLoggTekst(const std::vector<std::string>& Msg, const std::string& Filter);
