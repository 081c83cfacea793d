#include "shapes.h"

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdio>
#include <utility>
#include <vector>

#include "testutil.h"

namespace vt {

namespace {

// ---- text assembly ----

void app(std::string* s, const char* t)
{
    *s += t;
}
void app(std::string* s, const std::string& t)
{
    *s += t;
}
template <std::integral T> void app(std::string* s, T v)
{
    *s += std::to_string(v);
}

// The pieces one after the other: cat("/Count ", 12, " >>").
template <class... A> std::string cat(const A&... a)
{
    std::string s;
    (app(&s, a), ...);
    return s;
}

std::string ref(int64_t n)
{
    return cat(n, " 0 R");
}

const char* const font_body = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

std::string text_content(int64_t i)
{
    return stream_obj("", cat("BT /F1 24 Tf 72 700 Td (page ", i + 1, ") Tj ET\n"));
}

// ---- a file written object by object, for the shapes with more than one
// section ----

struct pdf_out {
    std::string text;
    std::vector<int64_t> offs;  // offs[num]: where object num starts; -1 when not written
};

void put_obj(pdf_out* p, int64_t num, const std::string& body)
{
    if (static_cast<int64_t>(p->offs.size()) <= num)
        p->offs.resize(static_cast<size_t>(num) + 1, -1);
    p->offs[static_cast<size_t>(num)] = static_cast<int64_t>(p->text.size());
    app(&p->text, num);
    p->text += " 0 obj\n";
    p->text += body;
    p->text += "\nendobj\n";
}

// One 20-byte classic xref entry.
std::string xref_line(int64_t off, bool used)
{
    char line[32];
    std::snprintf(line, sizeof line, "%010lld %05d %c \n", static_cast<long long>(off),
                  used ? 0 : 65535, used ? 'n' : 'f');
    return line;
}

// A classic xref section for the objects `nums` (ascending, each written),
// one subsection per run of consecutive numbers, object 0 included when
// `with_free_head`; then the trailer and the end-of-file marker.  Returns
// the section's offset.
int64_t put_classic_section(pdf_out* p, const std::vector<int64_t>& nums, bool with_free_head,
                            const std::string& trailer_keys)
{
    int64_t at = static_cast<int64_t>(p->text.size());
    p->text += "xref\n";
    std::vector<int64_t> all;
    if (with_free_head)
        all.push_back(0);
    all.insert(all.end(), nums.begin(), nums.end());
    for (size_t i = 0; i < all.size();) {
        size_t j = i + 1;
        while (j < all.size() && all[j] == all[j - 1] + 1)
            ++j;
        p->text += cat(all[i], " ", static_cast<int64_t>(j - i), "\n");
        for (size_t k = i; k < j; ++k)
            p->text += all[k] == 0 ? xref_line(0, false)
                                   : xref_line(p->offs[static_cast<size_t>(all[k])], true);
        i = j;
    }
    p->text += cat("trailer\n<< ", trailer_keys, " >>\nstartxref\n", at, "\n%%EOF\n");
    return at;
}

// One cross-reference stream entry with /W [1 4 2].
struct xs_entry {
    int64_t num;
    int32_t type;    // 0 free, 1 in the file, 2 in an object stream
    int64_t field2;  // offset, or the object stream's number
    int64_t field3;  // 0, or the index in the object stream
};

void put_be(std::string* s, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        s->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Writes object `self` as the cross-reference stream of `entries`
// (ascending numbers; self's own entry is added here), then startxref and
// the end-of-file marker.  `keys` go into its dictionary.  Returns the
// stream's offset.
int64_t put_xref_stream(pdf_out* p, int64_t self, std::vector<xs_entry> entries,
                        const std::string& keys)
{
    int64_t at = static_cast<int64_t>(p->text.size());
    entries.push_back(xs_entry{self, 1, at, 0});
    std::string data, index;
    for (size_t i = 0; i < entries.size();) {
        size_t j = i + 1;
        while (j < entries.size() && entries[j].num == entries[j - 1].num + 1)
            ++j;
        index += cat(entries[i].num, " ", static_cast<int64_t>(j - i), " ");
        i = j;
    }
    for (const xs_entry& e : entries) {
        put_be(&data, static_cast<uint64_t>(e.type), 1);
        put_be(&data, static_cast<uint64_t>(e.field2), 4);
        put_be(&data, static_cast<uint64_t>(e.field3), 2);
    }
    put_obj(
        p, self,
        stream_obj(cat("/Type /XRef /W [1 4 2] /Index [", index, "] /Filter /FlateDecode ", keys),
                   deflate_bytes(data)));
    p->text += cat("startxref\n", at, "\n%%EOF\n");
    return at;
}

// ---- flat trees ----

constexpr int32_t absent = 0, before_kids = 1, after_kids = 2;

struct flat_opts {
    int32_t res_at;    // where the node's /Resources is: absent, before_kids, after_kids
    int32_t box_at;    // where its /MediaBox /CropBox /Rotate are
    int32_t own_res;   // pages carry their own /Resources
    int32_t own_box;   // pages carry their own /MediaBox
    int32_t comments;  // a comment line after each reference in /Kids
};

const char* const node_res = "/Resources << /Font << /F1 3 0 R >> /ProcSet [/PDF /Text] >>";
const char* const node_box = "/MediaBox [0 0 612 792] /CropBox [6 6 606 786] /Rotate 90";

// 1 catalog, 2 the only /Pages node, 3 a font, then page i as 4 + 2i and its
// content as 5 + 2i.
std::string make_flat(int64_t n, const flat_opts& o)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::string kids;
    bool bare = o.res_at == absent && !o.own_res;
    for (int64_t i = 0; i < n; ++i) {
        kids += ref(4 + 2 * i);
        kids += o.comments ? " % the next page follows\n" : " ";
        std::string page = cat("<< /Type /Page /Parent 2 0 R /Contents ", ref(5 + 2 * i));
        if (o.own_res)
            page += " /Resources << /Font << /F1 3 0 R >> >>";
        if (o.own_box)
            page += " /MediaBox [0 0 595 842]";
        objs.push_back(page + " >>");
        objs.push_back(bare ? stream_obj("", cat("0 0 m ", 100 + i % 400, " 400 l S\n"))
                            : text_content(i));
    }
    std::string node = "<< /Type /Pages";
    for (int32_t at : {before_kids, after_kids}) {
        if (at == after_kids)
            node += cat(" /Count ", n, " /Kids [", kids, "]");
        if (o.res_at == at)
            node += cat(" ", node_res);
        if (o.box_at == at)
            node += cat(" ", node_box);
    }
    objs[1] = node + " >>";
    return make_pdf(objs);
}

// 1 catalog, 2 the root, 3 a font, m nodes of about sqrt(n) pages from 4,
// then page i and its content.  The root's /Resources and box come before
// its /Kids or after them; the nodes have neither.
std::string make_two_level(int64_t n, int32_t keys_at)
{
    int64_t per = static_cast<int64_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    int64_t m = (n + per - 1) / per;
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::string root_kids;
    int64_t first_page = 4 + m;
    for (int64_t j = 0; j < m; ++j) {
        root_kids += ref(4 + j) + " ";
        std::string kids;
        int64_t end = std::min(n, (j + 1) * per);
        for (int64_t i = j * per; i < end; ++i)
            kids += ref(first_page + 2 * i) + " ";
        objs.push_back(
            cat("<< /Type /Pages /Parent 2 0 R /Kids [", kids, "] /Count ", end - j * per, " >>"));
    }
    for (int64_t i = 0; i < n; ++i) {
        objs.push_back(cat("<< /Type /Page /Parent ", ref(4 + i / per), " /Contents ",
                           ref(first_page + 2 * i + 1), " >>"));
        objs.push_back(text_content(i));
    }
    std::string keys = cat(" ", node_res, " ", node_box);
    std::string list = cat(" /Kids [", root_kids, "] /Count ", n);
    objs[1] = keys_at == before_kids ? cat("<< /Type /Pages", keys, list, " >>")
                                     : cat("<< /Type /Pages", list, keys, " >>");
    return make_pdf(objs);
}

// 1 catalog, 2 a font, then for level k the node 3 + 3k, its page 4 + 3k and
// the page's content 5 + 3k.  Node k lists its page and node k + 1.
std::string make_deep_chain(int64_t n)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 3 0 R >>", font_body};
    for (int64_t k = 0; k < n; ++k) {
        int64_t node = 3 + 3 * k;
        std::string s = "<< /Type /Pages";
        if (k == 0)
            s += " /Resources << /Font << /F1 2 0 R >> >> /MediaBox [0 0 612 792]";
        else
            s += cat(" /Parent ", ref(node - 3));
        s += cat(" /Kids [", ref(node + 1));
        if (k + 1 < n)
            s += cat(" ", ref(node + 3));
        s += cat("] /Count ", n - k, " >>");
        objs.push_back(s);
        objs.push_back(
            cat("<< /Type /Page /Parent ", ref(node), " /Contents ", ref(node + 2), " >>"));
        objs.push_back(text_content(k));
    }
    return make_pdf(objs);
}

// ---- contents ----

// 1 catalog, 2 pages, 3 font, pages 4..11, then the n streams of page p
// from 12 + p n; every other stream is compressed.
std::string make_many_contents(int64_t n)
{
    constexpr int64_t pages = 8;
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::string kids;
    for (int64_t p = 0; p < pages; ++p) {
        kids += ref(4 + p) + " ";
        std::string arr;
        for (int64_t j = 0; j < n; ++j)
            arr += ref(12 + p * n + j) + " ";
        objs.push_back(cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
                           "<< /Font << /F1 3 0 R >> >> /Contents [",
                           arr, "] >>"));
    }
    for (int64_t p = 0; p < pages; ++p) {
        for (int64_t j = 0; j < n; ++j) {
            std::string ops = cat("q 1 0 0 1 ", j % 500, " ", p * 10, " cm 0 0 m 1 1 l S Q\n");
            objs.push_back(j % 2 ? stream_obj("/Filter /FlateDecode", deflate_bytes(ops))
                                 : stream_obj("", ops));
        }
    }
    objs[1] = cat("<< /Type /Pages /Kids [", kids, "] /Count ", pages, " >>");
    return make_pdf(objs);
}

