// The standard security handler against files that qpdf encrypts at test
// time: every revision and key length, user and owner passwords, the empty
// user password, metadata left in the clear, crypt filters.  The file key
// must be qpdf's, a decrypted content stream and string must be what qpdf
// decrypts for the same object, encrypting them again must give the stored
// bytes, and the permissions must be those qpdf shows.  Then the /Encrypt
// dictionaries qpdf does not write: other handlers, damage, truncation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "job/job.h"
#include "job_util.h"
#include "reader/doc.h"
#include "reader/model.h"
#include "reader/security.h"
#include "support/crypto.h"
#include "testutil.h"

using namespace vellix;
using vt::bytes;
using vt::len;

namespace {

const std::string k_content =
    "q\n0.2 0.4 0.6 rg\n36 36 200 100 re\nf\nQ\nBT\n/F1 12 Tf\n40 60 Td\n(vellix) Tj\nET\n";
const std::string k_title = "A title that is encrypted as every string is";
const std::string k_metadata =
    "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
    "vellix</x:xmpmeta><?xpacket end='w'?>";

// The file qpdf encrypts: a page with one content stream, an information
// dictionary with a title, and an XMP metadata stream.
std::string plain_pdf()
{
    return vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R /Metadata 5 0 R >>",
         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R\n"
         "   /Resources << /Font << /F1 7 0 R >> >> >>",
         vt::stream_obj("", k_content),
         vt::stream_obj("/Type /Metadata /Subtype /XML", k_metadata),
         "<< /Title (" + k_title + ") >>",
         "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"},
        1, " /Info 6 0 R");
}

