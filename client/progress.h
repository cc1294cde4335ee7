// The search's progress line on its way to standard output.
#pragma once

#include "core/owners.h"

#include <openssl/bio.h>

#include <chrono>

namespace murl {

using progress_clock = std::chrono::steady_clock::time_point (*)();

// How long a search may run before its line is flushed character by
// character. A flush per character cost a terminal three times the whole
// search, so a quick search's line goes out once, at its newline; a slow
// machine still sees the line grow once this span has passed.
constexpr std::chrono::milliseconds progress_quiet_span{50};

// A BIO that writes through to `next` (which must outlive it) and passes
// a flush on only at a newline or once progress_quiet_span has passed
// since its first write, as `now` tells. Null when out of memory.
bio_ptr paced_progress(BIO* next, progress_clock now = std::chrono::steady_clock::now);

} // namespace murl
