// The ciphers and key derivations of the security handler, timed with one
// crypto library: the program is built once with nettle (crypto_bench_nettle,
// the library's own) and once with OpenSSL's libcrypto
// (crypto_bench_libcrypto), from the same code, and each prints its figures.
//
// usage: crypto_bench [MIB]   (MIB: megabytes of stream bodies, default 64)
//
// Figures (best of 5 runs each):
//   aes256 decrypt   AES-256-CBC (/AESV3) stream bodies of 1 MiB, MB/s
//   aes128 decrypt   AES-128-CBC (/AESV2) stream bodies of 1 MiB, MB/s
//   rc4 decrypt      RC4 with a 128-bit key, bodies of 1 MiB, MB/s
//   aes256 4 KiB     AES-256-CBC bodies of 4 KiB (a page's content stream), MB/s
//   rc4 4 KiB        RC4 bodies of 4 KiB, MB/s
//   r4 user check    one revision 4 user password checked (key, MD5 x 51, RC4 x 20), us
//   r4 owner check   one revision 4 owner password checked (the user check and 71 more), us
//   r6 user check    one revision 6 user password checked (the iterated hash), us
//   r5 user check    one revision 5 user password checked (one SHA-256), us
//   object keys      crypt_object_key for 100,000 objects (AESV2, revision 4), ms
//   strings aes128   100,000 strings of 40 bytes decrypted (/AESV2, their own keys), ms
//   strings aes256   100,000 strings of 40 bytes decrypted (/AESV3), ms
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reader/security.h"
#include "support/crypto.h"

using namespace vellix;

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The best of 5 runs of f, in seconds.
template <class F>
double best_of(F f)
{
    double best = 1e30;
    for (int i = 0; i < 5; ++i) {
        double t = now();
        f();
        t = now() - t;
        if (t < best)
            best = t;
    }
    return best;
}

// Bytes that do not repeat, from a fixed seed.
void fill(uint8_t* p, int64_t n, uint32_t seed)
{
    for (int64_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(seed >> 16);
    }
}

crypt_key make_key(int32_t r)
{
    crypt_key k{};
    k.r = r;
    k.len = r >= 5 ? 32 : 16;
    fill(k.key, k.len, 7);
    return k;
}

// A record of revision r whose strings are noise: a check of a password
// does all its work and then fails, as the first tries of a password do.
crypt_params make_params(int32_t r)
{
    crypt_params p{};
    p.handler = ch_standard;
    p.r = r;
    p.v = r >= 5 ? 5 : 4;
    p.length_bits = r >= 5 ? 256 : 128;
    p.p = -3904;
    p.encrypt_metadata = 1;
    p.stm_method = p.str_method = p.eff_method = r >= 5 ? cm_aesv3 : cm_aesv2;
    p.o_len = p.u_len = r >= 5 ? 48 : 32;
    fill(p.o, 48, 11);
    fill(p.u, 48, 13);
    p.oe_len = p.ue_len = 32;
    fill(p.oe, 32, 17);
    fill(p.ue, 32, 19);
    p.id0_len = 16;
    fill(p.id0, 16, 23);
    crypt_check(&p);
    return p;
}

// Decrypts `count` bodies of `size` bytes with method m and key k, that
// many times per run: MB/s of plain output.
double bodies_rate(const crypt_key* k, int32_t m, int64_t size, int64_t count)
{
    std::vector<uint8_t> plain(static_cast<size_t>(size));
    fill(plain.data(), size, 29);
    buf enc{};
    crypt_encrypt(k, m, 1, 0, plain.data(), size, nullptr, &enc);
    buf out{};
    buf_reserve(&out, static_cast<uint64_t>(size) + 16);
    int32_t rc = crypt_ok;
    double t = best_of([&] {
        for (int64_t i = 0; i < count; ++i) {
            out.len = 0;
            // the same body for every object keeps the input in the cache
            // as a large document's bodies would not be: the figures are
            // the cipher's, not the memory's
            rc |= crypt_decrypt(k, m, 1, 0, enc.data, static_cast<int64_t>(enc.len), &out);
        }
    });
    if (rc != crypt_ok || out.len != static_cast<uint64_t>(size) ||
        std::memcmp(out.data, plain.data(), static_cast<size_t>(size)) != 0)
        std::printf("  (the decrypted bytes differ: %d)\n", rc);
    buf_free(&enc);
    buf_free(&out);
    return static_cast<double>(size) * static_cast<double>(count) / t / 1e6;
}