std::string shell_quote(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

std::string hex(const uint8_t* p, int64_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (int64_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The value after "KEY = " on a line of qpdf --show-encryption's text; ""
// when no line has it.
std::string shown(const std::string& text, const std::string& key)
{
    for (const std::string& l : vt::lines_of(text))
        if (l.rfind(key + " = ", 0) == 0)
            return l.substr(key.size() + 3);
        else if (l.rfind(key + ": ", 0) == 0)
            return l.substr(key.size() + 2);
    return "";
}

// A document loaded for the test, released at the end of the scope.
struct loaded {
    doc d{};
    int rc = -1;
    load_status st{};
    loaded(const std::string& path, int32_t flags)
    {
        rc = doc_load(path.c_str(), &d, &st, flags);
    }
    ~loaded() { doc_free(&d); }
};

// The number of the object that the dictionary of object num names by /key.
int64_t ref_of(const doc* d, int64_t num, const char* key)
{
    const pdf_obj* o = obj_fetch(d, num);
    const pdf_val* v = o ? val_get(&o->v, key) : nullptr;
    return v && v->kind == val_ref ? v->num : -1;
}

// The bytes of stream object num as stored.
std::string raw_stream(const doc* d, int64_t num)
{
    const obj_entry* e = doc_find(d, num);
    if (!e || !e->is_stream || e->data_end < e->data_start)
        return "";
    return std::string(reinterpret_cast<const char*>(d->data + e->data_start),
                       static_cast<size_t>(e->data_end - e->data_start));
}

// The bytes of the string that the dictionary of object num holds at /key,
// as the file stores them.
std::string string_at(const doc* d, int64_t num, const char* key)
{
    const pdf_obj* o = obj_fetch(d, num);
    if (!o || o->state != 1)
        return "";
    const pdf_val* v = val_get(&o->v, key);
    if (!v || v->kind != val_string)
        return "<no string>";
    // a string decrypted as it was fetched keeps its stored bytes
    const uint8_t* b = v->stored ? v->stored : v->bytes;
    const int64_t n = v->stored ? v->num : v->len;
    return std::string(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
}

std::string str(const buf& b)
{
    return std::string(reinterpret_cast<const char*>(b.data), b.len);
}

// One way of encrypting the fixture, and what its record must say.
struct enc_case {
    const char* name;
    const char* user;     // the passwords given to qpdf
    const char* owner;
    const char* args;     // qpdf's key length and options, before "--"
    int32_t v, r;
    int32_t key_len;      // bytes
    int32_t method;       // of strings and streams
    int32_t metadata;     // encrypt_metadata
};

const enc_case k_cases[] = {
    {"rc4_40_r2", "user", "owner", "40 --print=n --modify=n", 1, 2, 5, cm_rc4, 1},
    {"rc4_128_r3", "user", "owner", "128 --use-aes=n --print=low --extract=n", 2, 3, 16, cm_rc4, 1},
    {"rc4_128_r3_empty_user", "", "owner", "128 --use-aes=n --modify=none", 2, 3, 16, cm_rc4, 1},
    {"rc4_128_r4", "user", "owner", "128 --use-aes=n --force-V4 --annotate=n", 4, 4, 16, cm_rc4, 1},
    {"rc4_128_r4_clear_metadata", "user", "owner", "128 --use-aes=n --force-V4 --cleartext-metadata",
     4, 4, 16, cm_rc4, 0},
    {"aes128_r4", "user", "owner", "128 --use-aes=y --print=none", 4, 4, 16, cm_aesv2, 1},
    {"aes128_r4_clear_metadata", "user", "owner", "128 --use-aes=y --cleartext-metadata", 4, 4, 16,
     cm_aesv2, 0},
    {"aes128_r4_empty_user", "", "owner", "128 --use-aes=y --form=n", 4, 4, 16, cm_aesv2, 1},
    {"aes256_r5", "user", "owner", "256 --force-R5 --assemble=n", 5, 5, 32, cm_aesv3, 1},
    {"aes256_r6", "user", "owner", "256 --print=low --modify=form", 5, 6, 32, cm_aesv3, 1},
    {"aes256_r6_clear_metadata", "user", "owner", "256 --cleartext-metadata", 5, 6, 32, cm_aesv3, 0},
    {"aes256_r6_empty_user", "", "owner", "256 --extract=n", 5, 6, 32, cm_aesv3, 1},
    {"aes256_r6_utf8", "p\xC3\xA4sswort", "\xE2\x82\xAC" "uro", "256", 5, 6, 32, cm_aesv3, 1},
};

const char* qpdf_method(int32_t m)
{
    return m == cm_rc4 ? "RC4" : m == cm_aesv2 ? "AESv2" : "AESv3";
}

class security : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vt::have_tool("qpdf"))
            GTEST_SKIP() << "qpdf is not installed";
        plain = dir.file("plain.pdf");
        vt::write_file(plain, plain_pdf());
    }

    // Encrypts the fixture as c says into NAME.pdf and writes qpdf's
    // decryption of it to NAME.qdf.pdf; false when qpdf fails.
    bool make(const enc_case& c, std::string* enc, std::string* qdf)
    {
        *enc = dir.file(std::string(c.name) + ".pdf");
        *qdf = dir.file(std::string(c.name) + ".qdf.pdf");
        std::string cmd = "qpdf --allow-weak-crypto --compress-streams=n --encrypt " +
                          shell_quote(c.user) + " " + shell_quote(c.owner) + " " + c.args +
                          " -- " + plain + " " + *enc;
        if (vt::run_cmd(cmd) != 0)
            return false;
        cmd = "qpdf --decrypt --qdf --object-streams=disable --normalize-content=n --password=" +
              shell_quote(c.owner) + " " + *enc + " " + *qdf;
        return vt::run_cmd(cmd) == 0;
    }

    vt::temp_dir dir;
    std::string plain;
};

TEST_F(security, qpdf_files_open_and_decrypt_as_qpdf_decrypts_them)
{
    for (const enc_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        std::string enc, qdf;
        ASSERT_TRUE(make(c, &enc, &qdf));

        // The C functions' loads still refuse the file.
        {
            loaded refused(enc, 0);
            EXPECT_EQ(refused.rc, -1);
            EXPECT_EQ(refused.st.error, load_encrypted);
        }
        loaded e(enc, load_keep_encrypted);
        ASSERT_EQ(e.rc, 0);
        ASSERT_EQ(e.d.pages.count, 1);
        crypt_params p{};
        ASSERT_EQ(crypt_read(&e.d, &p), crypt_ok);
        EXPECT_EQ(p.handler, ch_standard);
        EXPECT_EQ(p.v, c.v);
        EXPECT_EQ(p.r, c.r);
        EXPECT_EQ(p.key_len, c.key_len);
        EXPECT_EQ(crypt_string_method(&p), c.method);
        EXPECT_EQ(crypt_stream_method(&p), c.method);
        EXPECT_EQ(p.eff_method, c.method);
        EXPECT_EQ(p.encrypt_metadata, c.metadata);
        EXPECT_GT(p.id0_len, 0);

        // What qpdf shows of the same file: revision, permissions, methods, key.
        std::string text;
        ASSERT_EQ(vt::run_cmd("qpdf --show-encryption --show-encryption-key --password=" +
                                  shell_quote(c.owner) + " " + enc,
                              &text),
                  0);
        EXPECT_EQ(shown(text, "R"), std::to_string(c.r));
        EXPECT_EQ(shown(text, "P"), std::to_string(p.p));
        if (c.v >= 4) {
            EXPECT_EQ(shown(text, "stream encryption method"), qpdf_method(c.method));
            EXPECT_EQ(shown(text, "string encryption method"), qpdf_method(c.method));
        }
        std::string qpdf_key = shown(text, "Encryption key");

        // The passwords.
        crypt_key k{};
        bool empty_user = c.user[0] == 0;
        EXPECT_EQ(crypt_open(&p, nullptr, &k), empty_user ? crypt_ok : crypt_need_password);
        EXPECT_EQ(k.via, empty_user ? via_empty : via_none);
        EXPECT_EQ(crypt_open(&p, "not the password", &k),
                  empty_user ? crypt_ok : crypt_wrong_password);
        crypt_key owner_key{};
        ASSERT_EQ(crypt_open(&p, c.owner, &owner_key), empty_user ? crypt_ok : crypt_ok);
        EXPECT_EQ(owner_key.via, empty_user ? via_empty : via_owner);
        // the owner password is found as the owner's even when the empty
        // user password opens the file
        crypt_key direct{};
        ASSERT_EQ(crypt_check_owner(&p, bytes(c.owner), len(c.owner), &direct), crypt_ok);
        EXPECT_EQ(direct.via, via_owner);
        EXPECT_EQ(crypt_check_user(&p, bytes(c.owner), len(c.owner), &direct),
                  crypt_wrong_password);
        ASSERT_EQ(crypt_open(&p, c.user, &k), crypt_ok);
        EXPECT_EQ(k.via, empty_user ? via_empty : via_user);
        ASSERT_EQ(k.len, c.key_len);
        EXPECT_EQ(hex(k.key, k.len), qpdf_key);
        EXPECT_EQ(hex(owner_key.key, owner_key.len), qpdf_key);
        if (c.r >= 5) {
            EXPECT_EQ(crypt_perms_match(&p, &k), 1);
        }

        // The content stream and the title, against qpdf's decryption.
        loaded q(qdf, 0);
        ASSERT_EQ(q.rc, 0);
        int64_t page = e.d.pages.items[0].num;
        int64_t contents = ref_of(&e.d, page, "Contents");
        ASSERT_GT(contents, 0);
        std::string stored = raw_stream(&e.d, contents);
        std::string want = raw_stream(&q.d, ref_of(&q.d, q.d.pages.items[0].num, "Contents"));
        EXPECT_EQ(want, k_content);
        int64_t gen = doc_find(&e.d, contents)->gen;
        buf_owner plain_content;
        ASSERT_EQ(crypt_decrypt(&k, crypt_stream_method(&p), contents, gen, bytes(stored),
                                len(stored), &plain_content.b),
                  crypt_ok);
        EXPECT_EQ(str(plain_content.b), want);
        // the wrong object number gives other bytes
        buf_owner other;
        crypt_decrypt(&k, crypt_stream_method(&p), contents + 1, gen, bytes(stored), len(stored),
                      &other.b);
        if (c.r < 5) {
            EXPECT_NE(str(other.b), want);
        }

        std::string stored_title = string_at(&e.d, e.d.info_num, "Title");
        std::string want_title = string_at(&q.d, q.d.info_num, "Title");
        EXPECT_EQ(want_title, k_title);
        buf_owner title;
        ASSERT_EQ(crypt_decrypt(&k, crypt_string_method(&p), e.d.info_num,
                                doc_find(&e.d, e.d.info_num)->gen, bytes(stored_title),
                                len(stored_title), &title.b),
                  crypt_ok);
        EXPECT_EQ(str(title.b), want_title);

        // Metadata left in the clear is stored as it is.
        int64_t meta = ref_of(&e.d, e.d.catalog_num, "Metadata");
        std::string stored_meta = raw_stream(&e.d, meta);
        if (c.metadata) {
            EXPECT_NE(stored_meta, k_metadata);
            buf_owner m;
            ASSERT_EQ(crypt_decrypt(&k, crypt_stream_method(&p), meta,
                                    doc_find(&e.d, meta)->gen, bytes(stored_meta),
                                    len(stored_meta), &m.b),
                      crypt_ok);
            EXPECT_EQ(str(m.b), k_metadata);
        } else {
            EXPECT_EQ(stored_meta, k_metadata);
        }

        // Encrypting the plain bytes again gives what qpdf stored: for AES
        // with the stored IV.
        buf_owner again;
        const uint8_t* iv = c.method == cm_rc4 ? nullptr : bytes(stored);
        ASSERT_EQ(crypt_encrypt(&k, crypt_stream_method(&p), contents, gen, bytes(want),
                                len(want), iv, &again.b),
                  crypt_ok);
        EXPECT_EQ(str(again.b), stored);
        // and with a fresh IV, the bytes decrypt to the same text
        buf_owner fresh, back;
        ASSERT_EQ(crypt_encrypt(&k, crypt_string_method(&p), 12, 0, bytes(want_title),
                                len(want_title), nullptr, &fresh.b),
                  crypt_ok);
        ASSERT_EQ(crypt_decrypt(&k, crypt_string_method(&p), 12, 0, fresh.b.data,
                                static_cast<int64_t>(fresh.b.len), &back.b),
                  crypt_ok);
        EXPECT_EQ(str(back.b), want_title);
    }
}

// A password of an AES-256 file is prepared with SASLprep before it is
// hashed: a soft hyphen maps to nothing and a no-break space to a space, so
// "Pass\u00ADword\u00A0one" opens the file whose password is "Password one".
// The revisions before AES-256 take PDFDocEncoding: a UTF-8 password beyond
// ASCII is tried in its Latin-1 form, which is what qpdf stores.
TEST_F(security, passwords_are_prepared_as_their_revision_wants)
{
    struct pw_case {
        const char* name;
        const char* stored;  // the password qpdf encrypts with
        const char* args;
        const char* given;   // the password that must open it
    };
    static const pw_case cases[] = {
        {"saslprep_r6", "Password one", "256", "Pass\xC2\xADword\xC2\xA0one"},
        {"saslprep_r5", "Password one", "256 --force-R5", "Pass\xC2\xADword\xC2\xA0one"},
        {"latin1_r4", "gr\xC3\xBC\xC3\x9F" "e", "128 --use-aes=y", "gr\xC3\xBC\xC3\x9F" "e"},
        {"latin1_r3", "gr\xC3\xBC\xC3\x9F" "e", "128 --use-aes=n", "gr\xC3\xBC\xC3\x9F" "e"},
    };
    for (const pw_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string enc = dir.file(std::string(c.name) + ".pdf");
        ASSERT_EQ(vt::run_cmd("qpdf --allow-weak-crypto --encrypt " + shell_quote(c.stored) +
                              " owner " + c.args + " -- " + plain + " " + enc),
                  0);
        loaded e(enc, load_keep_encrypted);
        ASSERT_EQ(e.rc, 0);
        crypt_params p{};
        ASSERT_EQ(crypt_read(&e.d, &p), crypt_ok);
        crypt_key k{};
        EXPECT_EQ(crypt_open(&p, c.given, &k), crypt_ok);
        EXPECT_EQ(k.via, via_user);
        EXPECT_EQ(crypt_open(&p, "Password two", &k), crypt_wrong_password);
    }
}

// A whole AES body round trip at every length around the block size, and
// the damage that decryption reports rather than hides.
TEST(security_ciphers, aes_and_rc4_bodies)
{
    crypt_key k{};
    k.len = 16;
    k.r = 4;
    for (int i = 0; i < 16; ++i)
        k.key[i] = static_cast<uint8_t>(i * 7 + 1);
    crypt_key k6 = k;
    k6.len = 32;
    k6.r = 6;
    std::string text(70, 'x');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('A' + i % 26);
    for (const crypt_key* key : {&k, &k6}) {
        for (int32_t m : {cm_rc4, cm_aesv2, cm_aesv3}) {
            if ((m == cm_aesv3) != (key->r >= 5) || (m == cm_rc4 && key->r >= 5))
                continue;
            for (int64_t n = 0; n <= len(text); ++n) {
                buf_owner enc, dec;
                ASSERT_EQ(crypt_encrypt(key, m, 5, 0, bytes(text), n, nullptr, &enc.b), crypt_ok);
                if (m != cm_rc4) {
                    EXPECT_EQ(static_cast<int64_t>(enc.b.len), 16 + (n / 16 + 1) * 16) << n;
                }
                ASSERT_EQ(crypt_decrypt(key, m, 5, 0, enc.b.data,
                                        static_cast<int64_t>(enc.b.len), &dec.b),
                          crypt_ok)
                    << n;
                EXPECT_EQ(str(dec.b), text.substr(0, static_cast<size_t>(n)));
            }
        }
    }
    // AES data of a length that is no multiple of 16 is not decrypted
    buf_owner out;
    EXPECT_EQ(crypt_decrypt(&k, cm_aesv2, 5, 0, bytes(text), 33, &out.b), crypt_bad_length);
    EXPECT_EQ(out.b.len, 0u);
    // a last block whose padding is not valid: every byte is handed back
    buf_owner enc, dec;
    ASSERT_EQ(crypt_encrypt(&k, cm_aesv2, 5, 0, bytes(text), 32, nullptr, &enc.b), crypt_ok);
    enc.b.data[enc.b.len - 1] ^= 0x55;  // the last block decrypts to noise
    EXPECT_EQ(crypt_decrypt(&k, cm_aesv2, 5, 0, enc.b.data, static_cast<int64_t>(enc.b.len),
                            &dec.b),
              crypt_bad_padding);
    EXPECT_EQ(dec.b.len, 48u);
    EXPECT_EQ(str(dec.b).substr(0, 32), text.substr(0, 32));
    // identity copies; an unknown method does nothing
    buf_owner id, unk;
    EXPECT_EQ(crypt_decrypt(&k, cm_identity, 5, 0, bytes(text), 10, &id.b), crypt_ok);
    EXPECT_EQ(str(id.b), text.substr(0, 10));
    EXPECT_EQ(crypt_decrypt(&k, cm_unknown, 5, 0, bytes(text), 10, &unk.b), crypt_unsupported);
    EXPECT_EQ(unk.b.len, 0u);
    // without a key nothing is decrypted
    crypt_key none{};
    EXPECT_EQ(crypt_decrypt(&none, cm_rc4, 5, 0, bytes(text), 10, &unk.b), crypt_unsupported);
}

// The object keys of revisions 2 to 4 follow the number and the generation;
// 5 and 6 use the file key for every object.
TEST(security_ciphers, object_keys)
{
    crypt_key k{};
    k.len = 5;
    k.r = 2;
    std::memcpy(k.key, "\x01\x02\x03\x04\x05", 5);
    uint8_t a[32], b[32], c[32];
    ASSERT_EQ(crypt_object_key(&k, cm_rc4, 7, 0, a), 10);
    ASSERT_EQ(crypt_object_key(&k, cm_rc4, 7, 1, b), 10);
    EXPECT_NE(std::memcmp(a, b, 10), 0);
    // the MD5 of the key, 07 00 00, 00 00, cut to 10 bytes
    uint8_t want[16];
    const uint8_t tail[5] = {7, 0, 0, 0, 0};
    hash_part parts[2] = {{k.key, 5}, {tail, 5}};
    hash_md5(parts, 2, want);
    EXPECT_EQ(hex(a, 10), hex(want, 10));
    // only the low three bytes of the number count
    ASSERT_EQ(crypt_object_key(&k, cm_rc4, 7 + (int64_t(1) << 24), 0, c), 10);
    EXPECT_EQ(hex(a, 10), hex(c, 10));
    k.len = 16;
    k.r = 4;
    EXPECT_EQ(crypt_object_key(&k, cm_aesv2, 7, 0, a), 16);
    EXPECT_EQ(crypt_object_key(&k, cm_rc4, 7, 0, b), 16);
    EXPECT_NE(std::memcmp(a, b, 16), 0);  // "sAlT" for AES
    EXPECT_EQ(crypt_object_key(&k, cm_identity, 7, 0, a), 0);
    k.len = 32;
    k.r = 6;
    ASSERT_EQ(crypt_object_key(&k, cm_aesv3, 7, 0, a), 32);
    ASSERT_EQ(crypt_object_key(&k, cm_aesv3, 900, 3, b), 32);
    EXPECT_EQ(hex(a, 32), hex(k.key, 32));
    EXPECT_EQ(hex(b, 32), hex(k.key, 32));
}

// /Encrypt dictionaries that qpdf does not write: their results and the
// messages the job gives for them.
TEST(security_dicts, other_handlers_damage_and_their_messages)
{
    const std::string o32 = "<" + std::string(64, 'a') + ">";
    const std::string o48 = "<" + std::string(96, 'b') + ">";
    const std::string k32 = "<" + std::string(64, 'c') + ">";
    struct dict_case {
        const char* name;
        std::string encrypt;  // the trailer's /Encrypt value
        std::string extra;    // an object 5 it may name
        int32_t want;
        const char* message;
    };
    const dict_case cases[] = {
        {"pubsec", "<< /Filter /Adobe.PubSec /SubFilter /adbe.pkcs7.s5 /V 4 /R 4 >>", "",
         crypt_other_handler, "in.pdf uses certificate encryption, which vellix cannot open"},
        {"custom handler", "<< /Filter /FOPN#5Ffoweb /V 1 >>", "", crypt_other_handler,
         "in.pdf uses the security handler /FOPN_foweb, which vellix cannot open"},
        {"by reference", "5 0 R", "<< /Filter /Adobe.PubSec /V 4 >>", crypt_other_handler,
         "in.pdf uses certificate encryption, which vellix cannot open"},
        {"missing object", "9 0 R", "", crypt_damaged,
         "the /Encrypt dictionary of in.pdf is damaged: it cannot be opened; repair the file "
         "(qpdf --decrypt, with its password) and try again"},
        {"no dictionary", "17", "", crypt_damaged, nullptr},
        {"no filter", "<< /V 2 /R 3 /O " + o32 + " /U " + o32 + " /P -4 >>", "", crypt_damaged,
         nullptr},
        {"short /U", "<< /Filter /Standard /V 2 /R 3 /O " + o32 + " /U <0102> /P -4 >>", "",
         crypt_damaged, nullptr},
        {"no /P", "<< /Filter /Standard /V 2 /R 3 /O " + o32 + " /U " + o32 + " >>", "",
         crypt_damaged, nullptr},
        {"/R 6 with /V 2",
         "<< /Filter /Standard /V 2 /R 6 /O " + o48 + " /U " + o48 + " /OE " + k32 + " /UE " +
             k32 + " /P -4 >>",
         "", crypt_damaged, nullptr},
        {"RC4 key of 200 bits",
         "<< /Filter /Standard /V 2 /R 3 /Length 200 /O " + o32 + " /U " + o32 + " /P -4 >>", "",
         crypt_damaged, nullptr},
        {"/V 3", "<< /Filter /Standard /V 3 /R 3 /O " + o32 + " /U " + o32 + " /P -4 >>", "",
         crypt_unsupported,
         "in.pdf uses an encryption (/V 3 /R 3) that vellix cannot open: decrypt it first (qpdf "
         "--decrypt)"},
        {"/R 7",
         "<< /Filter /Standard /V 5 /R 7 /O " + o48 + " /U " + o48 + " /OE " + k32 + " /UE " +
             k32 + " /P -4 >>",
         "", crypt_unsupported, nullptr},
        {"unknown method",
         "<< /Filter /Standard /V 4 /R 4 /O " + o32 + " /U " + o32 +
             " /P -4 /CF << /StdCF << /CFM /Twofish >> >> /StmF /StdCF /StrF /StdCF >>",
         "", crypt_unsupported, nullptr},
        {"undefined filter name",
         "<< /Filter /Standard /V 4 /R 4 /O " + o32 + " /U " + o32 +
             " /P -4 /CF << /StdCF << /CFM /AESV2 >> >> /StmF /Other /StrF /StdCF >>",
         "", crypt_unsupported, nullptr},
        {"AES-256 filter in revision 4",
         "<< /Filter /Standard /V 4 /R 4 /O " + o32 + " /U " + o32 +
             " /P -4 /CF << /StdCF << /CFM /AESV3 >> >> /StmF /StdCF /StrF /StdCF >>",
         "", crypt_damaged, nullptr},
    };
    for (const dict_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
                                         "<< >>"};
        objs.push_back(c.extra.empty() ? "<< >>" : c.extra);
        std::string file = vt::make_pdf(objs, 1, " /Encrypt " + c.encrypt + " /ID [<0011> <2233>]");
        doc d{};
        load_status st{};
        ASSERT_EQ(doc_load_view(bytes(file), len(file), &d, &st, 0), -1);
        EXPECT_EQ(st.error, load_encrypted);
        ASSERT_EQ(doc_load_view(bytes(file), len(file), &d, &st, load_keep_encrypted), 0);
        crypt_params p{};
        int32_t rc = crypt_read(&d, &p);
        EXPECT_EQ(rc, c.want);
        crypt_key k{};
        EXPECT_EQ(crypt_open(&p, "x", &k), rc);
        EXPECT_EQ(k.len, 0);
        job_result r{};
        job_fail_crypt(&r, rc, &p, "in.pdf", "--password");
        if (c.message) {
            EXPECT_STREQ(r.message, c.message);
        }
        EXPECT_EQ(std::strstr(r.message, "in.pdf") != nullptr, true) << r.message;
        doc_free(&d);
    }

    // the two password messages
    crypt_params p{};
    job_result r{};
    job_fail_crypt(&r, crypt_need_password, &p, "bg.pdf", "--password");
    EXPECT_STREQ(r.message, "bg.pdf needs a password: give it with --password");
    job_fail_crypt(&r, crypt_wrong_password, &p, "fg.pdf", "--fg-password");
    EXPECT_STREQ(r.message,
                 "the password given for fg.pdf is wrong: give its user or owner password with "
                 "--fg-password");
}

