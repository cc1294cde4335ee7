// The three standard descriptors, made sure to exist before anything else
// opens one.
#pragma once

namespace murl {

// Which of descriptors 0-2 were closed and are now open on /dev/null.
struct reopened_streams {
    bool input = false, output = false, error = false;
    bool any() const { return input || output || error; }
};

// A closed standard descriptor would be the number that the next open,
// socket or eventfd gets, and whatever the program writes to that stream
// would go there: to a peer, or into an event loop's wakeups. Opens each
// closed one on /dev/null (input read-only, the others write-only). Call
// it first, before any other descriptor exists.
reopened_streams reopen_standard_descriptors();

} // namespace murl
