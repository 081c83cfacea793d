// Build step: reads the AFM files of the URW clones of the 14 standard fonts
// and writes the C++ table of their metrics (src/import/fonts.cpp includes it).
// Usage: afm_tables AFM_DIR OUT_FILE
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

// The standard fonts and the URW files that match their metrics.
static const char* const g_fonts[14][2] = {
    {"Times-Roman", "NimbusRoman-Regular"},
    {"Times-Bold", "NimbusRoman-Bold"},
    {"Times-Italic", "NimbusRoman-Italic"},
    {"Times-BoldItalic", "NimbusRoman-BoldItalic"},
    {"Helvetica", "NimbusSans-Regular"},
    {"Helvetica-Bold", "NimbusSans-Bold"},
    {"Helvetica-Oblique", "NimbusSans-Italic"},
    {"Helvetica-BoldOblique", "NimbusSans-BoldItalic"},
    {"Courier", "NimbusMonoPS-Regular"},
    {"Courier-Bold", "NimbusMonoPS-Bold"},
    {"Courier-Oblique", "NimbusMonoPS-Italic"},
    {"Courier-BoldOblique", "NimbusMonoPS-BoldItalic"},
    {"Symbol", "StandardSymbolsPS"},
    {"ZapfDingbats", "D050000L"},
};

// clang-format off
// The glyph names of WinAnsiEncoding, codes 128 .. 255 (below 128: ASCII).
static const char* const g_win_high[128] = {
    "Euro", nullptr, "quotesinglbase", "florin", "quotedblbase", "ellipsis", "dagger",
    "daggerdbl", "circumflex", "perthousand", "Scaron", "guilsinglleft", "OE", nullptr,
    "Zcaron", nullptr, nullptr, "quoteleft", "quoteright", "quotedblleft", "quotedblright",
    "bullet", "endash", "emdash", "tilde", "trademark", "scaron", "guilsinglright", "oe",
    nullptr, "zcaron", "Ydieresis", "space", "exclamdown", "cent", "sterling", "currency",
    "yen", "brokenbar", "section", "dieresis", "copyright", "ordfeminine", "guillemotleft",
    "logicalnot", "hyphen", "registered", "macron", "degree", "plusminus", "twosuperior",
    "threesuperior", "acute", "mu", "paragraph", "periodcentered", "cedilla", "onesuperior",
    "ordmasculine", "guillemotright", "onequarter", "onehalf", "threequarters", "questiondown",
    "Agrave", "Aacute", "Acircumflex", "Atilde", "Adieresis", "Aring", "AE", "Ccedilla",
    "Egrave", "Eacute", "Ecircumflex", "Edieresis", "Igrave", "Iacute", "Icircumflex",
    "Idieresis", "Eth", "Ntilde", "Ograve", "Oacute", "Ocircumflex", "Otilde", "Odieresis",
    "multiply", "Oslash", "Ugrave", "Uacute", "Ucircumflex", "Udieresis", "Yacute", "Thorn",
    "germandbls", "agrave", "aacute", "acircumflex", "atilde", "adieresis", "aring", "ae",
    "ccedilla", "egrave", "eacute", "ecircumflex", "edieresis", "igrave", "iacute",
    "icircumflex", "idieresis", "eth", "ntilde", "ograve", "oacute", "ocircumflex", "otilde",
    "odieresis", "divide", "oslash", "ugrave", "uacute", "ucircumflex", "udieresis", "yacute",
    "thorn", "ydieresis",
};

// The glyph names of ASCII 32 .. 126.
static const char* const g_win_ascii[95] = {
    "space", "exclam", "quotedbl", "numbersign", "dollar", "percent", "ampersand",
    "quotesingle", "parenleft", "parenright", "asterisk", "plus", "comma", "hyphen", "period",
    "slash", "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine",
    "colon", "semicolon", "less", "equal", "greater", "question", "at", "A", "B", "C", "D", "E",
    "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V", "W", "X",
    "Y", "Z", "bracketleft", "backslash", "bracketright", "asciicircum", "underscore", "grave",
    "a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m", "n", "o", "p", "q", "r", "s",
    "t", "u", "v", "w", "x", "y", "z", "braceleft", "bar", "braceright", "asciitilde",
};
// clang-format on

struct glyph {
    int code, width, llx, lly, urx, ury;
};

