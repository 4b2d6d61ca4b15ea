// Free local UDP ports for the tool's control socket and audio streams, found by binding port 0
// and reading back the system's choice. Plain system calls; nothing is sent.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

// A UDP port free on address now (the system's choice); 0 when none can be had.
uint16_t FreeUdpPort(const std::string& address);

// A base port B with B+2, B+4, … B+2*count free on address (the receive ports of count tuner
// units); 0 when none was found.
uint16_t FreeRtpPortBase(const std::string& address, uint32_t count);

} // namespace cli
