// The document information: the background's /Info dictionary (and, in a
// new document, its XMP metadata) as the output keeps it.
#include "job/kept_info.h"

#include "reader/values.h"
#include "vellix.h"

namespace vellix {

// Two readers record which information objects of a document are kept, and the other functions
// turn that record into output. A new document goes through info_read, then info_map, and once the
// copy list is numbered, info_put and info_put_catalog look up their references in it. The reader
// for document mode leaves dict zeroed, so info_map would collect nothing from it.
void info_read(const doc* d, kept_info* out)
{
    *out = kept_info{};
    out->info_num = out->metadata_num = -1;
    span dict = d->info_num > 0 ? obj_dict(d, doc_find(d, d->info_num), dict_checked) : span{};
    if (dict.t) {
        out->info_num = d->info_num;
        out->dict = dict;
    }
    // only its number is kept: the stream is copied as any object is
    const pdf_val* v = val_get(catalog_val(d), "Metadata");
    // A /Metadata value written directly, not as a reference, counts as none.
    const int64_t num = v && v->kind == val_ref ? v->num : -1;
    const obj_entry* e = num > 0 ? doc_find(d, num) : nullptr;
    if (e && e->is_stream)
        out->metadata_num = num;
}

void info_read_document(doc* d, const pdf_val* trailer, kept_info* out)
{
    *out = kept_info{};
    out->metadata_num = -1;
    // as the reader found it, else as the last trailer names it
    int64_t num = d->info_num;
    const pdf_val* tinfo = trailer ? val_get(trailer, "Info") : nullptr;
    if (num <= 0 && tinfo && tinfo->kind == val_ref)
        num = tinfo->num;
    const pdf_obj* o = num > 0 ? obj_fetch(d, num) : nullptr;
    // An object that is no dictionary gives -1 even when d->info_num named it; the trailer is not
    // tried after that.
    out->info_num = o && o->state == 1 && o->v.kind == val_dict ? num : -1;
}

int info_map(const kept_info* ki, renumber_map* m)
{
    const span& dict = ki->dict;
    // The dictionary itself stays out of m, since info_put writes it afresh under the number it is
    // given.
    if (ki->info_num > 0 && dict.t &&
        collect_refs_new(dict.t + dict.pos, dict.end - dict.pos, m) != 0)
        return -1;
    if (ki->metadata_num > 0 && renumber_add(m, ki->metadata_num) != 0)
        return -1;
    return 0;
}

void info_put(const kept_info* ki, const renumber_map* m, int64_t num, obj_out* o)
{
    buf* out = &o->b;
    put_obj_begin(o, num);
    buf_str(out, "<<");
    const span& info = ki->dict;
    // Starts past the "<<"; with no dictionary the object holds /Producer alone.
    int64_t at = info.t ? info.pos + 2 : 0;
    span key, value;
    while (info.t && dict_next(info, &at, &key, &value)) {
        // Skipped because a /Producer is written after the loop, and the key must not stand twice.
        if (name_is(key, "Producer"))
            continue;
        buf_byte(out, ' ');
        remap_append(out, key.t + key.pos, key.end - key.pos, m);
        buf_byte(out, ' ');
        remap_append(out, value.t + value.pos, value.end - value.pos, m);
    }
    buf_str(out, " /Producer (vellix " VELLIX_VERSION_STRING ") >>\n");
    put_obj_end(o);
}

void info_put_catalog(const kept_info* ki, const renumber_map* m, buf* out)
{
    // Covers -1 and also the 0 of a zeroed kept_info.
    if (ki->metadata_num <= 0)
        return;
    buf_str(out, " /Metadata ");
    buf_int(out, renumber_get(m, ki->metadata_num));
    buf_str(out, " 0 R");
}

void info_put_trailer(int64_t num, buf* out)
{
    if (num <= 0)
        return;
    buf_str(out, " /Info ");
    buf_int(out, num);
    buf_str(out, " 0 R");
}

}  // namespace vellix
