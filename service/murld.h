// murld, the reference key service for murlc.
#pragma once

namespace murl {

int murld_main(int argc, char** argv);

} // namespace murl