// 1 catalog, 2 pages, 3 the page, 4 font, 5 the stream it names n times.
std::string make_shared_contents(int64_t n)
{
    std::string arr;
    for (int64_t j = 0; j < n; ++j)
        arr += "5 0 R ";
    return make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 "
            "4 0 R >> >> /Contents [",
            arr, "] >>"),
        font_body,
        stream_obj("/Filter /FlateDecode", deflate_bytes("q 0 0 m 10 10 l S Q\n")),
    });
}

// ---- resources ----

// 1 catalog, 2 pages, 3 the page, 4 its content, then resource j as 5 + j:
// a font for even j, a form for odd j.
std::string make_huge_resources(int64_t n)
{
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>", "",
        stream_obj("", "BT /F0 12 Tf 72 700 Td (many resources) Tj ET /X1 Do\n")};
    std::string fonts, forms;
    for (int64_t j = 0; j < n; ++j) {
        if (j % 2 == 0) {
            fonts += cat("/F", j, " ", ref(5 + j), " ");
            objs.push_back(
                cat("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Name /F", j, " >>"));
        } else {
            forms += cat("/X", j, " ", ref(5 + j), " ");
            objs.push_back(stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 10 10]",
                                      cat("0 0 m ", j % 10, " 10 l S\n")));
        }
    }
    objs[2] = cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                  "/Resources << /Font << ",
                  fonts, ">> /XObject << ", forms, ">> >> >>");
    return make_pdf(objs);
}

