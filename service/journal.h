// Syslog priorities for journald. When murld's standard error is the
// journal's stream, each line starts with "<N>" and journald files it at
// priority N, so that `journalctl -p notice` shows the failures alone.
// Elsewhere (a terminal, a file, a pipe) lines carry no prefix.
#pragma once

#include <string_view>

namespace murl::journal {

enum class priority { err = 3, warning = 4, notice = 5, info = 6 };

// True when `journal_stream` ("DEVICE:INODE", as JOURNAL_STREAM holds it)
// names the file that `fd` is open on. journald sets the variable for the
// stream it hands a service; a child whose standard error was redirected
// inherits the variable but not the stream, hence the comparison.
bool names_stream(const char* journal_stream, int fd);

// "<N>" for the priority.
std::string_view prefix(priority p);

// The prefix where standard error is the journal (decided once, on the
// first call), else "".
std::string_view stderr_prefix(priority p);

} // namespace murl::journal
