// The standard security handler of encrypted PDF files: the parameters of an
// /Encrypt dictionary as a record, the passwords checked against them (the
// empty user password first), the file key they give, the key of each
// object, and the decryption and encryption of a string's or a stream's
// bytes.  Revisions 2 to 6: RC4 with keys of 40 to 128 bits, AES-128 (the
// crypt filter method /AESV2) and AES-256 (/AESV3, revisions 5 and 6).  The
// ciphers and hashes come from support/crypto.h.  Every result is a
// crypt_result; nothing throws.
#ifndef VELLIX_READER_SECURITY_H
#define VELLIX_READER_SECURITY_H

#include <cstdint>

#include "reader/doc.h"
#include "support/buf.h"

namespace vellix {

// The outcome of reading, authenticating, decrypting or encrypting.
enum crypt_result : int32_t {
    crypt_ok = 0,
    crypt_need_password,   // the empty user password does not open the file and none was given
    crypt_wrong_password,  // the password given is neither the user nor the owner password
    crypt_other_handler,   // /Filter names a handler other than /Standard (certificate
                           // encryption is /Adobe.PubSec)
    crypt_damaged,         // the /Encrypt dictionary cannot be read, or its values do not fit
                           // together (a /U of 20 bytes, /R 6 with /V 2, no /O)
    crypt_unsupported,     // a /V, /R or crypt filter method that is not one of those above
    crypt_bad_length,      // AES data whose length is no multiple of 16 (out unchanged)
    crypt_bad_padding,     // AES data whose last block holds no valid padding: out receives
                           // every decrypted byte, the last block whole
    crypt_no_memory,       // out could not grow (out is then failed)
    crypt_unavailable,     // the crypto library cannot give the cipher (out unchanged)
};

// How the bytes of a string or a stream are encrypted: the crypt filter
// methods (/CFM) and the cipher of files without crypt filters (/V 1 and 2).
enum crypt_method : int32_t {
    cm_identity = 0,  // /None or the /Identity filter: the bytes as stored
    cm_rc4,           // /V2: RC4 with the object's key
    cm_aesv2,         // /AESV2: AES-128-CBC with the object's key, the IV first, PKCS#5 padding
    cm_aesv3,         // /AESV3: AES-256-CBC with the file key, the IV first, PKCS#5 padding
    cm_unknown,       // a method that is not known
};

// Who the /Encrypt dictionary's /Filter names.
enum crypt_handler : int32_t {
    ch_none = 0,    // no /Encrypt dictionary was read
    ch_standard,    // /Standard: passwords
    ch_pubsec,      // /Adobe.PubSec: certificates
    ch_other,       // another handler, named in crypt_params.filter
};

// One entry of the /CF dictionary: a named crypt filter.
constexpr int max_crypt_filters = 8;
constexpr int crypt_name_cap = 32;
struct crypt_filter {
    char name[crypt_name_cap];  // its key in /CF, decoded, without the '/'; NUL-terminated
    int32_t method;             // crypt_method of its /CFM (cm_identity when absent: /None)
};

// The parameters of an /Encrypt dictionary and the document's first /ID
// string, as read (reader: crypt_read).  Valid when zeroed (no encryption).
// Strings longer than their field are damage (crypt_read fails then), except
// /O and /U, whose first 48 bytes are kept (some writers pad them to 127).
struct crypt_params {
    int64_t dict_at;                 // where the dictionary begins in the file's bytes (its
                                     // "<<"); -1 when it is not in them
    int32_t handler;                 // crypt_handler
    char filter[crypt_name_cap];     // the /Filter name, decoded, without '/'; NUL-terminated
    int32_t v;                       // /V: 1, 2, 4 or 5 are known
    int32_t r;                       // /R: 2 to 6
    int32_t length_bits;             // /Length, in bits; 0 when absent
    int32_t key_len;                 // the file key's length in bytes (set by crypt_check):
                                     // 5 to 16 for revisions 2 to 4, 32 for 5 and 6
    int32_t p;                       // /P: the permission bits, as a signed 32-bit number
    int32_t encrypt_metadata;        // 0 when /EncryptMetadata is false, else 1
    int32_t stm_method;              // crypt_method of streams (/StmF; RC4 below /V 4)
    int32_t str_method;              // crypt_method of strings (/StrF; RC4 below /V 4)
    int32_t eff_method;              // crypt_method of embedded files (/EFF, else /StmF's)
    crypt_filter filters[max_crypt_filters];  // the /CF entries, in their order
    int32_t filter_count;            // entries in filters
    uint8_t o[48];                   // /O: the owner password's check (and R5/6 salts)
    int32_t o_len;                   // bytes of /O kept (at most 48)
    uint8_t u[48];                   // /U: the user password's check (and R5/6 salts)
    int32_t u_len;                   // bytes of /U kept (at most 48)
    uint8_t oe[32];                  // /OE: the file key under the owner password (R5/6)
    int32_t oe_len;
    uint8_t ue[32];                  // /UE: the file key under the user password (R5/6)
    int32_t ue_len;
    uint8_t perms[16];               // /Perms: the permissions under the file key (R5/6)
    int32_t perms_len;
    uint8_t id0[128];                // the first string of the trailer's /ID
    int32_t id0_len;                 // its length; 0 when the trailer has no /ID
};

// Which password opened the file.
enum crypt_via : int32_t {
    via_none = 0,       // not authenticated
    via_empty,          // the empty password (user or owner)
    via_user,           // the password given, as the user password
    via_owner,          // the password given, as the owner password
};

// The file key an authentication gave.  Valid when zeroed (no key).
struct crypt_key {
    uint8_t key[32];  // the file key
    int32_t len;      // its bytes: 5 to 16 (revisions 2 to 4) or 32 (5 and 6); 0 for none
    int32_t r;        // the revision, which decides how each object's key is made
    int32_t via;      // crypt_via
};

// ---- Parameters ----

// Reads the /Encrypt dictionary named by the trailer of d, and the first
// string of that trailer's /ID, into *out (which is overwritten).  d must
// have been loaded with load_keep_encrypted for an encrypted file to load.
// crypt_ok with out->handler ch_none when d names no /Encrypt; crypt_ok with
// the parameters read and checked (crypt_check); crypt_other_handler (with
// out->handler and out->filter set); crypt_damaged when the dictionary is
// missing, is no dictionary, or a value of it cannot be read (*out is then
// zeroed, so that crypt_open refuses it as damaged too); crypt_unsupported
// as crypt_check (with v and r read, for the message).
int32_t crypt_read(const doc* d, crypt_params* out);

// Checks that the values of p fit together and are known, and sets
// p->key_len.  crypt_ok, crypt_other_handler, crypt_damaged (a missing /O or
// /U, strings of the wrong length, a /Length outside 40..128 bits for RC4,
// a revision that does not go with its /V) or crypt_unsupported (/V 3 or
// another unknown /V, /R outside 2..6, an unknown method for strings or
// streams).
int32_t crypt_check(crypt_params* p);

// The method of a named crypt filter: cm_identity for "Identity", the
// filter's method when p->filters holds it, else cm_unknown.  For a stream's
// own /Crypt filter (its /DecodeParms /Name, "Identity" when absent).
int32_t crypt_filter_method(const crypt_params* p, const char* name);

// The method of the text (strings) and of streams of p.
int32_t crypt_string_method(const crypt_params* p);
int32_t crypt_stream_method(const crypt_params* p);

// ---- Passwords ----

// Opens p, checked by crypt_check: tries the empty password (as the user
// password, then as the owner password, which some files leave empty), then
// password (a NUL-terminated UTF-8 text; null when none was given) as the
// user password, then as the owner password.  crypt_ok with *k set (k->via
// tells which one opened it); crypt_need_password when the empty password
// fails and password is null; crypt_wrong_password when the password fails
// too; crypt_unavailable when the crypto library lacks a cipher; the results
// of crypt_check for p.  *k is zeroed unless crypt_ok.  A /V 2 file
// without /Length is tried with the 40 bits that the default says and then
// with 128 bits (which writers that leave it out have used), so k->len may
// be 16 where p->key_len is 5.
//
// Revisions 2 to 4 take the password's bytes as given, and when they fail
// and the text is UTF-8 beyond ASCII, its Latin-1 form (the letters that
// PDFDocEncoding shares with Latin-1).  Revisions 5 and 6 take the password
// prepared with SASLprep (the bytes as given when SASLprep refuses them),
// cut to 127 bytes.
int32_t crypt_open(const crypt_params* p, const char* password, crypt_key* k);

// Checks pw[0..n) (the bytes that the revision's rule takes: PDFDocEncoding
// for 2 to 4, of which the first 32 are used; prepared UTF-8 for 5 and 6,
// of which the first 127 are used; pw may be null when n is 0) as
// the user password (crypt_check_user) or as the owner password
// (crypt_check_owner) of p, checked by crypt_check.  crypt_ok with *k set
// (via_user or via_owner); crypt_wrong_password; crypt_unavailable; *k is
// zeroed unless crypt_ok.
int32_t crypt_check_user(const crypt_params* p, const uint8_t* pw, int64_t n, crypt_key* k);
int32_t crypt_check_owner(const crypt_params* p, const uint8_t* pw, int64_t n, crypt_key* k);

// For revisions 5 and 6: 1 when /Perms, decrypted with the file key, holds
// p->p and the mark "adb"; 0 when it does not; -1 when there is no /Perms or
// the revision has none.
int crypt_perms_match(const crypt_params* p, const crypt_key* k);

// ---- Objects ----

// The key that encrypts the strings and streams of object num, generation
// gen, with method m (cm_rc4, cm_aesv2 or cm_aesv3) into out[32]: for
// revisions 2 to 4 the MD5 of the file key, the number's low 3 bytes and
// the generation's low 2 bytes (least significant first) and, for AES,
// "sAlT", cut to the file key's length + 5 and at most 16 bytes; for 5 and 6
// the file key itself.  Returns the key's length; 0 for cm_identity or
// cm_unknown, or when k holds no key.
int crypt_object_key(const crypt_key* k, int32_t m, int64_t num, int64_t gen, uint8_t out[32]);

// Decrypts src[0..n), a string's or a stream's bytes as stored in object
// num, generation gen, encrypted with method m, appending the plain bytes to
// out.  cm_identity appends src as it is.  For AES the first 16 bytes are
// the IV and the padding is removed (n of 0 appends nothing; n of 16, an IV
// alone, appends nothing).  crypt_ok, crypt_bad_length, crypt_bad_padding,
// crypt_unsupported (cm_unknown, or no key in k), crypt_unavailable,
// crypt_no_memory.
int32_t crypt_decrypt(const crypt_key* k, int32_t m, int64_t num, int64_t gen,
                      const uint8_t* src, int64_t n, buf* out);

// Encrypts src[0..n) for object num, generation gen, with method m,
// appending the bytes to store to out: for AES iv[16] (random bytes from
// the kernel when iv is null), then the data with PKCS#5 padding, chained
// from that IV; for RC4 n bytes.  cm_identity appends src as it is.
// crypt_ok, crypt_unsupported, crypt_unavailable (also when no random
// bytes could be had), crypt_no_memory.
int32_t crypt_encrypt(const crypt_key* k, int32_t m, int64_t num, int64_t gen,
                      const uint8_t* src, int64_t n, const uint8_t* iv, buf* out);

// ---- Documents ----

// The crypt of a loaded document (doc::crypt): the parameters of its
// /Encrypt dictionary, the file key its password gave, and the objects whose
// strings and streams are never encrypted.  Made by doc_load with
// load_decrypt; owned by the document (doc_free releases it).
struct doc_crypt {
    crypt_params p;       // the /Encrypt dictionary as read
    crypt_key k;          // the file key
    int64_t encrypt_num;  // the object that holds the /Encrypt dictionary; -1 when it is
                          // direct in the trailer
    int64_t encrypt_at;   // where in the file the dictionary the key was made from begins
                          // (its "<<"); -1 when it is not in the file's own bytes
};

// 1 when object e of d (opened with its crypt) is the /Encrypt dictionary
// its key was made from, so that its stored bytes can be written again: a
// damaged file may define the number again, and the object table may then
// hold another definition than the one the security handler read.
struct obj_entry;
int crypt_holds_dict(const doc* d, const obj_entry* e);

// The method that encrypts the data of stream object dict (a stream's
// dictionary as the model parsed it, see reader/model.h) of a document with
// crypt c: its own /Crypt filter's, /EFF's for an embedded file, none for
// the metadata stream when /EncryptMetadata is false and for a
// cross-reference stream, else /StmF's.
struct pdf_val;
int32_t crypt_stream_method_of(const doc_crypt* c, const pdf_val* dict);
// Where /Crypt stands in the /Filter of stream dictionary dict (0 for a
// name alone); -1 when it names none.
int64_t crypt_filter_at(const pdf_val* dict);

}  // namespace vellix

#endif