// 1 catalog, 2 pages, 3 the page, 4 its content, then link j as 5 + j: a
// form whose /Resources names link j + 1 for even j, a resource dictionary
// naming form j + 1 for odd j.
std::string make_ref_chain(int64_t n)
{
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /XObject << /X 5 0 R >> >> >>",
        stream_obj("", "q /X Do Q\n")};
    for (int64_t j = 0; j < n; ++j) {
        bool last = j + 1 == n;
        if (j % 2 == 0)
            objs.push_back(stream_obj(cat("/Type /XObject /Subtype /Form /BBox [0 0 10 10]",
                                          last ? std::string() : cat(" /Resources ", ref(6 + j))),
                                      last ? "0 0 m 10 10 l S\n" : "q /X Do Q\n"));
        else
            objs.push_back(last ? std::string("<< >>")
                                : cat("<< /XObject << /X ", ref(6 + j), " >> >>"));
    }
    // an odd n ends on a form; an even n on a dictionary that names nothing
    return make_pdf(objs);
}

// 1 catalog, 2 pages, 3 the shared resource dictionary, fonts 4..53, then
// page i as 54 + 2i and its content.
std::string make_shared_resources(int64_t n)
{
    constexpr int64_t fonts = 50;
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", ""};
    std::string names;
    for (int64_t f = 0; f < fonts; ++f) {
        names += cat("/F", f + 1, " ", ref(4 + f), " ");
        objs.push_back(font_body);
    }
    objs[2] = cat("<< /Font << ", names, ">> /ProcSet [/PDF /Text] >>");
    std::string kids;
    for (int64_t i = 0; i < n; ++i) {
        int64_t page = 4 + fonts + 2 * i;
        kids += ref(page) + " ";
        objs.push_back(cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources "
                           "3 0 R /Contents ",
                           ref(page + 1), " >>"));
        objs.push_back(text_content(i));
    }
    objs[1] = cat("<< /Type /Pages /Kids [", kids, "] /Count ", n, " >>");
    return make_pdf(objs);
}

// A stream body whose /Length names object len_num, which holds data's size.
std::string stream_indirect(const std::string& dict, const std::string& data, int64_t len_num)
{
    return cat("<< ", dict, " /Length ", ref(len_num), " >>\nstream\n", data, "\nendstream");
}