// Crypt filters: /StmF, /StrF and /EFF choose among the /CF entries or
// /Identity, and a stream's own /Crypt filter is found by its name.
TEST(security_dicts, crypt_filters_by_name)
{
    const std::string o32 = "<" + std::string(64, 'a') + ">";
    std::string file = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
         "<< /Filter /Standard /V 4 /R 4 /O " + o32 + " /U " + o32 +
             " /P 4294963392 /CF << /StdCF << /CFM /AESV2 /Length 16 >> /Old 5 0 R"
             " /Plain << /CFM /None >> >> /StmF /Identity /StrF /StdCF /EFF /Old >>",
         "<< /CFM /V2 >>", "[<00112233> <44556677>]"},
        1, " /Encrypt 4 0 R /ID 6 0 R");
    doc d{};
    ASSERT_EQ(doc_load_view(bytes(file), len(file), &d, nullptr, load_keep_encrypted), 0);
    crypt_params p{};
    ASSERT_EQ(crypt_read(&d, &p), crypt_ok);
    EXPECT_EQ(p.filter_count, 3);
    EXPECT_EQ(crypt_stream_method(&p), cm_identity);
    EXPECT_EQ(crypt_string_method(&p), cm_aesv2);
    EXPECT_EQ(p.eff_method, cm_rc4);
    EXPECT_EQ(p.key_len, 16);
    EXPECT_EQ(p.p, -3904);  // written unsigned
    EXPECT_EQ(hex(p.id0, p.id0_len), "00112233");  // /ID by reference
    EXPECT_EQ(crypt_filter_method(&p, "Identity"), cm_identity);
    EXPECT_EQ(crypt_filter_method(&p, "StdCF"), cm_aesv2);
    EXPECT_EQ(crypt_filter_method(&p, "Old"), cm_rc4);
    EXPECT_EQ(crypt_filter_method(&p, "Plain"), cm_identity);
    EXPECT_EQ(crypt_filter_method(&p, "Missing"), cm_unknown);
    doc_free(&d);
}

