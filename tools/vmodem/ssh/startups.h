// Whether a new SSH connection may start its handshake, as OpenSSH's
// MaxStartups start:rate:full decides it, and with a limit per address, so
// that a flood, from one address or from many, cannot keep every new caller
// out until the flood's handshakes time out.
#pragma once

#include <cstddef>

namespace vmodem {

struct StartupLimits {
    int start = 10;       // handshakes in progress below this: always let in
    int rate = 30;        // percent refused at `start`, rising to 100 at `full`
    int full = 64;        // handshakes in progress at this or above: always refused
    int perAddress = 10;  // handshakes in progress from one address; 0: no limit
};

// inProgress and fromAddress count the handshakes already running, in all and
// from the new connection's address; random is uniform in 0 to 99.
bool RefuseStartup(const StartupLimits& limits, std::size_t inProgress, std::size_t fromAddress, unsigned random);

}  // namespace vmodem