// n pages on one node (inherited keys before /Kids), each drawing its own
// form: page i as 4 + 5i, its content and the content's length, the form
// and the form's length, every length an object after its stream.
std::string make_indirect_lengths(int64_t n)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::string kids;
    for (int64_t i = 0; i < n; ++i) {
        int64_t page = 4 + 5 * i;
        kids += ref(page) + " ";
        objs.push_back(cat("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> "
                           "/XObject << /X1 ",
                           ref(page + 3), " >> >> /Contents ", ref(page + 1), " >>"));
        std::string content = cat("BT /F1 24 Tf 72 700 Td (page ", i + 1, ") Tj ET q /X1 Do Q\n");
        std::string form = cat("0 0 m ", 10 + i % 90, " 100 l S\n");
        objs.push_back(stream_indirect("", content, page + 2));
        objs.push_back(cat(static_cast<int64_t>(content.size())));
        objs.push_back(
            stream_indirect("/Type /XObject /Subtype /Form /BBox [0 0 100 100]", form, page + 4));
        objs.push_back(cat(static_cast<int64_t>(form.size())));
    }
    objs[1] = cat("<< /Type /Pages /MediaBox [0 0 612 792] /Count ", n, " /Kids [", kids, "] >>");
    return make_pdf(objs);
}

// ---- object streams and revisions ----

// n / 2 pages (at least one), each a page dictionary and a font kept in
// object streams of 10 objects, under nodes of `per_node` pages (0: all on
// the root); one content stream shared by all.  1 catalog, 2 root, 3 the
// content, m nodes from 4, page i as 4 + m + 2i and its font after it, then
// the object streams and last the cross-reference stream.
std::string make_many_objstm(int64_t n, int64_t per_node)
{
    int64_t pages = std::max<int64_t>(1, n / 2);
    int64_t m = per_node > 0 ? (pages + per_node - 1) / per_node : 0;
    std::vector<std::pair<int64_t, std::string>> packed;
    std::string root_kids;
    for (int64_t j = 0; j < m; ++j) {
        root_kids += ref(4 + j) + " ";
        std::string kids;
        int64_t end = std::min(pages, (j + 1) * per_node);
        for (int64_t i = j * per_node; i < end; ++i)
            kids += ref(4 + m + 2 * i) + " ";
        packed.push_back({4 + j, cat("<< /Type /Pages /Parent 2 0 R /Kids [", kids, "] /Count ",
                                     end - j * per_node, " >>")});
    }
    if (m == 0)
        for (int64_t i = 0; i < pages; ++i)
            root_kids += ref(4 + 2 * i) + " ";
    packed.push_back({1, "<< /Type /Catalog /Pages 2 0 R >>"});
    packed.push_back({2, cat("<< /Type /Pages /Kids [", root_kids, "] /Count ", pages, " >>")});
    for (int64_t i = 0; i < pages; ++i) {
        int64_t page = 4 + m + 2 * i;
        packed.push_back({page, cat("<< /Type /Page /Parent ", ref(m ? 4 + i / per_node : 2),
                                    " /MediaBox [0 0 612 792] /Resources << /Font << /F1 ",
                                    ref(page + 1), " >> >> /Contents 3 0 R >>")});
        packed.push_back({page + 1, font_body});
    }
    pdf_out p;
    p.text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    put_obj(&p, 3, stream_obj("", "BT /F1 24 Tf 72 700 Td (object streams) Tj ET\n"));
    int64_t first_stm = 4 + m + 2 * pages;
    std::vector<xs_entry> entries = {{0, 0, 0, 65535}};
    std::vector<xs_entry> in_stm(static_cast<size_t>(first_stm), xs_entry{0, 0, 0, 0});
    int64_t stm = first_stm;
    for (size_t k = 0; k < packed.size(); k += 10, ++stm) {
        std::vector<std::pair<int64_t, std::string>> group(
            packed.begin() + static_cast<std::ptrdiff_t>(k),
            packed.begin() + static_cast<std::ptrdiff_t>(std::min(k + 10, packed.size())));
        for (size_t g = 0; g < group.size(); ++g)
            in_stm[static_cast<size_t>(group[g].first)] =
                xs_entry{group[g].first, 2, stm, static_cast<int64_t>(g)};
        put_obj(&p, stm, objstm_body(group, true));
    }
    for (int64_t num = 1; num < first_stm; ++num)
        entries.push_back(num == 3 ? xs_entry{3, 1, p.offs[3], 0}
                                   : in_stm[static_cast<size_t>(num)]);
    for (int64_t s = first_stm; s < stm; ++s)
        entries.push_back(xs_entry{s, 1, p.offs[static_cast<size_t>(s)], 0});
    put_xref_stream(&p, stm, entries, cat("/Size ", stm + 1, " /Root 1 0 R"));
    return p.text;
}

