// The ciphers and hashes the security handler needs, taken from a crypto
// library (crypto.cpp): MD5, SHA-256/384/512, RC4 and AES in CBC mode without
// padding.  Nothing here knows of PDF; every function works on bytes the
// caller owns and writes only the output it is given.
#ifndef VELLIX_SUPPORT_CRYPTO_H
#define VELLIX_SUPPORT_CRYPTO_H

#include <cstdint>

namespace vellix {

// One piece of a hash's input: n bytes at p (p may be null when n is 0).
struct hash_part {
    const uint8_t* p;  // the bytes; not owned
    int64_t n;         // how many, >= 0
};

// MD5 of the pieces parts[0..count) one after the other, into out[16].
void hash_md5(const hash_part* parts, int count, uint8_t out[16]);

// SHA-2 of the pieces parts[0..count) one after the other: bits is 256, 384
// or 512 and out receives bits / 8 bytes.  Returns 0, or -1 for another bits
// value (out untouched).
int hash_sha2(int bits, const hash_part* parts, int count, uint8_t* out);

// RC4 with the key key[0..key_len) (1 to 256 bytes) over src[0..n), written
// to dst[0..n) (dst may be src).  Returns 0, or -1 when the key length is out
// of range or the library cannot give RC4 (dst untouched).
int rc4_crypt(const uint8_t* key, int key_len, const uint8_t* src, int64_t n, uint8_t* dst);

// AES in CBC mode, no padding: key[0..key_len) is 16 or 32 bytes, n a
// multiple of 16; src[0..n) is encrypted (aes_cbc_encrypt) or decrypted
// (aes_cbc_decrypt) into dst[0..n), chained from iv[16] (dst may be src).
// Returns 0, or -1 for a bad key length or n, or when the library fails
// (dst untouched then).
int aes_cbc_encrypt(const uint8_t* key, int key_len, const uint8_t iv[16], const uint8_t* src,
                    int64_t n, uint8_t* dst);
int aes_cbc_decrypt(const uint8_t* key, int key_len, const uint8_t iv[16], const uint8_t* src,
                    int64_t n, uint8_t* dst);

// Fills out[0..n) with random bytes from the kernel.  Returns 0, or -1 when
// none could be had.
int random_bytes(uint8_t* out, int64_t n);

// The name of the library the functions above come from ("nettle",
// "libcrypto"), for the benchmark's figures.
const char* crypto_library();

}  // namespace vellix

#endif