// Microseconds per check of a wrong password against p.
double check_us(const crypt_params* p, bool owner, int n)
{
    crypt_key k{};
    const uint8_t pw[] = "not the password";
    double t = best_of([&] {
        for (int i = 0; i < n; ++i) {
            if (owner)
                crypt_check_owner(p, pw, sizeof pw - 1, &k);
            else
                crypt_check_user(p, pw, sizeof pw - 1, &k);
        }
    });
    return t / n * 1e6;
}

// Milliseconds for 100,000 strings of 40 bytes decrypted with their own keys.
double strings_ms(const crypt_key* k, int32_t m)
{
    constexpr int n = 100000;
    uint8_t plain[40];
    fill(plain, 40, 31);
    std::vector<buf> enc(n);
    for (int i = 0; i < n; ++i) {
        enc[i] = buf{};
        crypt_encrypt(k, m, i + 1, 0, plain, 40, nullptr, &enc[i]);
    }
    buf out{};
    buf_reserve(&out, 64);
    double t = best_of([&] {
        for (int i = 0; i < n; ++i) {
            out.len = 0;
            crypt_decrypt(k, m, i + 1, 0, enc[i].data, static_cast<int64_t>(enc[i].len), &out);
        }
    });
    for (buf& b : enc)
        buf_free(&b);
    buf_free(&out);
    return t * 1e3;
}

}  // namespace

int main(int argc, char** argv)
{
    int64_t mib = argc > 1 ? std::atoll(argv[1]) : 64;
    if (mib < 1)
        mib = 64;
    constexpr int64_t body = int64_t(1) << 20;
    crypt_key k4 = make_key(4), k6 = make_key(6);
    crypt_params p4 = make_params(4), p5 = make_params(5), p6 = make_params(6);
    const char* lib = crypto_library();
    std::printf("%-10s %-16s %12s\n", "library", "figure", "value");
    std::printf("%-10s %-16s %9.0f MB/s\n", lib, "aes256 decrypt", bodies_rate(&k6, cm_aesv3, body, mib));
    std::printf("%-10s %-16s %9.0f MB/s\n", lib, "aes128 decrypt", bodies_rate(&k4, cm_aesv2, body, mib));
    std::printf("%-10s %-16s %9.0f MB/s\n", lib, "rc4 decrypt", bodies_rate(&k4, cm_rc4, body, mib));
    std::printf("%-10s %-16s %9.0f MB/s\n", lib, "aes256 4 KiB", bodies_rate(&k6, cm_aesv3, 4096, mib * 256));
    std::printf("%-10s %-16s %9.0f MB/s\n", lib, "rc4 4 KiB", bodies_rate(&k4, cm_rc4, 4096, mib * 256));
    std::printf("%-10s %-16s %9.2f us\n", lib, "r4 user check", check_us(&p4, false, 2000));
    std::printf("%-10s %-16s %9.2f us\n", lib, "r4 owner check", check_us(&p4, true, 2000));
    std::printf("%-10s %-16s %9.2f us\n", lib, "r6 user check", check_us(&p6, false, 200));
    std::printf("%-10s %-16s %9.2f us\n", lib, "r5 user check", check_us(&p5, false, 20000));
    uint8_t key[32];
    int sum = 0;
    double t = best_of([&] {
        for (int64_t i = 1; i <= 100000; ++i)
            sum += crypt_object_key(&k4, cm_aesv2, i, 0, key) + key[0];
    });
    std::printf("%-10s %-16s %9.2f ms\n", lib, "object keys", t * 1e3);
    std::printf("%-10s %-16s %9.2f ms\n", lib, "strings aes128", strings_ms(&k4, cm_aesv2));
    std::printf("%-10s %-16s %9.2f ms\n", lib, "strings aes256", strings_ms(&k6, cm_aesv3));
    return sum == 42 ? 1 : 0;  // (sum keeps the key loop from being optimised away)
}