// /Encrypt dictionaries built to exhaust the reader: reference loops, deep
// nesting, too many crypt filters, huge strings, and passwords far longer
// than any revision uses.  Each ends with a result.
TEST(security_dicts, hostile_dictionaries_and_passwords)
{
    const std::string o32 = "<" + std::string(64, 'a') + ">";
    const std::string head = "<< /Filter /Standard /V 2 /R 3 /P -4 /U " + o32;
    std::string many_filters = "<< /Filter /Standard /V 4 /R 4 /P -4 /O " + o32 + " /U " + o32 +
                               " /CF <<";
    for (int i = 0; i < 1000; ++i)
        many_filters += " /F" + std::to_string(i) + " << /CFM /AESV2 >>";
    many_filters += " >> /StmF /F1 /StrF /F1 >>";
    struct hostile_case {
        const char* name;
        std::string encrypt;
        std::string obj5;  // object 5's body
        int32_t want;
    };
    const hostile_case cases[] = {
        {"reference loop", "5 0 R", "5 0 R", crypt_damaged},
        {"nested a hundred thousand deep",
         head + " /O " + o32 + " /X " + std::string(100000, '[') + std::string(100000, ']') +
             " >>",
         "<< >>", crypt_damaged},
        {"a thousand crypt filters", many_filters, "<< >>", crypt_unsupported},
        {"an /ID of a megabyte", head + " /O " + o32 + " >>", "<< >>", crypt_damaged},
        {"an /O of a megabyte", head + " /O <" + std::string(2 << 20, 'e') + "> >>", "<< >>",
         crypt_ok},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = std::string(c.name) == "an /ID of a megabyte"
                             ? "<" + std::string(2 << 20, '1') + ">"
                             : "<0011>";
        std::string file = vt::make_pdf(
            {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
             "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>", "<< >>", c.obj5},
            1, " /Encrypt " + c.encrypt + " /ID [" + id + " <0011>]");
        doc d{};
        ASSERT_EQ(doc_load_view(bytes(file), len(file), &d, nullptr, load_keep_encrypted), 0);
        crypt_params p{};
        EXPECT_EQ(crypt_read(&d, &p), c.want);
        if (c.want == crypt_ok) {
            EXPECT_EQ(p.o_len, 48);  // the first 48 bytes kept
            crypt_key k{};
            EXPECT_EQ(crypt_open(&p, nullptr, &k), crypt_need_password);
        }
        doc_free(&d);
    }

    // a password of 100,000 bytes: revisions 5 and 6 use 127 of them, 2 to 4 use 32
    std::string huge(100000, 'x');
    for (int32_t r : {3, 4, 5, 6}) {
        SCOPED_TRACE(r);
        crypt_params p{};
        p.handler = ch_standard;
        p.r = r;
        p.v = r >= 5 ? 5 : 2;
        p.length_bits = 128;
        p.o_len = p.u_len = 48;
        std::memset(p.o, 0x5a, 48);
        std::memset(p.u, 0xa5, 48);
        p.oe_len = p.ue_len = 32;
        ASSERT_EQ(crypt_check(&p), crypt_ok);
        crypt_key k{};
        EXPECT_EQ(crypt_check_user(&p, bytes(huge), len(huge), &k), crypt_wrong_password);
        EXPECT_EQ(crypt_check_owner(&p, bytes(huge), len(huge), &k), crypt_wrong_password);
        EXPECT_EQ(crypt_open(&p, huge.c_str(), &k), crypt_wrong_password);
        EXPECT_EQ(k.len, 0);
    }
}

