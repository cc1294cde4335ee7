#include "tests/support/arith.h"

#include <stdexcept>

namespace {

// Needs a and b below m. Comparing a with m - b avoids forming a + b, which could pass 2^128. With
// a 5, b 4 and m 7, 5 >= 3 holds and the result is 5 - 3 = 2.
u128 addmod(u128 a, u128 b, u128 m)
{
    return a >= m - b ? a - (m - b) : a + b;
}

// Built from the documented ranges rather than copied as one string.
std::string alphabet()
{
    std::string a;
    for (char c = 'a'; c <= 'w'; ++c)
        a += c;
    a += "zyz";
    for (char c = 'A'; c <= 'Z'; ++c)
        a += c;
    a += "!@#$%()";
    for (char c = '1'; c <= '9'; ++c)
        a += c;
    a += '0';
    // Appended as a character, since a string literal would add nothing. It is the 70th entry,
    // index 69.
    a += '\0';
    return a;
}

} // namespace

// Doubles a for each bit of b and adds it where the bit is set. Reducing a first meets addmod's
// precondition; m must not be zero.
u128 mulmod(u128 a, u128 b, u128 m)
{
    a %= m;
    u128 r = 0;
    for (; b != 0; b >>= 1) {
        if (b & 1)
            r = addmod(r, a, m);
        a = addmod(a, a, m);
    }
    return r;
}

u128 powmod(u128 base, u128 exp, u128 m)
{
    // The remainder matters for m = 1, where even a zero exponent must give 0.
    u128 r = 1 % m;
    base %= m;
    for (; exp != 0; exp >>= 1) {
        if (exp & 1)
            r = mulmod(r, base, m);
        base = mulmod(base, base, m);
    }
    return r;
}

// Takes 1 to 32 upper-case digits and throws on anything else, lower case included.
u128 parse_hex(std::string_view hex)
{
    if (hex.empty() || hex.size() > 32)
        throw std::invalid_argument("bad hex");
    u128 v = 0;
    for (char c : hex) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            throw std::invalid_argument("bad hex");
        v = v << 4 | static_cast<unsigned>(d);
    }
    return v;
}

std::string hex_upper(u128 v)
{
    std::string s;
    do {
        s.insert(s.begin(), "0123456789ABCDEF"[static_cast<unsigned>(v & 15)]);
        v >>= 4;
    } while (v != 0);
    return s;
}

std::string frame_of(u128 v)
{
    std::string f(16, '\0');
    for (int i = 15; i >= 0; --i, v >>= 8)
        f[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    return f;
}

u128 value_of(std::string_view frame)
{
    u128 v = 0;
    // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over the higher
    // bits.
    for (char c : frame)
        v = v << 8 | static_cast<unsigned char>(c);
    return v;
}

u128 value_of(const BIGNUM* n)
{
    std::string f(16, '\0');
    if (BN_bn2binpad(n, reinterpret_cast<unsigned char*>(f.data()), 16) != 16)
        throw std::invalid_argument("number exceeds 128 bits");
    return value_of(f);
}

void set_bn(BIGNUM* n, u128 v)
{
    std::string f = frame_of(v);
    BN_bin2bn(reinterpret_cast<const unsigned char*>(f.data()), 16, n);
}

// Drops leading zero bytes and pads at the end: 0x0102 becomes 1, 2 and fourteen zeros. Zero stays
// all zeros.
secret_bytes left_aligned(u128 z)
{
    std::string f = frame_of(z);
    std::size_t lead = f.find_first_not_of('\0');
    secret_bytes s{};
    if (lead != std::string::npos)
        for (std::size_t i = lead; i < 16; ++i)
            s[i - lead] = static_cast<std::uint8_t>(f[i]);
    return s;
}

std::string dump_of(const secret_bytes& s)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : s) {
        out += digits[b >> 4];
        out += digits[b & 15];
        out += ':';
    }
    return out + "\n\n";
}

std::string password_of(const secret_bytes& s)
{
    static const std::string table = alphabet();
    std::string out;
    for (std::uint8_t b : s)
        out += table.at(b % table.size());
    return out + '\n';
}
