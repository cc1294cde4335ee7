// Each test and benchmark binds an address of its own in 127.0.0.0/8, so
// that they run in parallel; header-only, for the fuzz targets too, which
// link nothing of the kit.
#pragma once

#include <random>
#include <string>

// An address in 127.0.0.0/8 other than 127.0.0.1, picked at random.
inline std::string random_loopback()
{
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> mid(1, 254), low(1, 254), any(0, 255);
    return "127." + std::to_string(mid(gen)) + '.' + std::to_string(any(gen)) + '.' + std::to_string(low(gen));
}
