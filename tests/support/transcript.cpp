#include "tests/support/transcript.h"

std::string prime_line(u128 p)
{
    std::string line = "Received prime ";
    line += hex_upper(p);
    line += '\n';
    return line;
}

std::string key_lines(u128 local, u128 p, u128 remote)
{
    std::string lines = "local pub key\n";
    lines += hex_upper(local);
    // Each later label opens with the newline that ends the value before it.
    lines += "\nprime\n";
    lines += hex_upper(p);
    lines += "\nremote pub\n";
    lines += hex_upper(remote);
    lines += "\ng\n5\n";
    return lines;
}

std::string final_block(u128 local, u128 p, u128 remote, const secret_bytes& s)
{
    std::string block = key_lines(local, p, remote);
    block += dump_of(s);
    block += "Shared secret: ";
    block += password_of(s);
    return block;
}
