// The process's own descriptor limit, for programs that hold many
// connections at once.
#pragma once

#include <cstddef>
#include <optional>

namespace murl {

// Raises the soft RLIMIT_NOFILE to the hard one, where that is higher, and
// returns the soft limit now in force (one that stayed where it was when
// the raise is refused); an unlimited one counts as 2^24. Empty when the
// limit cannot be read.
std::optional<std::size_t> raise_descriptor_limit();

} // namespace murl
