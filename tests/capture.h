// Captures what a function writes to a FILE* or a BIO.
#pragma once

#include <openssl/bio.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

// Each helper hands a callback an in-memory sink and returns what was written as a string, copied
// before the sink's memory is released.
inline std::string written_to_file(const std::function<void(std::FILE*)>& write)
{
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* f = open_memstream(&data, &size);
    write(f);
    // data and size are settled only once the stream is closed.
    std::fclose(f);
    std::string s(data, size);
    std::free(data);
    return s;
}

inline std::string written_to_bio(const std::function<void(BIO*)>& write)
{
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string s(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return s;
}
