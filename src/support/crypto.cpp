// The ciphers and hashes of crypto.h, from Debian's nettle.  nettle's
// contexts live on the stack: no allocation, no library state, safe on any
// thread.
#include "support/crypto.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include <nettle/aes.h>
#include <nettle/arcfour.h>
#include <nettle/cbc.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>

namespace vellix {

const char* crypto_library()
{
    return "nettle";
}

// Feeding the pieces in order to one context gives the digest of their concatenation, so callers
// need not join them first. With count 0 the result is the MD5 of no bytes.
void hash_md5(const hash_part* parts, int count, uint8_t out[16])
{
    md5_ctx c;
    md5_init(&c);
    for (int i = 0; i < count; ++i)
        if (parts[i].n > 0)
            md5_update(&c, static_cast<size_t>(parts[i].n), parts[i].p);
    md5_digest(&c, MD5_DIGEST_SIZE, out);
}

int hash_sha2(int bits, const hash_part* parts, int count, uint8_t* out)
{
    if (bits == 256) {
        sha256_ctx c;
        sha256_init(&c);
        for (int i = 0; i < count; ++i)
            if (parts[i].n > 0)
                sha256_update(&c, static_cast<size_t>(parts[i].n), parts[i].p);
        sha256_digest(&c, SHA256_DIGEST_SIZE, out);
        return 0;
    }
    if (bits != 384 && bits != 512)
        return -1;
    sha512_ctx c;  // SHA-384 shares SHA-512's context and update
    // The two variants differ in starting state and in output length, 48 bytes against 64, so the
    // init here and the digest below must branch on bits alike.
    if (bits == 384)
        sha384_init(&c);
    else
        sha512_init(&c);
    for (int i = 0; i < count; ++i)
        if (parts[i].n > 0)
            sha512_update(&c, static_cast<size_t>(parts[i].n), parts[i].p);
    if (bits == 384)
        sha384_digest(&c, SHA384_DIGEST_SIZE, out);
    else
        sha512_digest(&c, SHA512_DIGEST_SIZE, out);
    return 0;
}

int rc4_crypt(const uint8_t* key, int key_len, const uint8_t* src, int64_t n, uint8_t* dst)
{
    if (key_len < ARCFOUR_MIN_KEY_SIZE || key_len > ARCFOUR_MAX_KEY_SIZE || n < 0)
        return -1;
    arcfour_ctx c;
    // The key schedule is rebuilt on each call, so the keystream restarts from its beginning: data
    // split over two calls does not come out as it would in one. RC4 is symmetric, so this one
    // function both encrypts and decrypts.
    arcfour_set_key(&c, static_cast<size_t>(key_len), key);
    if (n > 0)
        arcfour_crypt(&c, static_cast<size_t>(n), dst, src);
    return 0;
}

int aes_cbc_encrypt(const uint8_t* key, int key_len, const uint8_t iv[16], const uint8_t* src,
                    int64_t n, uint8_t* dst)
{
    // Only whole blocks pass, so n = 20 is refused and any padding is the caller's work; a 24-byte
    // key is refused as well.
    if (n < 0 || n % 16 != 0 || (key_len != 16 && key_len != 32))
        return -1;
    if (n == 0)
        return 0;
    uint8_t chain[16];
    // cbc_encrypt overwrites its chaining argument with the last ciphertext block, so it works on
    // a copy and the caller's iv stays as it was. To continue a message in another call, pass the
    // last 16 bytes of dst as the next iv.
    std::memcpy(chain, iv, 16);
    if (key_len == 16) {
        aes128_ctx c;
        aes128_set_encrypt_key(&c, key);
        cbc_encrypt(&c, reinterpret_cast<nettle_cipher_func*>(aes128_encrypt), 16, chain,
                    static_cast<size_t>(n), dst, src);
    } else {
        aes256_ctx c;
        aes256_set_encrypt_key(&c, key);
        cbc_encrypt(&c, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt), 16, chain,
                    static_cast<size_t>(n), dst, src);
    }
    return 0;
}

int aes_cbc_decrypt(const uint8_t* key, int key_len, const uint8_t iv[16], const uint8_t* src,
                    int64_t n, uint8_t* dst)
{
    if (n < 0 || n % 16 != 0 || (key_len != 16 && key_len != 32))
        return -1;
    if (n == 0)
        return 0;
    uint8_t chain[16];
    std::memcpy(chain, iv, 16);
    // nettle decrypts many blocks per call of the block function, which is
    // what lets its AES-NI code overlap them
    if (key_len == 16) {
        aes128_ctx c;
        // Decryption runs the inverse cipher, which needs its own key schedule; one made for
        // encryption would give wrong bytes.
        aes128_set_decrypt_key(&c, key);
        cbc_decrypt(&c, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), 16, chain,
                    static_cast<size_t>(n), dst, src);
    } else {
        aes256_ctx c;
        aes256_set_decrypt_key(&c, key);
        cbc_decrypt(&c, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), 16, chain,
                    static_cast<size_t>(n), dst, src);
    }
    return 0;
}

int random_bytes(uint8_t* out, int64_t n)
{
    int64_t got = 0;
    while (got < n) {
        // The kernel may deliver fewer bytes than asked, so the loop goes on from where it
        // stopped: 256 of 300 bytes leaves a second call for 44 at out + 256.
        ssize_t k = getrandom(out + got, static_cast<size_t>(n - got), 0);
        if (k < 0 && errno == EINTR)
            continue;
        // A failure after a partial read leaves the first got bytes of out already written.
        if (k <= 0)
            return -1;
        got += k;
    }
    return 0;
}

}  // namespace vellix
