#pragma once

namespace murl {

__extension__ typedef unsigned __int128 uint128;

} // namespace murl
