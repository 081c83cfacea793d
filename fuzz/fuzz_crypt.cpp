// The security handler on arbitrary bytes: an encrypted file loaded as core
// callers load it, its /Encrypt dictionary read, opened with the empty
// password or with one the last byte chooses, and every stream's bytes
// decrypted; whatever decrypts must encrypt and decrypt again to the same
// bytes.
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "reader/doc.h"
#include "reader/security.h"
#include "support/buf.h"

using namespace vellix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // the last byte: 0 no password, 1 "user", 2 "owner", else the bytes are all file
    static const char* const passwords[] = {nullptr, "user", "owner"};
    const char* password = data[size - 1] < 3 ? passwords[data[size - 1]] : nullptr;
    if (data[size - 1] < 3)
        --size;
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(size));
    if (!copy)
        return 0;
    std::memcpy(copy, data, size);
    doc d{};
    if (doc_load_bytes(copy, static_cast<int64_t>(size), &d, nullptr, load_keep_encrypted) != 0)
        return 0;
    crypt_params p{};
    int32_t rc = crypt_read(&d, &p);
    FUZZ_CHECK(rc >= crypt_ok && rc <= crypt_unavailable);
    crypt_key k{};
    if (rc == crypt_ok && p.handler == ch_standard && crypt_open(&p, password, &k) == crypt_ok) {
        // (/V 2 without /Length opens with 128 bits when 40 do not)
        FUZZ_CHECK(k.len == p.key_len || (p.v == 2 && p.length_bits == 0 && k.len == 16));
        for (int32_t i = 0; i < d.objs.count; ++i) {
            const obj_entry* e = &d.objs.items[i];
            if (!e->is_stream || e->in_objstm || e->data_end < e->data_start)
                continue;
            int64_t n = e->data_end - e->data_start;
            buf plain{}, again{}, back{};
            int32_t m = crypt_stream_method(&p);
            int32_t r = crypt_decrypt(&k, m, e->num, e->gen, d.data + e->data_start, n, &plain);
            FUZZ_CHECK(plain.len <= static_cast<uint64_t>(n));
            if (r == crypt_ok) {
                FUZZ_CHECK(crypt_encrypt(&k, m, e->num, e->gen, plain.data,
                                         static_cast<int64_t>(plain.len), nullptr,
                                         &again) == crypt_ok);
                FUZZ_CHECK(crypt_decrypt(&k, m, e->num, e->gen, again.data,
                                         static_cast<int64_t>(again.len), &back) == crypt_ok);
                FUZZ_CHECK(back.len == plain.len &&
                           (plain.len == 0 || std::memcmp(back.data, plain.data, plain.len) == 0));
            }
            buf_free(&plain);
            buf_free(&again);
            buf_free(&back);
        }
    }
    doc_free(&d);
    return 0;
}