// A file with no /Encrypt reads as no encryption.
TEST(security_dicts, plain_file_has_no_parameters)
{
    std::string file = plain_pdf();
    doc d{};
    ASSERT_EQ(doc_load_view(bytes(file), len(file), &d, nullptr, load_keep_encrypted), 0);
    crypt_params p{};
    p.v = 9;
    EXPECT_EQ(crypt_read(&d, &p), crypt_ok);
    EXPECT_EQ(p.handler, ch_none);
    EXPECT_EQ(p.v, 0);
    doc_free(&d);
}

// An encrypted file cut at every length: loading it, reading its /Encrypt
// dictionary and opening it never reads out of bounds (run under the
// sanitizers), and opens only with the whole file's key.
TEST_F(security, truncated_files)
{
    for (const enc_case& c : {k_cases[1], k_cases[5], k_cases[9]}) {
        SCOPED_TRACE(c.name);
        std::string enc, qdf;
        ASSERT_TRUE(make(c, &enc, &qdf));
        std::string whole = vt::read_file(enc);
        crypt_key full{};
        {
            loaded e(enc, load_keep_encrypted);
            crypt_params p{};
            ASSERT_EQ(crypt_read(&e.d, &p), crypt_ok);
            ASSERT_EQ(crypt_open(&p, c.user, &full), crypt_ok);
        }
        int opened = 0;
        for (size_t n = 1; n < whole.size(); ++n) {
            std::string cut = whole.substr(0, n);
            doc d{};
            if (doc_load_view(bytes(cut), len(cut), &d, nullptr, load_keep_encrypted) == 0) {
                crypt_params p{};
                crypt_key k{};
                if (crypt_read(&d, &p) == crypt_ok && crypt_open(&p, c.user, &k) == crypt_ok) {
                    ++opened;
                    EXPECT_EQ(hex(k.key, k.len), hex(full.key, full.len)) << n;
                }
            }
            doc_free(&d);
        }
        // the trailer is at the end: only the cuts in its last lines keep it
        EXPECT_GT(opened, 0);
        EXPECT_LT(opened, 40);
    }
}

}  // namespace

namespace {

// The corpus's encrypted files: whether the empty user password opens each
// must be qpdf's verdict (qpdf --requires-password), and the key it gives
// must be qpdf's.  Files whose pages lie in object streams cannot be loaded
// until strings and streams are decrypted where objects are fetched; they
// are counted, not checked.
TEST(security_corpus, empty_password_verdicts_and_keys_are_qpdf_s)
{
    if (vt::corpus_dir().empty())
        GTEST_SKIP() << "no corpus";
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is not installed";
    int encrypted = 0, checked = 0, opened = 0;
    std::string unloaded;
    for (const std::string& path : vt::corpus_files()) {
        {
            loaded plain(path, 0);
            if (plain.rc == 0 || plain.st.error != load_encrypted)
                continue;
        }
        ++encrypted;
        SCOPED_TRACE(path);
        loaded e(path, load_keep_encrypted);
        if (e.rc != 0) {
            unloaded += " " + path.substr(path.rfind('/') + 1);
            continue;
        }
        crypt_params p{};
        int32_t rc = crypt_read(&e.d, &p);
        int q = vt::run_cmd("qpdf --requires-password " + shell_quote(path) + " 2>/dev/null");
        crypt_key k{};
        if (rc == crypt_ok)
            rc = crypt_open(&p, nullptr, &k);
        ++checked;
        if (q == 0) {
            EXPECT_EQ(rc, crypt_need_password);
            continue;
        }
        // 3: encrypted, and no password is needed
        EXPECT_EQ(q, 3);
        ASSERT_EQ(rc, crypt_ok);
        ++opened;
        std::string text;
        ASSERT_EQ(vt::run_cmd("qpdf --show-encryption --show-encryption-key " +
                                  shell_quote(path) + " 2>/dev/null",
                              &text),
                  0);
        EXPECT_EQ(hex(k.key, k.len), shown(text, "Encryption key"));
        EXPECT_EQ(shown(text, "P"), std::to_string(p.p));
        EXPECT_EQ(shown(text, "R"), std::to_string(p.r));
    }
    std::printf("corpus: %d encrypted files, %d checked (%d open with the empty password); "
                "not loaded (pages in object streams):%s\n",
                encrypted, checked, opened, unloaded.empty() ? " none" : unloaded.c_str());
    EXPECT_GT(checked, 0);

    // One of qpdf's test files names its passwords: user "view", owner "master"
    // (checked once it loads: its pages are in object streams).
    std::string f = vt::corpus_dir() + "/qpdf-enc-xi-r6-v5-u-view-o-master.pdf";
    if (vt::file_exists(f)) {
        loaded e(f, load_keep_encrypted);
        if (e.rc == 0) {
            crypt_params p{};
            ASSERT_EQ(crypt_read(&e.d, &p), crypt_ok);
            crypt_key user{}, owner{};
            EXPECT_EQ(crypt_open(&p, "view", &user), crypt_ok);
            EXPECT_EQ(user.via, via_user);
            EXPECT_EQ(crypt_open(&p, "master", &owner), crypt_ok);
            EXPECT_EQ(owner.via, via_owner);
            EXPECT_EQ(hex(user.key, user.len), hex(owner.key, owner.len));
            EXPECT_EQ(crypt_perms_match(&p, &user), 1);
        }
    }
}

// ---- encrypted inputs through the job ----

// Encrypted files cut at every few bytes and with bytes flipped, through
// the job as the command line runs it in both modes: the job succeeds or
// fails with a message, never reads out of bounds (run under the
// sanitizers), and every output it writes opens with the password.
TEST_F(security, damaged_encrypted_files_through_the_job)
{
    const std::string fg = vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>"});
    for (const enc_case& c : {k_cases[1], k_cases[5], k_cases[9]}) {
        SCOPED_TRACE(c.name);
        std::string enc, qdf;
        ASSERT_TRUE(make(c, &enc, &qdf));
        const std::string whole = vt::read_file(enc);
        int ok = 0, reloaded = 0;
        for (size_t n = 1; n <= whole.size(); n += 5) {
            for (int flip = 0; flip < 2; ++flip) {
                std::string cut = whole.substr(0, n);
                if (flip)
                    cut = whole, cut[n - 1] = static_cast<char>(cut[n - 1] ^ 0x5a);
                vt::mem_job j(cut, fg);
                j.d.stamp = 1;
                j.d.document = (n / 5) % 2;
                j.d.compress = flip;
                j.d.open_encrypted = 1;
                j.d.password = c.user;
                const std::string out = j.run();
                if (out.empty()) {
                    EXPECT_NE(j.r.message[0], 0) << n;
                    continue;
                }
                ++ok;
                doc o{};
                // its crypt opens (a page dictionary that the damage cut short
                // may leave its page tree broken, as it would without encryption)
                load_status ost{};
                if (doc_load_view(bytes(out), len(out), &o, &ost, load_decrypt, c.user) == 0)
                    ++reloaded;
                else
                    EXPECT_NE(ost.error, load_crypt) << n << (flip ? " flipped" : " cut");
                doc_free(&o);
            }
        }
        EXPECT_GT(ok, 0);
        EXPECT_GT(reloaded, ok / 2);
    }
}


// The foreground stamped on the fixture: a square the content of the page
// does not cover.
std::string fg_pdf()
{
    return vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                         "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R "
                         "/Resources << >> >>",
                         vt::stream_obj("", "1 0 0 rg 220 120 50 50 re f\n")});
}

// pdftoppm's rendering of page 1 of pdf (opened with the user password
// upw, or with none when it is null), as PPM bytes; "" when it fails.
std::string render_with(const std::string& pdf, const char* upw, const std::string& prefix,
                        const char* flag = "-upw")
{
    std::string cmd = "pdftoppm -r 36 -aa no -aaVector no -singlefile ";
    if (upw)
        cmd += std::string(flag) + " " + shell_quote(upw) + " ";
    cmd += shell_quote(pdf) + " " + shell_quote(prefix) + " 2>&1";
    if (vt::run_cmd(cmd) != 0)
        return "";
    return vt::read_file(prefix + ".ppm");
}

