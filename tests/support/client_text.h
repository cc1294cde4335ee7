// The client's fixed lines on standard error, as the tests expect them.
#pragma once

#include <string>
#include <vector>

namespace client_text {

// Holds the expected messages as whole lines, newline included, so tests can join them and compare
// complete output. The list of status lines copies the strings above it, so they must stay defined
// before it.
inline const std::string connecting = "Connecting..\n";
inline const std::string reading = "Reading remote shared prime information\n";
inline const std::string setting = "Setting DH parameters with prime received\n";
inline const std::string sending = "Sending public key\n";
inline const std::string receiving = "Receiving remote public key\n";
// In the expected order this line precedes the calculating one: the connection is closed before
// the secret is worked out.
inline const std::string closing = "Closing connection..\n";
inline const std::string calculating = "Calculating shared secret..\n";

// The seven status lines of a completed run, in order.
inline const std::vector<std::string> status_lines = {connecting, reading, setting,    sending,
                                                      receiving,  closing, calculating};

inline const std::string prime_failure = "Network error receiving prime information\n";
inline const std::string keygen_failure = "Error generating DH key pair with prime received\n";
inline const std::string params_failure = "Error generating DH parameters\n";
inline const std::string key_failure = "Network error receiving public key information\n";
inline const std::string rejected = "Error calculating shared secret: remote public key rejected\n";
inline const std::string zero_value = "Error calculating shared secret: shared value is zero\n";
// The newline directly after the common wording keeps this text from matching inside the two
// longer messages, which continue with a colon.
inline const std::string secret_failure = "Error calculating shared secret\n";
inline const std::string out_of_memory = "Out of memory\n";

} // namespace client_text