// Reads "KEY value" and "C code ; WX w ; N name ; B llx lly urx ury ;" lines.
static int read_afm(const char* path, std::map<std::string, glyph>* by_name,
                    std::map<int, glyph>* by_code, int bbox[4], double* italic, int* cap,
                    int* fixed)
{
    FILE* f = std::fopen(path, "r");
    if (!f)
        return -1;
    char line[1024];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "FontBBox ", 9) == 0) {
            std::sscanf(line + 9, "%d %d %d %d", &bbox[0], &bbox[1], &bbox[2], &bbox[3]);
        } else if (std::strncmp(line, "ItalicAngle ", 12) == 0) {
            *italic = std::atof(line + 12);
        } else if (std::strncmp(line, "CapHeight ", 10) == 0) {
            *cap = std::atoi(line + 10);
        } else if (std::strncmp(line, "IsFixedPitch ", 13) == 0) {
            *fixed = std::strncmp(line + 13, "true", 4) == 0;
        } else if (std::strncmp(line, "C ", 2) == 0) {
            glyph g{};
            char name[128] = "";
            const char* w = std::strstr(line, "WX ");
            const char* n = std::strstr(line, "; N ");
            const char* b = std::strstr(line, "; B ");
            if (!w || !n || !b)
                continue;
            g.code = std::atoi(line + 2);
            g.width = std::atoi(w + 3);
            std::sscanf(n + 4, "%127s", name);
            std::sscanf(b + 4, "%d %d %d %d", &g.llx, &g.lly, &g.urx, &g.ury);
            (*by_name)[name] = g;
            if (g.code >= 0)
                (*by_code)[g.code] = g;
        }
    }
    std::fclose(f);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: afm_tables AFM_DIR OUT_FILE\n");
        return 2;
    }
    std::string text =
        "// Generated by cmake/afm_tables.cpp from the URW base-35 AFM files: do not edit.\n"
        "static const std_font_metrics g_std_fonts[14] = {\n";
    for (int k = 0; k < 14; ++k) {
        std::map<std::string, glyph> by_name;
        std::map<int, glyph> by_code;
        int bbox[4] = {0, 0, 0, 0}, cap = 0, fixed = 0;
        double italic = 0;
        const std::string path = std::string(argv[1]) + "/" + g_fonts[k][1] + ".afm";
        if (read_afm(path.c_str(), &by_name, &by_code, bbox, &italic, &cap, &fixed) != 0) {
            std::fprintf(stderr, "afm_tables: cannot read %s\n", path.c_str());
            return 1;
        }
        const bool symbolic = k >= 12;
        int widths[256];
        for (int c = 0; c < 256; ++c) {
            widths[c] = -1;
            if (symbolic) {
                auto it = by_code.find(c);
                if (it != by_code.end())
                    widths[c] = it->second.width;
                continue;
            }
            const char* name = nullptr;
            if (c >= 32 && c <= 126)
                name = g_win_ascii[c - 32];
            else if (c >= 128)
                name = g_win_high[c - 128];
            if (!name)
                continue;
            auto it = by_name.find(name);
            if (it != by_name.end())
                widths[c] = it->second.width;
        }
        // The URW files give no Ascender or Descender: take the tops of 'd'
        // and the bottom of 'p', as the originals' values are measured.
        int ascent = bbox[3], descent = bbox[1];
        if (!symbolic && by_name.count("d") && by_name.count("p")) {
            ascent = by_name["d"].ury;
            descent = by_name["p"].lly;
        }
        // FontDescriptor flags: FixedPitch 1, Serif 2, Symbolic 4, Nonsymbolic 32, Italic 64
        int flags = symbolic ? 4 : 32;
        if (fixed)
            flags |= 1;
        if (k < 4)
            flags |= 2;
        if (italic != 0)
            flags |= 64;
        char head[512];
        std::snprintf(head, sizeof head,
                      "    {\"%s\", \"%s\", %d, %d, %d, %d, {%d, %d, %d, %d}, %.1f, %d,\n     {",
                      g_fonts[k][0], g_fonts[k][1], symbolic ? 1 : 0, ascent, descent, cap, bbox[0],
                      bbox[1], bbox[2], bbox[3], italic, flags);
        text += head;
        for (int c = 0; c < 256; ++c) {
            char num[16];
            std::snprintf(num, sizeof num, "%d%s", widths[c], c == 255 ? "" : ",");
            text += num;
            if (c % 16 == 15 && c != 255)
                text += "\n      ";
        }
        text += "}},\n";
    }
    text += "};\n";
    FILE* out = std::fopen(argv[2], "w");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size() ||
        std::fclose(out) != 0) {
        std::fprintf(stderr, "afm_tables: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
