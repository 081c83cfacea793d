// The standard security handler: checking the parameters, the passwords of
// revisions 2 to 6, the file key, each object's key, and the ciphers over a
// string's or a stream's bytes.
#include "reader/security.h"

#include <cstring>

#include <stringprep.h>

#include "support/crypto.h"

namespace vellix {

// The 32 bytes that pad a password of revisions 2 to 4, and stand for the
// empty one.
static const uint8_t pw_pad[32] = {
    0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E, 0x56, 0xFF, 0xFA, 0x01, 0x08,
    0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68, 0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

// Revisions 5 and 6 use at most this many bytes of a password.
constexpr int64_t max_pw_utf8 = 127;

// ---- Parameters ----

int32_t crypt_check(crypt_params* p)
{
    if (p->handler == ch_pubsec || p->handler == ch_other)
        return crypt_other_handler;
    if (p->handler != ch_standard)
        return crypt_damaged;
    if (p->v != 1 && p->v != 2 && p->v != 4 && p->v != 5)
        return crypt_unsupported;
    if (p->r < 2 || p->r > 6)
        return crypt_unsupported;
    bool aes256 = p->r >= 5;
    // revisions 5 and 6 go with /V 5 only, 2 to 4 with /V below 5
    if (aes256 != (p->v == 5))
        return crypt_damaged;
    if (aes256) {
        if (p->o_len < 48 || p->u_len < 48 || p->oe_len != 32 || p->ue_len != 32)
            return crypt_damaged;
        p->key_len = 32;
    } else {
        if (p->o_len < 32 || p->u_len < 32)
            return crypt_damaged;
        int32_t bits = p->length_bits;
        if (p->v == 1 || p->r == 2)
            bits = 40;
        else if (bits == 0)
            bits = p->v == 4 ? 128 : 40;
        if (bits < 40 || bits > 128 || bits % 8 != 0)
            return crypt_damaged;
        p->key_len = bits / 8;
    }
    if (p->v < 4) {
        p->stm_method = p->str_method = p->eff_method = cm_rc4;
    } else {
        // AES-256 goes with revisions 5 and 6 only, RC4 and AES-128 with the others
        for (int32_t m : {p->stm_method, p->str_method}) {
            if (m == cm_unknown)
                return crypt_unsupported;
            if (m != cm_identity && (m == cm_aesv3) != aes256)
                return crypt_damaged;
        }
    }
    return crypt_ok;
}

int32_t crypt_filter_method(const crypt_params* p, const char* name)
{
    if (std::strcmp(name, "Identity") == 0)
        return cm_identity;
    for (int32_t i = 0; i < p->filter_count; ++i)
        if (std::strcmp(p->filters[i].name, name) == 0)
            return p->filters[i].method;
    return cm_unknown;
}

int32_t crypt_string_method(const crypt_params* p)
{
    return p->str_method;
}

int32_t crypt_stream_method(const crypt_params* p)
{
    return p->stm_method;
}

// ---- Revisions 2 to 4 ----

// The password padded or cut to 32 bytes.
static void pad_password(const uint8_t* pw, int64_t n, uint8_t out[32])
{
    int64_t k = n < 32 ? n : 32;
    if (k > 0)
        std::memcpy(out, pw, static_cast<size_t>(k));
    std::memcpy(out + k, pw_pad, static_cast<size_t>(32 - k));
}

// The file key that the (padded) user password gives, into key[p->key_len].
static void r4_file_key(const crypt_params* p, const uint8_t padded[32], uint8_t* key)
{
    uint8_t pbytes[4];
    uint32_t pv = static_cast<uint32_t>(p->p);
    for (int i = 0; i < 4; ++i)
        pbytes[i] = static_cast<uint8_t>(pv >> (8 * i));
    static const uint8_t no_metadata[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    hash_part parts[5] = {{padded, 32},
                          {p->o, 32},
                          {pbytes, 4},
                          {p->id0, p->id0_len},
                          {no_metadata, p->r >= 4 && !p->encrypt_metadata ? 4 : 0}};
    uint8_t h[16];
    hash_md5(parts, 5, h);
    if (p->r >= 3) {
        for (int i = 0; i < 50; ++i) {
            hash_part one{h, p->key_len};
            hash_md5(&one, 1, h);
        }
    }
    std::memcpy(key, h, static_cast<size_t>(p->key_len));
}

// RC4 of data[0..n) in place under key[0..len) with every byte XORed with
// i, for i from first to last (stepping by one either way): the 20 rounds
// of revisions 3 and 4.  -1 when RC4 cannot be had.
static int rc4_rounds(const uint8_t* key, int len, uint8_t* data, int64_t n, int first, int last)
{
    int step = first <= last ? 1 : -1;
    for (int i = first;; i += step) {
        uint8_t k[16];
        for (int j = 0; j < len; ++j)
            k[j] = static_cast<uint8_t>(key[j] ^ i);
        if (rc4_crypt(k, len, data, n, data) != 0)
            return -1;
        if (i == last)
            return 0;
    }
}

// Checks the padded user password of a revision 2 to 4 file: crypt_ok with
// *k set, crypt_wrong_password, crypt_unavailable.
static int32_t r4_check_user(const crypt_params* p, const uint8_t padded[32], crypt_key* k)
{
    uint8_t key[16];
    r4_file_key(p, padded, key);
    uint8_t check[32];
    int64_t cmp;
    if (p->r == 2) {
        if (rc4_crypt(key, p->key_len, pw_pad, 32, check) != 0)
            return crypt_unavailable;
        cmp = 32;
    } else {
        hash_part parts[2] = {{pw_pad, 32}, {p->id0, p->id0_len}};
        hash_md5(parts, 2, check);
        if (rc4_rounds(key, p->key_len, check, 16, 0, 19) != 0)
            return crypt_unavailable;
        cmp = 16;  // the other 16 bytes of /U are arbitrary
    }
    if (std::memcmp(check, p->u, static_cast<size_t>(cmp)) != 0)
        return crypt_wrong_password;
    std::memcpy(k->key, key, static_cast<size_t>(p->key_len));
    k->len = p->key_len;
    k->r = p->r;
    k->via = via_user;
    return crypt_ok;
}

// Checks an owner password of a revision 2 to 4 file: /O decrypted with the
// key made from it is the padded user password.
static int32_t r4_check_owner(const crypt_params* p, const uint8_t* pw, int64_t n, crypt_key* k)
{
    uint8_t padded[32];
    pad_password(pw, n, padded);
    uint8_t h[16];
    hash_part part{padded, 32};
    hash_md5(&part, 1, h);
    if (p->r >= 3) {
        for (int i = 0; i < 50; ++i) {
            hash_part one{h, 16};
            hash_md5(&one, 1, h);
        }
    }
    uint8_t user[32];
    std::memcpy(user, p->o, 32);
    if (p->r == 2) {
        if (rc4_crypt(h, p->key_len, user, 32, user) != 0)
            return crypt_unavailable;
    } else if (rc4_rounds(h, p->key_len, user, 32, 19, 0) != 0) {
        return crypt_unavailable;
    }
    int32_t rc = r4_check_user(p, user, k);
    if (rc == crypt_ok)
        k->via = via_owner;
    return rc;
}

// ---- Revisions 5 and 6 ----

// The hash of a password with an 8-byte salt and, for the owner, the 48
// bytes of /U (extra; null for the user): SHA-256 for revision 5, the
// iterated hash of revision 6 (SHA-256, -384 and -512 chosen by the data,
// AES-128-CBC between them) for 6.  out[32].  -1 when a cipher fails.
static int r6_hash(int32_t r, const uint8_t* pw, int64_t n, const uint8_t* salt,
                   const uint8_t* extra, uint8_t out[32])
{
    int64_t en = extra ? 48 : 0;
    hash_part first[3] = {{pw, n}, {salt, 8}, {extra, en}};
    uint8_t k[64];
    hash_sha2(256, first, 3, k);
    if (r == 5) {
        std::memcpy(out, k, 32);
        return 0;
    }
    int64_t klen = 32;
    // one block of password, K and /U, 64 times: at most 64 * (127 + 64 + 48)
    constexpr int64_t max_block = max_pw_utf8 + 64 + 48;
    uint8_t k1[64 * max_block];
    uint8_t e[64 * max_block];
    for (int round = 0;; ) {
        int64_t bl = n + klen + en;
        for (int i = 0; i < 64; ++i) {
            uint8_t* b = k1 + i * bl;
            if (n > 0)
                std::memcpy(b, pw, static_cast<size_t>(n));
            std::memcpy(b + n, k, static_cast<size_t>(klen));
            if (en > 0)
                std::memcpy(b + n + klen, extra, static_cast<size_t>(en));
        }
        // the block is a multiple of 16 bytes long: 64 of anything is
        if (aes_cbc_encrypt(k, 16, k + 16, k1, 64 * bl, e) != 0)
            return -1;
        // the first 16 bytes as a big number, modulo 3: 256 = 1 (mod 3),
        // so the sum of the bytes has the same remainder
        int sum = 0;
        for (int i = 0; i < 16; ++i)
            sum += e[i];
        int bits = sum % 3 == 0 ? 256 : sum % 3 == 1 ? 384 : 512;
        hash_part whole{e, 64 * bl};
        hash_sha2(bits, &whole, 1, k);
        klen = bits / 8;
        ++round;
        if (round >= 64 && e[64 * bl - 1] <= round - 32)
            break;
    }
    std::memcpy(out, k, 32);
    return 0;
}

// Checks pw as the user (owner false) or owner password of a revision 5 or
// 6 file and decrypts the file key from /UE or /OE.
static int32_t r6_check(const crypt_params* p, const uint8_t* pw, int64_t n, bool owner,
                        crypt_key* k)
{
    if (n > max_pw_utf8)
        n = max_pw_utf8;
    const uint8_t* s = owner ? p->o : p->u;
    const uint8_t* extra = owner ? p->u : nullptr;
    uint8_t h[32];
    if (r6_hash(p->r, pw, n, s + 32, extra, h) != 0)
        return crypt_unavailable;
    if (std::memcmp(h, s, 32) != 0)
        return crypt_wrong_password;
    if (r6_hash(p->r, pw, n, s + 40, extra, h) != 0)
        return crypt_unavailable;
    static const uint8_t zero_iv[16] = {};
    if (aes_cbc_decrypt(h, 32, zero_iv, owner ? p->oe : p->ue, 32, k->key) != 0) {
        *k = crypt_key{};
        return crypt_unavailable;
    }
    k->len = 32;
    k->r = p->r;
    k->via = owner ? via_owner : via_user;
    return crypt_ok;
}

int crypt_perms_match(const crypt_params* p, const crypt_key* k)
{
    if (p->r < 5 || p->perms_len != 16 || k->len != 32)
        return -1;
    static const uint8_t zero_iv[16] = {};
    uint8_t b[16];
    // one block: CBC with a zero IV is the block cipher itself
    if (aes_cbc_decrypt(k->key, 32, zero_iv, p->perms, 16, b) != 0)
        return -1;
    uint32_t pv = static_cast<uint32_t>(p->p);
    for (int i = 0; i < 4; ++i)
        if (b[i] != static_cast<uint8_t>(pv >> (8 * i)))
            return 0;
    return b[9] == 'a' && b[10] == 'd' && b[11] == 'b' ? 1 : 0;
}

// ---- Passwords ----

int32_t crypt_check_user(const crypt_params* p, const uint8_t* pw, int64_t n, crypt_key* k)
{
    *k = crypt_key{};
    if (n < 0)
        n = 0;
    if (p->r >= 5)
        return r6_check(p, pw, n, false, k);
    uint8_t padded[32];
    pad_password(pw, n, padded);
    return r4_check_user(p, padded, k);
}

int32_t crypt_check_owner(const crypt_params* p, const uint8_t* pw, int64_t n, crypt_key* k)
{
    *k = crypt_key{};
    if (n < 0)
        n = 0;
    if (p->r >= 5)
        return r6_check(p, pw, n, true, k);
    return r4_check_owner(p, pw, n, k);
}

// The Latin-1 form of the UTF-8 text s into out[cap]: its length, or -1 when
// s is not UTF-8, holds nothing beyond ASCII, or holds a character that
// PDFDocEncoding does not share with Latin-1 (below U+00A1, or U+00AD).
static int64_t latin1_form(const char* s, uint8_t* out, int64_t cap)
{
    int64_t n = 0;
    bool wide = false;
    for (const uint8_t* q = reinterpret_cast<const uint8_t*>(s); *q;) {
        uint32_t c = *q;
        if (c < 0x80) {
            ++q;
        } else if ((c & 0xE0) == 0xC0 && (q[1] & 0xC0) == 0x80) {
            c = ((c & 0x1F) << 6) | (q[1] & 0x3F);
            q += 2;
            if (c < 0xA1 || c == 0xAD || c > 0xFF)
                return -1;
            wide = true;
        } else {
            return -1;
        }
        if (n >= cap)
            return -1;
        out[n++] = static_cast<uint8_t>(c);
    }
    return wide ? n : -1;
}

// Checks password as user, then owner password: crypt_ok, or the first
// result that is not crypt_wrong_password.
static int32_t try_both(const crypt_params* p, const uint8_t* pw, int64_t n, crypt_key* k)
{
    int32_t rc = crypt_check_user(p, pw, n, k);
    if (rc == crypt_wrong_password)
        rc = crypt_check_owner(p, pw, n, k);
    return rc;
}

// crypt_open for parameters that crypt_check has passed.
static int32_t open_checked(const crypt_params& checked, const char* password, crypt_key* k);

int32_t crypt_open(const crypt_params* p, const char* password, crypt_key* k)
{
    *k = crypt_key{};
    crypt_params checked = *p;
    int32_t rc = crypt_check(&checked);
    if (rc != crypt_ok)
        return rc;
    rc = open_checked(checked, password, k);
    // /V 2 without /Length means 40 bits, but writers that leave it out
    // have used 128 (as qpdf assumes)
    if ((rc == crypt_need_password || rc == crypt_wrong_password) && checked.v == 2 &&
        checked.r >= 3 && p->length_bits == 0) {
        checked.key_len = 16;
        int32_t again = open_checked(checked, password, k);
        if (again == crypt_ok)
            return again;
    }
    return rc;
}

static int32_t open_checked(const crypt_params& checked, const char* password, crypt_key* k)
{
    int32_t rc;
    // the empty password as either: some files have an empty owner password
    rc = try_both(&checked, nullptr, 0, k);
    if (rc == crypt_ok) {
        k->via = via_empty;
        return crypt_ok;
    }
    if (rc != crypt_wrong_password)
        return rc;
    if (!password)
        return crypt_need_password;
    const uint8_t* pw = reinterpret_cast<const uint8_t*>(password);
    int64_t n = static_cast<int64_t>(std::strlen(password));
    if (checked.r >= 5) {
        // SASLprep, as the revisions of AES-256 want; the bytes as given
        // when it refuses them (a control character, bidirectional text
        // that breaks its rules)
        char* prepared = nullptr;
        if (stringprep_profile(password, &prepared, "SASLprep", Stringprep_profile_flags(0)) ==
                STRINGPREP_OK &&
            prepared) {
            rc = try_both(&checked, reinterpret_cast<const uint8_t*>(prepared),
                          static_cast<int64_t>(std::strlen(prepared)), k);
            std::free(prepared);
            if (rc != crypt_wrong_password)
                return rc;
        } else {
            std::free(prepared);
        }
        return try_both(&checked, pw, n, k);
    }
    rc = try_both(&checked, pw, n, k);
    if (rc != crypt_wrong_password)
        return rc;
    uint8_t latin1[32];
    int64_t ln = latin1_form(password, latin1, sizeof latin1);
    if (ln > 0)
        rc = try_both(&checked, latin1, ln, k);
    return rc;
}

// ---- Objects ----

int crypt_object_key(const crypt_key* k, int32_t m, int64_t num, int64_t gen, uint8_t out[32])
{
    if (k->len <= 0 || (m != cm_rc4 && m != cm_aesv2 && m != cm_aesv3))
        return 0;
    if (k->r >= 5) {
        std::memcpy(out, k->key, static_cast<size_t>(k->len));
        return k->len;
    }
    uint8_t tail[9] = {static_cast<uint8_t>(num), static_cast<uint8_t>(num >> 8),
                       static_cast<uint8_t>(num >> 16), static_cast<uint8_t>(gen),
                       static_cast<uint8_t>(gen >> 8), 's', 'A', 'l', 'T'};
    hash_part parts[2] = {{k->key, k->len}, {tail, m == cm_rc4 ? 5 : 9}};
    uint8_t h[16];
    hash_md5(parts, 2, h);
    int len = k->len + 5 < 16 ? k->len + 5 : 16;
    std::memcpy(out, h, static_cast<size_t>(len));
    return len;
}

// Room for n more bytes at the end of out: their first byte, or null when
// memory ran out (out is then failed).
static uint8_t* grow(buf* out, int64_t n)
{
    if (buf_reserve(out, static_cast<uint64_t>(n)) != 0)
        return nullptr;
    return out->data + out->len;
}

// Counts n bytes written at the end of out, with the NUL after them.
static void grown(buf* out, int64_t n)
{
    out->len += static_cast<uint64_t>(n);
    out->data[out->len] = 0;
}

int32_t crypt_decrypt(const crypt_key* k, int32_t m, int64_t num, int64_t gen,
                      const uint8_t* src, int64_t n, buf* out)
{
    if (m == cm_identity || n <= 0) {
        if (m == cm_unknown)
            return crypt_unsupported;
        if (n > 0)
            buf_bytes(out, src, static_cast<uint64_t>(n));
        return out->failed ? crypt_no_memory : crypt_ok;
    }
    uint8_t key[32];
    int klen = crypt_object_key(k, m, num, gen, key);
    if (klen == 0)
        return crypt_unsupported;
    if (m == cm_rc4) {
        uint8_t* dst = grow(out, n);
        if (!dst)
            return crypt_no_memory;
        if (rc4_crypt(key, klen, src, n, dst) != 0)
            return crypt_unavailable;
        grown(out, n);
        return crypt_ok;
    }
    if (n % 16 != 0)
        return crypt_bad_length;
    int64_t body = n - 16;
    if (body == 0)
        return crypt_ok;
    uint8_t* dst = grow(out, body);
    if (!dst)
        return crypt_no_memory;
    if (aes_cbc_decrypt(key, klen, src, src + 16, body, dst) != 0)
        return crypt_unavailable;
    // PKCS#5: the last byte says how many bytes of that value end the data
    int pad = dst[body - 1];
    bool ok = pad >= 1 && pad <= 16;
    for (int i = 1; ok && i <= pad; ++i)
        ok = dst[body - i] == pad;
    grown(out, ok ? body - pad : body);
    return ok ? crypt_ok : crypt_bad_padding;
}

int32_t crypt_encrypt(const crypt_key* k, int32_t m, int64_t num, int64_t gen,
                      const uint8_t* src, int64_t n, const uint8_t* iv, buf* out)
{
    if (n < 0)
        n = 0;
    if (m == cm_identity) {
        if (n > 0)
            buf_bytes(out, src, static_cast<uint64_t>(n));
        return out->failed ? crypt_no_memory : crypt_ok;
    }
    uint8_t key[32];
    int klen = crypt_object_key(k, m, num, gen, key);
    if (klen == 0)
        return crypt_unsupported;
    if (m == cm_rc4) {
        if (n == 0)
            return crypt_ok;
        uint8_t* dst = grow(out, n);
        if (!dst)
            return crypt_no_memory;
        if (rc4_crypt(key, klen, src, n, dst) != 0)
            return crypt_unavailable;
        grown(out, n);
        return crypt_ok;
    }
    int64_t whole = n - n % 16;  // the blocks that need no padding
    int pad = static_cast<int>(16 - n % 16);
    int64_t total = 16 + whole + 16;
    uint8_t* dst = grow(out, total);
    if (!dst)
        return crypt_no_memory;
    if (iv)
        std::memcpy(dst, iv, 16);
    else if (random_bytes(dst, 16) != 0)
        return crypt_unavailable;
    uint8_t last[16];
    if (n > whole)
        std::memcpy(last, src + whole, static_cast<size_t>(n - whole));
    std::memset(last + (n - whole), pad, static_cast<size_t>(pad));
    if (aes_cbc_encrypt(key, klen, dst, src, whole, dst + 16) != 0)
        return crypt_unavailable;
    // the last block chains from the one before it (the IV when there is none)
    if (aes_cbc_encrypt(key, klen, dst + whole, last, 16, dst + 16 + whole) != 0)
        return crypt_unavailable;
    grown(out, total);
    return crypt_ok;
}

}  // namespace vellix
