// Start-up and shut-down notices to the service manager (systemd's
// Type=notify): the sd_notify datagram protocol, written here. It is one
// datagram of "NAME=value" lines to the unix socket that NOTIFY_SOCKET
// names, and systemd documents it as a stable interface; libsystemd would
// add a library to the package and to every build for these few lines.
//
// How the service uses it: notify::ready() once it listens, notify::stopping()
// when a drain starts, notify::status() for a line that `systemctl status`
// shows, notify::watchdog() while every event loop turns. Outside systemd (NOTIFY_SOCKET unset) each call does nothing
// and says so; a failure never stops the service.
#pragma once

#include <string_view>

namespace murl::notify {

enum class result {
    sent,
    no_socket,   // NOTIFY_SOCKET is unset or empty: not run by a service manager
    bad_address, // neither an absolute path nor '@' and an abstract name, or too long
    failed,      // the socket could not be made, or the datagram not sent
};
const char* result_name(result r);

// Sends `message` as one datagram to the socket that NOTIFY_SOCKET names
// ('@' at the start for an abstract name). Never blocks: a manager whose
// queue is full makes it fail instead of stalling an event loop.
result send(std::string_view message);

result ready();    // READY=1
result stopping(); // STOPPING=1
result watchdog(); // WATCHDOG=1: the service is alive (see watchdog.h)
// STATUS=text; a line feed would start another assignment, so any in the
// text become spaces.
result status(std::string_view text);

} // namespace murl::notify
