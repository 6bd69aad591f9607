// The heartbeat text the remote-control channel writes into "Alive": the current local time, the
// time of the last contact, the version date and the last response, joined by ";". A remote client
// reads from it that the service lives, when it last did something and what.
//
// Threading: pure functions (local time through localtime_r).
#pragma once

#include <chrono>
#include <string>

// AliveString(SisteFeil, SisteKommunikasjon) with the current time Naa:
// "yyyy-mm-dd hh:nn:ss" of Naa ; the same of SisteKommunikasjon ; VersjonYMD ; SisteFeil with every
// CR replaced by ". " and then every ";" by ",". A line feed stays. The ":" of the times is the
// system's time separator.
std::string AliveString(const std::string& SisteFeil,
                        std::chrono::system_clock::time_point SisteKommunikasjon,
                        std::chrono::system_clock::time_point Naa);

// Local time as "yyyy-mm-dd hh:nn:ss".
std::string AliveTid(std::chrono::system_clock::time_point Tid);
