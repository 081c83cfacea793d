// The ciphers and hashes of crypto.h, from OpenSSL's libcrypto.  OpenSSL 3
// keeps RC4 in its legacy provider, which a default setup does not load; the
// algorithms are therefore fetched from a library context of our own, with
// the default and the legacy providers loaded into it, so that the host
// program's own context is left as it is.  Each thread keeps one digest and
// one cipher context, reset for every call.
#include "support/crypto.h"

#include <cerrno>
#include <cstring>

#include <sys/random.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

namespace vellix {

// The library context and the algorithms fetched from it, once per process.
struct ossl_algos {
    OSSL_LIB_CTX* lib;   // ours; null when it could not be made
    EVP_MD* md5;         // each null when the providers do not give it
    EVP_MD* sha256;
    EVP_MD* sha384;
    EVP_MD* sha512;
    EVP_CIPHER* rc4;     // from the legacy provider
    EVP_CIPHER* aes128;  // CBC
    EVP_CIPHER* aes256;  // CBC
};

static ossl_algos make_algos()
{
    ossl_algos a{};
    a.lib = OSSL_LIB_CTX_new();
    if (!a.lib)
        return a;
    OSSL_PROVIDER_load(a.lib, "default");
    OSSL_PROVIDER_load(a.lib, "legacy");  // RC4; absent on some systems
    a.md5 = EVP_MD_fetch(a.lib, "MD5", nullptr);
    a.sha256 = EVP_MD_fetch(a.lib, "SHA256", nullptr);
    a.sha384 = EVP_MD_fetch(a.lib, "SHA384", nullptr);
    a.sha512 = EVP_MD_fetch(a.lib, "SHA512", nullptr);
    a.rc4 = EVP_CIPHER_fetch(a.lib, "RC4", nullptr);
    a.aes128 = EVP_CIPHER_fetch(a.lib, "AES-128-CBC", nullptr);
    a.aes256 = EVP_CIPHER_fetch(a.lib, "AES-256-CBC", nullptr);
    return a;
}

static const ossl_algos& algos()
{
    static const ossl_algos a = make_algos();  // made once, thread-safe
    return a;
}

// One thread's contexts, released when the thread ends.
struct ossl_thread_ctx {
    EVP_MD_CTX* md = nullptr;
    EVP_CIPHER_CTX* cipher = nullptr;
    ~ossl_thread_ctx()
    {
        EVP_MD_CTX_free(md);
        EVP_CIPHER_CTX_free(cipher);
    }
};
static thread_local ossl_thread_ctx t_ctx;

const char* crypto_library()
{
    return "libcrypto";
}

// The digest of parts with md into out; -1 when it cannot be had.
static int digest(const EVP_MD* md, const hash_part* parts, int count, uint8_t* out)
{
    if (!md)
        return -1;
    if (!t_ctx.md && !(t_ctx.md = EVP_MD_CTX_new()))
        return -1;
    if (EVP_DigestInit_ex(t_ctx.md, md, nullptr) != 1)
        return -1;
    for (int i = 0; i < count; ++i)
        if (parts[i].n > 0 &&
            EVP_DigestUpdate(t_ctx.md, parts[i].p, static_cast<size_t>(parts[i].n)) != 1)
            return -1;
    unsigned int len = 0;
    return EVP_DigestFinal_ex(t_ctx.md, out, &len) == 1 ? 0 : -1;
}

void hash_md5(const hash_part* parts, int count, uint8_t out[16])
{
    if (digest(algos().md5, parts, count, out) != 0)
        std::memset(out, 0, 16);
}

int hash_sha2(int bits, const hash_part* parts, int count, uint8_t* out)
{
    const ossl_algos& a = algos();
    const EVP_MD* md = bits == 256 ? a.sha256 : bits == 384 ? a.sha384 : bits == 512 ? a.sha512
                                                                                     : nullptr;
    if (bits != 256 && bits != 384 && bits != 512)
        return -1;
    if (digest(md, parts, count, out) != 0)
        std::memset(out, 0, static_cast<size_t>(bits / 8));
    return 0;
}

// Runs cipher c over src[0..n) into dst, without padding; -1 on failure.
// EVP_CipherUpdate takes an int length, so long inputs go in pieces.
static int run_cipher(const EVP_CIPHER* c, int enc, const uint8_t* key, int key_len,
                      const uint8_t* iv, const uint8_t* src, int64_t n, uint8_t* dst)
{
    if (!c)
        return -1;
    if (!t_ctx.cipher && !(t_ctx.cipher = EVP_CIPHER_CTX_new()))
        return -1;
    EVP_CIPHER_CTX* x = t_ctx.cipher;
    // AES has its key length in its name; RC4's is set before the key
    bool fixed = EVP_CIPHER_get_key_length(c) == key_len;
    if (fixed) {
        if (EVP_CipherInit_ex2(x, c, key, iv, enc, nullptr) != 1)
            return -1;
    } else if (EVP_CipherInit_ex2(x, c, nullptr, nullptr, enc, nullptr) != 1 ||
               EVP_CIPHER_CTX_set_key_length(x, key_len) != 1 ||
               EVP_CipherInit_ex2(x, nullptr, key, iv, enc, nullptr) != 1) {
        return -1;
    }
    EVP_CIPHER_CTX_set_padding(x, 0);
    constexpr int64_t piece = int64_t(1) << 30;
    for (int64_t at = 0; at < n; at += piece) {
        int k = static_cast<int>(n - at < piece ? n - at : piece);
        int out = 0;
        if (EVP_CipherUpdate(x, dst + at, &out, src + at, k) != 1 || out != k)
            return -1;
    }
    return 0;
}

int rc4_crypt(const uint8_t* key, int key_len, const uint8_t* src, int64_t n, uint8_t* dst)
{
    if (key_len < 1 || key_len > 256 || n < 0)
        return -1;
    return run_cipher(algos().rc4, 1, key, key_len, nullptr, src, n, dst);
}

int aes_cbc_encrypt(const uint8_t* key, int key_len, const uint8_t iv[16], const uint8_t* src,
                    int64_t n, uint8_t* dst)
{
    if (n < 0 || n % 16 != 0 || (key_len != 16 && key_len != 32))
        return -1;
    const ossl_algos& a = algos();
    return run_cipher(key_len == 16 ? a.aes128 : a.aes256, 1, key, key_len, iv, src, n, dst);
}

int aes_cbc_decrypt(const uint8_t* key, int key_len, const uint8_t iv[16], const uint8_t* src,
                    int64_t n, uint8_t* dst)
{
    if (n < 0 || n % 16 != 0 || (key_len != 16 && key_len != 32))
        return -1;
    const ossl_algos& a = algos();
    return run_cipher(key_len == 16 ? a.aes128 : a.aes256, 0, key, key_len, iv, src, n, dst);
}

int random_bytes(uint8_t* out, int64_t n)
{
    int64_t got = 0;
    while (got < n) {
        ssize_t k = getrandom(out + got, static_cast<size_t>(n - got), 0);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return -1;
        got += k;
    }
    return 0;
}

}  // namespace vellix