// mutool's rendering of page 1 of pdf (opened with the password pw, or
// with none when it is null), as PNM bytes; "" when it fails.  mutool
// asks nothing of a password that does not open the file: it fails.
std::string mutool_render(const std::string& pdf, const char* pw, const std::string& prefix)
{
    std::string cmd = "mutool draw -q -r 36 -A 0 ";
    if (pw)
        cmd += "-p " + shell_quote(pw) + " ";
    cmd += "-o " + shell_quote(prefix + ".pnm") + " " + shell_quote(pdf) + " 1 2>&1";
    if (vt::run_cmd(cmd) != 0)
        return "";
    return vt::read_file(prefix + ".pnm");
}

// What mutool info says of pdf opened with pw: "" when it reads the file
// and its pages without an error, else its text.
std::string mutool_errors(const std::string& pdf, const char* pw)
{
    std::string text;
    const int rc = vt::run_cmd(
        "mutool info -p " + shell_quote(pw) + " " + shell_quote(pdf) + " 2>&1", &text);
    const bool clean = rc == 0 && text.find("error") == std::string::npos &&
                       text.find("Pages:") != std::string::npos;
    return clean ? "" : text;
}

// The lines of qpdf --show-encryption that give the revision and the
// permissions ("R = 6", "P = -3904", "extract for any purpose: allowed").
std::string permissions(const std::string& pdf, const std::string& password)
{
    std::string text;
    if (vt::run_cmd("qpdf --show-encryption --password=" + shell_quote(password) + " " +
                        shell_quote(pdf) + " 2>&1",
                    &text) != 0)
        return "qpdf failed: " + text;
    std::string keep;
    for (const std::string& l : vt::lines_of(text))
        if (l.rfind("R = ", 0) == 0 || l.rfind("P = ", 0) == 0 ||
            l.find(": allowed") != std::string::npos ||
            l.find(": not allowed") != std::string::npos)
            keep += l + "\n";
    return keep;
}

// The size of the file at path.
size_t whole_len(const std::string& path)
{
    return vt::read_file(path).size();
}

// Checks that out_pdf, written from the encrypted background enc (made as
// c says), is protected as enc is: the same permissions, file key, /O, /U
// and first /ID; the user and the owner password open it, and poppler and
// MuPDF render it as want and want_mu (their renderings of the job over
// the decrypted input; want_mu "" when mutool is not installed).
void expect_protected_as(const std::string& out_pdf, const std::string& enc, const enc_case& c,
                         const std::string& want, const std::string& want_mu,
                         const vt::temp_dir& dir)
{
    EXPECT_EQ(permissions(out_pdf, c.owner), permissions(enc, c.owner));
    EXPECT_NE(permissions(out_pdf, c.owner).find("P = "), std::string::npos);
    // the owner password opens it too, and the same first /ID stays
    EXPECT_EQ(render_with(out_pdf, c.owner, dir.file("own"), "-opw"), want);
    if (!want_mu.empty()) {
        EXPECT_EQ(mutool_errors(out_pdf, c.user), "");
        EXPECT_EQ(mutool_errors(out_pdf, c.owner), "");
        // (renderings compared as a whole: a difference would print megabytes)
        EXPECT_TRUE(mutool_render(out_pdf, c.user, dir.file("mout")) == want_mu);
        EXPECT_TRUE(mutool_render(out_pdf, c.owner, dir.file("mown")) == want_mu);
        if (c.user[0]) {
            EXPECT_EQ(mutool_render(out_pdf, "not the password", dir.file("mbad")), "");
        }
    }
    // (its pages may be in object streams: read through its crypt)
    doc a{}, b{};
    ASSERT_EQ(doc_load(enc.c_str(), &a, nullptr, load_decrypt, c.user), 0);
    ASSERT_EQ(doc_load(out_pdf.c_str(), &b, nullptr, load_decrypt, c.user), 0);
    const crypt_params pa = a.crypt->p, pb = b.crypt->p;
    EXPECT_EQ(hex(a.crypt->k.key, a.crypt->k.len), hex(b.crypt->k.key, b.crypt->k.len));
    doc_free(&a);
    doc_free(&b);
    EXPECT_EQ(hex(pa.id0, pa.id0_len), hex(pb.id0, pb.id0_len));
    EXPECT_EQ(hex(pa.o, pa.o_len), hex(pb.o, pb.o_len));
    EXPECT_EQ(hex(pa.u, pa.u_len), hex(pb.u, pb.u_len));
}

// Every revision and key length through a document-mode stamp: the output
// keeps the background's protection (qpdf checks it with the user password,
// shows the same permissions, and poppler renders it with the user password
// as it renders the stamp of the decrypted input), and with decrypt it is
// written without encryption.
TEST_F(security, document_mode_stamps_keep_the_background_s_protection)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    const std::string fg = fg_pdf();
    int i = 0;
    for (const enc_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        std::string enc, qdf;
        ASSERT_TRUE(make(c, &enc, &qdf));
        // the job over the decrypted input, unencrypted: what the output must show
        vt::mem_job ref(vt::read_file(qdf), fg);
        ref.d.document = 1;
        ref.d.stamp = 1;
        const std::string ref_out = ref.run();
        ASSERT_FALSE(ref_out.empty()) << ref.r.message;
        const std::string ref_pdf = dir.file(std::string(c.name) + ".ref.pdf");
        vt::write_file(ref_pdf, ref_out);
        const std::string want = render_with(ref_pdf, nullptr, dir.file("ref"));
        ASSERT_FALSE(want.empty());
        const std::string want_mu =
            vt::have_tool("mutool") ? mutool_render(ref_pdf, nullptr, dir.file("mref")) : "";

        for (int decrypt = 0; decrypt < 3; ++decrypt) {
            // 2: the stamp appended to the encrypted file as an incremental update
            const bool inc = decrypt == 2;
            SCOPED_TRACE(inc ? "incremental" : decrypt ? "decrypt" : "kept");
            if (inc && i % 3 != 0)
                continue;
            vt::mem_job j(vt::read_file(enc), fg);
            j.d.document = 1;
            j.d.stamp = 1;
            j.d.open_encrypted = 1;
            j.d.decrypt = decrypt == 1;
            j.d.incremental = inc;
            // object streams and a classic table, the user and the owner password
            j.d.compress = (i + decrypt) % 2;
            j.d.password = (i % 2 || !c.user[0]) ? c.owner : c.user;
            const std::string out = j.run();
            ASSERT_FALSE(out.empty()) << j.r.message;
            const std::string out_pdf =
                dir.file(std::string(c.name) +
                         (inc ? ".inc.pdf" : decrypt ? ".plain.pdf" : ".out.pdf"));
            if (inc) {
                // the file's bytes unchanged, then the update
                EXPECT_EQ(out.compare(0, whole_len(enc), vt::read_file(enc)), 0);
            }
            vt::write_file(out_pdf, out);
            std::string text;
            EXPECT_EQ(vt::run_cmd("qpdf --check --password=" + shell_quote(c.user) + " " +
                                      out_pdf + " 2>&1",
                                  &text),
                      0)
                << text;
            EXPECT_NE(text.find("No syntax or stream encoding errors"), std::string::npos) << text;
            EXPECT_EQ(render_with(out_pdf, decrypt == 1 ? nullptr : c.user, dir.file("out")),
                      want);
            if (decrypt == 1) {
                vt::run_cmd("qpdf --show-encryption " + out_pdf + " 2>&1", &text);
                EXPECT_NE(text.find("File is not encrypted"), std::string::npos) << text;
            } else {
                expect_protected_as(out_pdf, enc, c, want, want_mu, dir);
            }
            if (decrypt == 0 && !j.d.compress) {
                // the title kept outside object streams is written as stored:
                // the same bytes (an AES string keeps its IV)
                loaded a(enc, load_keep_encrypted), b(out_pdf, load_keep_encrypted);
                ASSERT_EQ(a.rc, 0);
                ASSERT_EQ(b.rc, 0);
                ASSERT_EQ(b.d.info_num, a.d.info_num);
                const std::string was = string_at(&a.d, a.d.info_num, "Title");
                const std::string is = string_at(&b.d, b.d.info_num, "Title");
                EXPECT_EQ(hex(bytes(is), len(is)), hex(bytes(was), len(was)));
                EXPECT_NE(is, k_title);
            }
        }
        ++i;
    }
}