// The first revision of the revision shapes: 1 catalog, 2 the /Pages node
// listing `kids` (its inherited keys before /Kids), 3 a font.
void put_first_revision(pdf_out* p, int64_t count, const std::string& kids)
{
    p->text = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
    put_obj(p, 1, "<< /Type /Catalog /Pages 2 0 R >>");
    put_obj(p, 2,
            cat("<< /Type /Pages /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R "
                ">> >> /Count ",
                count, " /Kids [", kids, "] >>"));
    put_obj(p, 3, font_body);
}

// n pages; each revision after the first adds page i as 4 + 2i and its
// content, with its own xref section and a trailer whose /Prev names the
// section before.
std::string make_many_xref_sections(int64_t n)
{
    std::string kids;
    for (int64_t i = 0; i < n; ++i)
        kids += ref(4 + 2 * i) + " ";
    pdf_out p;
    put_first_revision(&p, n, kids);
    int64_t prev = put_classic_section(&p, {1, 2, 3}, true, "/Size 4 /Root 1 0 R");
    for (int64_t i = 0; i < n; ++i) {
        int64_t page = 4 + 2 * i;
        put_obj(&p, page, cat("<< /Type /Page /Parent 2 0 R /Contents ", ref(page + 1), " >>"));
        put_obj(&p, page + 1, text_content(i));
        prev = put_classic_section(&p, {page, page + 1}, false,
                                   cat("/Size ", page + 2, " /Root 1 0 R /Prev ", prev));
    }
    return p.text;
}

// As make_many_xref_sections with cross-reference streams: the first
// section is object 4, revision i adds page 5 + 3i, its content and its own
// cross-reference stream 7 + 3i.
std::string make_many_xref_streams(int64_t n)
{
    std::string kids;
    for (int64_t i = 0; i < n; ++i)
        kids += ref(5 + 3 * i) + " ";
    pdf_out p;
    put_first_revision(&p, n, kids);
    int64_t prev = put_xref_stream(
        &p, 4, {{0, 0, 0, 65535}, {1, 1, p.offs[1], 0}, {2, 1, p.offs[2], 0}, {3, 1, p.offs[3], 0}},
        "/Size 5 /Root 1 0 R");
    for (int64_t i = 0; i < n; ++i) {
        int64_t page = 5 + 3 * i;
        put_obj(&p, page, cat("<< /Type /Page /Parent 2 0 R /Contents ", ref(page + 1), " >>"));
        put_obj(&p, page + 1, text_content(i));
        prev = put_xref_stream(&p, page + 2,
                               {{page, 1, p.offs[static_cast<size_t>(page)], 0},
                                {page + 1, 1, p.offs[static_cast<size_t>(page + 1)], 0}},
                               cat("/Size ", page + 3, " /Root 1 0 R /Prev ", prev));
    }
    return p.text;
}

// 4 pages (4, 6, 8, 10 with contents 5, 7, 9, 11) and an information
// dictionary 12; then n updates, each redefining the font 3, the first
// page's content 5 and the information dictionary.
std::string make_many_updates(int64_t n)
{
    pdf_out p;
    put_first_revision(&p, 4, "4 0 R 6 0 R 8 0 R 10 0 R");
    for (int64_t i = 0; i < 4; ++i) {
        put_obj(&p, 4 + 2 * i,
                cat("<< /Type /Page /Parent 2 0 R /Contents ", ref(5 + 2 * i), " >>"));
        put_obj(&p, 5 + 2 * i, text_content(i));
    }
    put_obj(&p, 12, "<< /Producer (first revision) >>");
    std::vector<int64_t> all;
    for (int64_t k = 1; k <= 12; ++k)
        all.push_back(k);
    int64_t prev = put_classic_section(&p, all, true, "/Size 13 /Root 1 0 R /Info 12 0 R");
    for (int64_t u = 0; u < n; ++u) {
        put_obj(&p, 3,
                cat("<< /Type /Font /Subtype /Type1 /BaseFont /", u % 2 ? "Helvetica" : "Courier",
                    " >>"));
        put_obj(&p, 5,
                stream_obj("", cat("BT /F1 24 Tf 72 700 Td (revision ", u + 1, ") Tj ET\n")));
        put_obj(&p, 12, cat("<< /Producer (update ", u + 1, ") >>"));
        prev = put_classic_section(&p, {3, 5, 12}, false,
                                   cat("/Size 13 /Root 1 0 R /Info 12 0 R /Prev ", prev));
    }
    return p.text;
}

// ---- padded dictionaries and long arrays ----

