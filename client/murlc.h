// The murlc client: one Diffie-Hellman exchange with a key service.
#pragma once

namespace murl {

constexpr int exit_ok = 0;
constexpr int exit_usage = 2;
constexpr int exit_failed = 255;

// The whole program behind main().
int murlc_main(int argc, char** argv);

} // namespace murl