// The same through a new document: it keeps the background's protection
// (the same /Encrypt, file key and first /ID, so the same passwords open
// it and the same permissions travel with it), in object streams or not;
// with decrypt it is written without encryption.
TEST_F(security, new_documents_keep_the_background_s_protection)
{
    if (!vt::have_tool("pdftoppm"))
        GTEST_SKIP() << "pdftoppm is not installed";
    const std::string fg = fg_pdf();
    int i = 0;
    for (const enc_case& c : k_cases) {
        SCOPED_TRACE(c.name);
        std::string enc, qdf;
        ASSERT_TRUE(make(c, &enc, &qdf));
        vt::mem_job ref(vt::read_file(qdf), fg);
        ref.d.stamp = 1;
        const std::string ref_out = ref.run();
        ASSERT_FALSE(ref_out.empty()) << ref.r.message;
        const std::string ref_pdf = dir.file(std::string(c.name) + ".nref.pdf");
        vt::write_file(ref_pdf, ref_out);
        const std::string want = render_with(ref_pdf, nullptr, dir.file("ref"));
        ASSERT_FALSE(want.empty());
        const std::string want_mu =
            vt::have_tool("mutool") ? mutool_render(ref_pdf, nullptr, dir.file("mref")) : "";
        for (int decrypt = 0; decrypt < 2; ++decrypt) {
            SCOPED_TRACE(decrypt ? "decrypt" : "kept");
            vt::mem_job j(vt::read_file(enc), fg);
            j.d.stamp = 1;
            j.d.open_encrypted = 1;
            j.d.decrypt = decrypt;
            j.d.compress = (i + decrypt) % 2;
            j.d.password = (i % 2 || !c.user[0]) ? c.owner : c.user;
            const std::string out = j.run();
            ASSERT_FALSE(out.empty()) << j.r.message;
            const std::string out_pdf =
                dir.file(std::string(c.name) + (decrypt ? ".nplain.pdf" : ".nout.pdf"));
            vt::write_file(out_pdf, out);
            std::string text;
            EXPECT_EQ(vt::run_cmd("qpdf --check --password=" + shell_quote(c.user) + " " +
                                      out_pdf + " 2>&1",
                                  &text),
                      0)
                << text;
            EXPECT_NE(text.find("No syntax or stream encoding errors"), std::string::npos) << text;
            EXPECT_TRUE(render_with(out_pdf, decrypt ? nullptr : c.user, dir.file("out")) == want);
            if (decrypt) {
                vt::run_cmd("qpdf --show-encryption " + out_pdf + " 2>&1", &text);
                EXPECT_NE(text.find("File is not encrypted"), std::string::npos) << text;
            } else {
                expect_protected_as(out_pdf, enc, c, want, want_mu, dir);
            }
        }
        ++i;
    }
}

// A content stream with its own /Crypt filter before /FlateDecode (an
// update appended to a qpdf-encrypted file replaces the page's content by
// one that leaves two saves open and turns the page upside down): document
// mode decodes it for the q/Q count, so the stamp lands where it does on
// the same file unencrypted, with no warning.  (MuPDF renders them: poppler
// reads no stream's own crypt filter.)
TEST_F(security, content_with_its_own_crypt_filter_is_counted)
{
    if (!vt::have_tool("mutool"))
        GTEST_SKIP() << "mutool is not installed";
    // two saves open, the page turned between them: a restore of one is not enough
    const std::string content = "q 1 0 0 -1 0 200 cm q 0 0.5 0 rg 10 10 100 60 re f\n";
    const std::string packed = vt::deflate_bytes(content);
    // the same page unencrypted, its content in Flate alone
    const std::string flat = "<< /Length " + std::to_string(packed.size()) +
                             " /Filter /FlateDecode >>\nstream\n" + packed + "\nendstream";
    vt::write_file(dir.file("plain2.pdf"),
                   vt::make_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                 "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                 "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents "
                                 "4 0 R /Resources << >> >>",
                                 flat}));
    const std::string enc = dir.file("own.pdf");
    ASSERT_EQ(vt::run_cmd("qpdf --encrypt '' owner 256 -- --object-streams=disable " +
                          dir.file("plain2.pdf") + " " + enc),
              0);
    std::string file = vt::read_file(enc);
    doc d{};
    ASSERT_EQ(doc_load(enc.c_str(), &d, nullptr, load_decrypt, ""), 0);
    const int64_t num = ref_of(&d, d.pages.items[0].num, "Contents");
    ASSERT_GT(num, 0);
    const doc_crypt c = *d.crypt;
    const int64_t root = d.catalog_num, size = d.max_num + 1;
    doc_free(&d);
    ASSERT_GT(c.encrypt_num, 0);
    buf_owner data;
    ASSERT_EQ(crypt_encrypt(&c.k, cm_aesv3, num, 0, bytes(packed), len(packed), nullptr,
                            &data.b),
              crypt_ok);
    const size_t sx = file.rfind("startxref");
    ASSERT_NE(sx, std::string::npos);
    const long prev = std::strtol(file.c_str() + sx + 9, nullptr, 10);
    const size_t at = file.size();
    file += std::to_string(num) + " 0 obj\n<< /Length " + std::to_string(data.b.len) +
            " /Filter [/Crypt /FlateDecode] /DecodeParms [<< /Type /CryptFilterDecodeParms "
            "/Name /StdCF >> null] >>\nstream\n" + str(data.b) + "\nendstream\nendobj\n";
    const size_t xref = file.size();
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    file += "xref\n" + std::to_string(num) + " 1\n" + line + "trailer\n<< /Size " +
            std::to_string(size) + " /Root " + std::to_string(root) + " 0 R /Encrypt " +
            std::to_string(c.encrypt_num) + " 0 R /ID [<" + hex(c.p.id0, c.p.id0_len) + "> <" +
            hex(c.p.id0, c.p.id0_len) + ">] /Prev " + std::to_string(prev) +
            " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    std::string text;
    vt::write_file(enc, file);
    ASSERT_EQ(vt::run_cmd("qpdf --check " + enc + " 2>&1", &text), 0) << text;

    // in document mode and (read through the copy without encryption) in a
    // new document
    for (int document = 1; document >= 0; --document) {
        SCOPED_TRACE(document ? "document mode" : "new document");
        std::string want, got;
        for (int encrypted = 0; encrypted < 2; ++encrypted) {
            vt::mem_job j(vt::read_file(encrypted ? enc : dir.file("plain2.pdf")), fg_pdf());
            j.d.document = document;
            j.d.stamp = 1;
            j.d.open_encrypted = 1;
            const std::string out = j.run();
            ASSERT_FALSE(out.empty()) << j.r.message;
            EXPECT_TRUE(j.warnings().empty()) << j.warnings()[0];
            const std::string path = dir.file(encrypted ? "own_out.pdf" : "own_ref.pdf");
            vt::write_file(path, out);
            EXPECT_EQ(vt::run_cmd("qpdf --check " + path + " 2>&1", &text), 0) << text;
            (encrypted ? got : want) = mutool_render(path, nullptr, dir.file("own"));
        }
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(got == want) << "the stamp is not where it is on the unencrypted file";
    }
}