// About 1.3 kB of a page's padding: text that a byte scanner could take
// for keys, references, object headers or dictionary ends, inside literal
// strings (nested and escaped parentheses), a hex string and comments.
// `tag` ends its key names, so that one dictionary can hold several.
std::string page_padding(int64_t i, const char* tag)
{
    std::string s = cat("% a comment naming /Resources 3 0 R, /Parent 1 0 R and << /Type /Pages\n",
                        "/Note", tag, " (page ", i + 1,
                        " says /Resources << /Font << /F1 3 0 R >> >> and /Contents 2 0 R, "
                        "(nested (twice)) \\) and \\( escaped, >> << /Kids [1 0 R] /Count 9, "
                        "stream endstream)\n",
                        "/Hex", tag, " <2f5265736f7572636573203c3c3e3e 2F506172656E74>\n");
    s += cat("/Long", tag, " (");
    for (int k = 0; k < 12; ++k)
        s += cat("line ", k, ": /MediaBox [0 0 1 1] /Rotate 270 /CropBox [1 1 2 2] ", k + 40,
                 " 0 R \\n ");
    s += ")\n% >> a comment that closes nothing\n";
    return s;
}

// n pages on one node (its box before /Kids); each page dictionary and its
// own resource dictionary carry the padding between their keys.
std::string make_padded_dicts(int64_t n)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::string kids;
    for (int64_t i = 0; i < n; ++i) {
        kids += ref(4 + 2 * i) + " ";
        objs.push_back(cat("<< /Type /Page ", page_padding(i, "A"), "/Parent 2 0 R ",
                           "/Resources << /Pad (/Font << /F9 9 0 R >> \\)) ", page_padding(i, "B"),
                           "/Font << /F1 3 0 R >> >>\n", page_padding(i, "C"), "/Contents ",
                           ref(5 + 2 * i), " >>"));
        objs.push_back(text_content(i));
    }
    objs[1] = cat("<< /Type /Pages /MediaBox [0 0 612 792] /Count ", n, " /Kids [", kids, "] >>");
    return make_pdf(objs);
}

// n pages on one node, each page's dictionary ending in a string that
// quotes an object: "(... 3 0 obj << /Type /Font ... >> endobj ...)".
std::string make_header_strings(int64_t n)
{
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::string kids;
    for (int64_t i = 0; i < n; ++i) {
        kids += ref(4 + 2 * i) + " ";
        objs.push_back(cat("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> >> "
                           "/Contents ",
                           ref(5 + 2 * i), "\n/Note (page ", i + 1,
                           " was made from\n3 0 obj\n<< /Type /Font /Subtype /Type1 /BaseFont "
                           "/Courier >>\nendobj\nand nothing else) >>"));
        objs.push_back(text_content(i));
    }
    objs[1] = cat("<< /Type /Pages /MediaBox [0 0 612 792] /Count ", n, " /Kids [", kids, "] >>");
    return make_pdf(objs);
}

// 10 pages, 4 + 2p with contents 5 + 2p; annotation k as 24 + k on page
// k % 10.
std::string make_many_annots(int64_t n)
{
    constexpr int64_t pages = 10;
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "", font_body};
    std::vector<std::string> annots(pages);
    for (int64_t k = 0; k < n; ++k)
        annots[static_cast<size_t>(k % pages)] += ref(24 + k) + " ";
    std::string kids;
    for (int64_t p = 0; p < pages; ++p) {
        kids += ref(4 + 2 * p) + " ";
        objs.push_back(cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Annots [",
                           annots[static_cast<size_t>(p)],
                           "] /Resources << /Font << /F1 3 0 R >> >> /Contents ", ref(5 + 2 * p),
                           " >>"));
        objs.push_back(text_content(p));
    }
    for (int64_t k = 0; k < n; ++k) {
        int64_t x = 20 + (k / pages) % 500, y = 20 + (k / pages / 500) % 700;
        objs.push_back(cat("<< /Type /Annot /Subtype /Text /Rect [", x, " ", y, " ", x + 10, " ",
                           y + 10, "] /Contents (note ", k + 1, ") /P ", ref(4 + 2 * (k % pages)),
                           " >>"));
    }
    objs[1] = cat("<< /Type /Pages /Kids [", kids, "] /Count ", pages, " >>");
    return make_pdf(objs);
}

