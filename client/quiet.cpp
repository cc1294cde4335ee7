/*
 * Runs the client's side of one exchange without printing: receive the prime, make a key pair,
 * send the public key, receive the other one and compute the secret. The result names the step
 * that stopped it.
 */
#include "quiet.h"

#include "frame.h"

namespace {

bool receive(int sock, BIGNUM* n)
{
    // A partial frame counts as a failure, like an error.
    return receive_number(sock, n) == static_cast<long>(frame_size);
}

} // namespace

quiet_result agree_quietly(int sock, secret_buffer& secret, BN_CTX* ctx)
{
    dh_object dh;
    dh.p.reset(BN_new());
    dh.g.reset(BN_new());
    // Allocation failures share the result of the step they prevent.
    if (!dh.p || !dh.g || !BN_set_word(dh.g.get(), dh_generator) || !receive(sock, dh.p.get()))
        return quiet_result::no_prime;
    if (!dh_generate_key(dh, ctx))
        return quiet_result::unusable_prime;
    frame f{};
    if (!encode_frame(dh.pub_key.get(), f) || write_full(sock, f.data(), f.size()) != static_cast<ssize_t>(f.size()))
        return quiet_result::send_failed;
    bn_ptr remote(BN_new());
    if (!remote || !receive(sock, remote.get()))
        return quiet_result::no_key;
    return dh_compute_key(secret, remote.get(), dh, ctx) > 0 ? quiet_result::ok : quiet_result::rejected;
}