// An encrypted foreground opens with its own password and its protection
// does not carry over: over a plain background the output is unencrypted,
// over an encrypted one (in a new document too) it carries the
// background's protection, never the foreground's.
TEST_F(security, encrypted_foregrounds_never_carry_their_protection)
{
    const enc_case& c = k_cases[9];  // AES-256, revision 6
    std::string enc, qdf;
    ASSERT_TRUE(make(c, &enc, &qdf));
    for (int document = 0; document < 2; ++document) {
        vt::mem_job j(fg_pdf(), vt::read_file(enc));
        j.d.document = document;
        j.d.stamp = 1;
        j.d.open_encrypted = 1;
        j.d.fg_password = c.user;
        const std::string out = j.run();
        ASSERT_FALSE(out.empty()) << j.r.message;
        const std::string path = dir.file("fg_out.pdf");
        vt::write_file(path, out);
        std::string text;
        vt::run_cmd("qpdf --show-encryption " + path + " 2>&1", &text);
        EXPECT_NE(text.find("File is not encrypted"), std::string::npos) << text;
        vt::run_cmd("pdftotext " + path + " -", &text);
        EXPECT_NE(text.find("vellix"), std::string::npos) << text;
    }
    // both encrypted, each its own way: the output is the background's
    const enc_case& b = k_cases[1];  // RC4-128, revision 3, printing at low quality
    const enc_case& f = k_cases[12];  // AES-256, passwords of their own
    std::string benc, bqdf, fenc, fqdf;
    ASSERT_TRUE(make(b, &benc, &bqdf));
    ASSERT_TRUE(make(f, &fenc, &fqdf));
    for (int document = 0; document < 2; ++document) {
        vt::mem_job nd(vt::read_file(benc), vt::read_file(fenc));
        nd.d.document = document;
        nd.d.stamp = 1;
        nd.d.open_encrypted = 1;
        nd.d.password = b.user;
        nd.d.fg_password = f.owner;
        const std::string out = nd.run();
        ASSERT_FALSE(out.empty()) << nd.r.message;
        const std::string path = dir.file("both.pdf");
        vt::write_file(path, out);
        EXPECT_EQ(permissions(path, b.owner), permissions(benc, b.owner));
        EXPECT_NE(permissions(path, b.owner), permissions(fenc, f.owner));
        std::string text;
        EXPECT_EQ(vt::run_cmd("qpdf --check --password=" + shell_quote(b.user) + " " + path +
                                  " 2>&1",
                              &text),
                  0)
            << text;
        for (const char* pw : {f.user, f.owner})
            EXPECT_NE(vt::run_cmd("qpdf --check --password=" + shell_quote(pw) + " " + path +
                                      " 2>&1",
                                  &text),
                      0)
                << "the foreground's password " << pw << " opens the output";
    }
}

// The messages of the command line: a missing password, a wrong one, each
// naming the file and the option to give; the C functions' refusal with
// --no-encrypted.
TEST_F(security, missing_and_wrong_passwords_through_the_command_line)
{
#ifndef VELLIX_CLI
    GTEST_SKIP() << "the command line is not built";
#else
    if (!vt::file_exists(VELLIX_CLI))
        GTEST_SKIP() << "the command line is not built";
    const enc_case& c = k_cases[5];  // AES-128, user "user"
    std::string enc, qdf;
    ASSERT_TRUE(make(c, &enc, &qdf));
    const std::string fg = dir.file("fg.pdf");
    vt::write_file(fg, fg_pdf());
    const std::string cli = VELLIX_CLI;
    struct cli_case {
        std::string args;
        std::string want;
    };
    const cli_case cases[] = {
        {"stamp " + enc + " " + fg, enc + " needs a password: give it with --password"},
        {"stamp --password wrong " + enc + " " + fg,
         "the password given for " + enc + " is wrong: give its user or owner password with "
         "--password"},
        {"stamp " + fg + " " + enc, enc + " needs a password: give it with --fg-password"},
        {"stamp --fg-password nope " + fg + " " + enc,
         "the password given for " + enc + " is wrong: give its user or owner password with "
         "--fg-password"},
        {"stamp --no-encrypted --password user " + enc + " " + fg,
         "encrypted PDFs are not supported: " + enc},
    };
    for (const cli_case& k : cases) {
        SCOPED_TRACE(k.args);
        std::string text;
        EXPECT_NE(vt::run_cmd(cli + " " + k.args + " " + dir.file("x.pdf") + " 2>&1", &text), 0);
        EXPECT_NE(text.find(k.want), std::string::npos) << text;
    }
    std::string text;
    EXPECT_EQ(vt::run_cmd(cli + " stamp --password user " + enc + " " + fg + " " +
                              dir.file("ok.pdf") + " 2>&1",
                          &text),
              0)
        << text;
#endif
}

// The corpus's files whose passwords their names give (qpdf's test files
// "U=view,O=master" and "U=view,..."): the password each is stamped with.
struct named_password {
    const char* file;
    const char* password;
};
const named_password k_named[] = {
    {"qpdf-enc-xi-r6-v5-u-view-o-master.pdf", "view"},
    {"qpdf-enc-xi-r6-v5-u-view-o-master.pdf", "master"},
    {"qpdf-enc-xi-r6-v5-u-view-attachments-cleartext-metadata.pdf", "view"},
};

// The corpus's encrypted files that open with the empty password, and
// those whose names give their password, stamped in document mode and as a
// new document: qpdf checks each output with that password and shows the
// permissions of the input, and mutool reads it where it reads the input.
TEST(security_corpus, encrypted_files_stamp_in_both_modes)
{
    if (vt::corpus_dir().empty())
        GTEST_SKIP() << "no corpus";
    if (!vt::have_tool("qpdf"))
        GTEST_SKIP() << "qpdf is not installed";
    const bool mutool = vt::have_tool("mutool");
    vt::temp_dir dir;
    int stamped = 0, tried = 0, named = 0;
    std::string failed;
    // (path, password) for every file tried
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const std::string& path : vt::corpus_files()) {
        {
            loaded plain(path, 0);
            if (plain.rc == 0 || plain.st.error != load_encrypted)
                continue;
        }
        if (vt::run_cmd("qpdf --requires-password " + shell_quote(path) + " 2>/dev/null") != 0)
            inputs.emplace_back(path, "");
    }
    for (const named_password& n : k_named) {
        const std::string path = vt::corpus_dir() + "/" + n.file;
        if (vt::file_exists(path)) {
            inputs.emplace_back(path, n.password);
            ++named;
        }
    }
    for (const auto& [path, pw] : inputs) {
        for (int document = 1; document >= 0; --document) {
            SCOPED_TRACE(path + (document ? " (document mode)" : " (new document)") +
                         (pw.empty() ? "" : " with " + pw));
            ++tried;
            vt::mem_job j(vt::read_file(path), fg_pdf());
            j.d.document = document;
            j.d.stamp = 1;
            j.d.open_encrypted = 1;
            j.d.compress = 1;
            j.d.recover_pages = 1;
            j.d.password = pw.empty() ? nullptr : pw.c_str();
            const std::string out = j.run();
            if (out.empty()) {
                failed += " " + path.substr(path.rfind('/') + 1) + " (" + j.r.message + ")";
                continue;
            }
            const std::string o = dir.file("corpus.pdf");
            vt::write_file(o, out);
            std::string text;
            const int rc = vt::run_cmd(
                "qpdf --check --password=" + shell_quote(pw) + " " + o + " 2>&1", &text);
            EXPECT_TRUE(rc == 0 || rc == 3) << text;
            EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
            EXPECT_EQ(permissions(o, pw), permissions(path, pw));
            EXPECT_NE(permissions(o, pw).find("P = "), std::string::npos);
            // (MuPDF cannot open two of the inputs themselves: their /Encrypt
            // dictionaries are damaged, and qpdf and we read them all the same)
            if (mutool && mutool_errors(path, pw.c_str()).empty()) {
                EXPECT_EQ(mutool_errors(o, pw.c_str()), "");
            }
            ++stamped;
        }
    }
    std::printf("corpus: %d of %d stamps of encrypted files (%d with the password their name "
                "gives) in both modes; failed:%s\n",
                stamped, tried, named, failed.empty() ? " none" : failed.c_str());
    EXPECT_EQ(stamped, tried) << failed;
    EXPECT_GT(stamped, 0);
}

}  // namespace

// A copy without encryption (what the job reads an encrypted input as) holds
// the page tree its pages were found in: a node whose /Kids the object
// model reads otherwise than the tree walk ('4\xf4\xff 0 R', which the walk
// reads as 4) is copied with the kids the walk read.
TEST(plain_copy, keeps_the_walked_kids)
{
    const std::string pdf = vt::make_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4\xf4\xff 0 R 5 0 R] /Count 3 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] >>"});
    doc d{};
    ASSERT_EQ(doc_load_view(bytes(pdf), len(pdf), &d, nullptr), 0);
    ASSERT_EQ(d.pages.count, 3);
    uint8_t* out = nullptr;
    int64_t n = 0;
    ASSERT_EQ(doc_plain_copy(&d, &out, &n), 0);
    doc_free(&d);
    doc c{};
    ASSERT_EQ(doc_load_bytes(out, n, &c, nullptr), 0);
    ASSERT_EQ(c.pages.count, 3);
    for (int32_t i = 0; i < 3; ++i)
        EXPECT_EQ(c.pages.items[i].box_w, 100.0 * (i + 1)) << i;
    doc_free(&c);
}