// n pages 3 + 4p (content 4 + 4p, an annotation 5 + 4p and its appearance
// 6 + 4p); the annotation draws a box by its appearance and a link on page
// p goes to the name "pP+1" (the last to p1), defined in a name tree whose
// root (3 + 4n) has a kid for every 100 names (4 + 4n ...); the outline
// root follows, then an item for every page, then the document information.
std::string make_kept_navigation(int64_t n)
{
    std::vector<std::string> objs = {"", "", font_body};
    const int64_t tree = 4 + 4 * n, leaves = (n + 99) / 100;
    const int64_t outline = tree + 1 + leaves, info = outline + 1 + n;
    std::string kids, tree_kids;
    for (int64_t p = 0; p < n; ++p) {
        const int64_t page = 4 + 4 * p;
        kids += ref(page) + " ";
        objs.push_back(cat("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << "
                           "/Font << /F1 3 0 R >> >> /Contents ",
                           ref(page + 1), " /Annots [", ref(page + 2), " ", ref(page + 2),
                           "] >>"));
        objs.push_back(text_content(p));
        // the same dictionary twice in /Annots: drawn twice, linked twice
        objs.push_back(cat("<< /Type /Annot /Subtype /Link /Rect [72 600 272 640] /Dest (p",
                           (p + 1) % n + 1, ") /AP << /N ", ref(page + 3), " >> >>"));
        objs.push_back(stream_obj("/Type /XObject /Subtype /Form /BBox [0 0 200 40]",
                                  cat("0 0 1 rg 0 0 200 40 re f % ", p, "\n")));
    }
    for (int64_t k = 0; k < leaves; ++k) {
        tree_kids += ref(tree + 1 + k) + " ";
        std::string names;
        for (int64_t p = 100 * k; p < n && p < 100 * (k + 1); ++p)
            names += cat("(p", p + 1, ") [", ref(4 + 4 * p), " /XYZ 0 792 null] ");
        objs.push_back(cat("<< /Names [", names, "] >>"));
    }
    objs.insert(objs.begin() + (tree - 1), cat("<< /Kids [", tree_kids, "] >>"));
    objs.push_back(cat("<< /Type /Outlines /First ", ref(outline + 1), " /Last ", ref(outline + n),
                       " /Count ", n, " >>"));
    for (int64_t p = 0; p < n; ++p)
        objs.push_back(cat("<< /Title (Page ", p + 1, ") /Parent ", ref(outline),
                           p > 0 ? cat(" /Prev ", ref(outline + p)) : std::string(),
                           p + 1 < n ? cat(" /Next ", ref(outline + p + 2)) : std::string(),
                           " /Dest (p", p + 1, ") >>"));
    objs.push_back("<< /Title (Kept navigation) /Producer (shapes) >>");
    objs[0] = cat("<< /Type /Catalog /Pages 2 0 R /Names << /Dests ", ref(tree), " >> /Outlines ",
                  ref(outline), " >>");
    objs[1] = cat("<< /Type /Pages /Kids [", kids, "] /Count ", n, " >>");
    return make_pdf(objs, 1, cat(" /Info ", ref(info)));
}

// One page (3, content 4); the outline root 5 and its items 6 ... 5 + n,
// each the only child of the one before, open, each leading to /dK named in
// the catalog's /Dests.
std::string make_deep_outline(int64_t n)
{
    std::vector<std::string> objs = {"", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                     "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] "
                                     "/Contents 4 0 R >>",
                                     stream_obj("", "0 0 m 100 100 l S\n"),
                                     cat("<< /Type /Outlines /First 6 0 R /Last 6 0 R /Count ",
                                         n, " >>")};
    std::string dests;
    for (int64_t k = 0; k < n; ++k) {
        const int64_t num = 6 + k;
        objs.push_back(cat("<< /Title (Level ", k + 1, ") /Parent ", ref(num - 1),
                           k + 1 < n ? cat(" /First ", ref(num + 1), " /Last ", ref(num + 1),
                                           " /Count ", n - k - 1)
                                     : std::string(),
                           " /Dest /d", k, " >>"));
        dests += cat("/d", k, " [3 0 R /XYZ 0 ", k % 792, " null] ");
    }
    objs[0] = cat("<< /Type /Catalog /Pages 2 0 R /Outlines 5 0 R /Dests << ", dests, ">> >>");
    return make_pdf(objs);
}

const shape_info shapes[] = {
    {shape_kind::flat_inherit_first, "flat_inherit_first", "pages", 25000, 30},
    {shape_kind::flat_inherit_last, "flat_inherit_last", "pages", 25000, 30},
    {shape_kind::flat_res_last, "flat_res_last", "pages", 25000, 30},
    {shape_kind::flat_box_last, "flat_box_last", "pages", 25000, 30},
    {shape_kind::flat_own, "flat_own", "pages", 25000, 30},
    {shape_kind::flat_bare, "flat_bare", "pages", 25000, 30},
    {shape_kind::two_level_last, "two_level_last", "pages", 12500, 30},
    {shape_kind::two_level_first, "two_level_first", "pages", 12500, 30},
    {shape_kind::deep_chain, "deep_chain", "levels", 12500, 40},
    {shape_kind::kids_comments, "kids_comments", "pages", 25000, 30},
    {shape_kind::many_contents, "many_contents", "streams a page", 5000, 20},
    {shape_kind::shared_contents, "shared_contents", "references", 100000, 50},
    {shape_kind::huge_resources, "huge_resources", "resources", 100000, 50},
    {shape_kind::ref_chain, "ref_chain", "links", 100000, 21},
    {shape_kind::shared_resources, "shared_resources", "pages", 10000, 30},
    {shape_kind::indirect_lengths, "indirect_lengths", "pages", 12500, 30},
    {shape_kind::many_objstm, "many_objstm", "objects", 100000, 500},
    {shape_kind::flat_objstm, "flat_objstm", "objects", 25000, 500},
    {shape_kind::many_xref_sections, "many_xref_sections", "sections", 25000, 30},
    {shape_kind::many_xref_streams, "many_xref_streams", "sections", 25000, 30},
    {shape_kind::many_updates, "many_updates", "updates", 25000, 30},
    {shape_kind::padded_dicts, "padded_dicts", "pages", 4000, 20},
    {shape_kind::header_strings, "header_strings", "pages", 25000, 30},
    {shape_kind::many_annots, "many_annots", "annotations", 100000, 50},
    {shape_kind::kept_navigation, "kept_navigation", "pages", 10000, 30},
    {shape_kind::deep_outline, "deep_outline", "items", 50000, 40},
};

}  // namespace

std::span<const shape_info> shape_list()
{
    return shapes;
}

std::string make_shape(shape_kind k, int64_t n)
{
    switch (k) {
    case shape_kind::flat_inherit_first:
        return make_flat(n, {before_kids, before_kids, 0, 0, 0});
    case shape_kind::flat_inherit_last:
        return make_flat(n, {after_kids, after_kids, 0, 0, 0});
    case shape_kind::flat_res_last:
        return make_flat(n, {after_kids, absent, 0, 1, 0});
    case shape_kind::flat_box_last:
        return make_flat(n, {absent, after_kids, 1, 0, 0});
    case shape_kind::flat_own:
        return make_flat(n, {absent, absent, 1, 1, 0});
    case shape_kind::flat_bare:
        return make_flat(n, {absent, absent, 0, 0, 0});
    case shape_kind::two_level_last:
        return make_two_level(n, after_kids);
    case shape_kind::two_level_first:
        return make_two_level(n, before_kids);
    case shape_kind::deep_chain:
        return make_deep_chain(n);
    case shape_kind::kids_comments:
        return make_flat(n, {absent, absent, 1, 1, 1});
    case shape_kind::many_contents:
        return make_many_contents(n);
    case shape_kind::shared_contents:
        return make_shared_contents(n);
    case shape_kind::huge_resources:
        return make_huge_resources(n);
    case shape_kind::ref_chain:
        return make_ref_chain(n);
    case shape_kind::shared_resources:
        return make_shared_resources(n);
    case shape_kind::indirect_lengths:
        return make_indirect_lengths(n);
    case shape_kind::many_objstm:
        return make_many_objstm(n, 100);
    case shape_kind::flat_objstm:
        return make_many_objstm(n, 0);
    case shape_kind::many_xref_sections:
        return make_many_xref_sections(n);
    case shape_kind::many_xref_streams:
        return make_many_xref_streams(n);
    case shape_kind::many_updates:
        return make_many_updates(n);
    case shape_kind::padded_dicts:
        return make_padded_dicts(n);
    case shape_kind::header_strings:
        return make_header_strings(n);
    case shape_kind::many_annots:
        return make_many_annots(n);
    case shape_kind::kept_navigation:
        return make_kept_navigation(n);
    case shape_kind::deep_outline:
        return make_deep_outline(n);
    }
    return "";
}

int64_t shape_pages(shape_kind k, int64_t n)
{
    switch (k) {
    case shape_kind::many_contents:
        return 8;
    case shape_kind::shared_contents:
    case shape_kind::huge_resources:
    case shape_kind::ref_chain:
        return 1;
    case shape_kind::many_objstm:
    case shape_kind::flat_objstm:
        return std::max<int64_t>(1, n / 2);
    case shape_kind::many_updates:
        return 4;
    case shape_kind::many_annots:
        return 10;
    case shape_kind::deep_outline:
        return 1;
    default:
        return n;
    }
}

std::string one_page_pdf()
{
    return make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R "
        ">> >> /Contents 4 0 R >>",
        stream_obj("", "BT /F1 36 Tf 100 400 Td (one page) Tj ET\n"),
        font_body,
    });
}

}  // namespace vt
