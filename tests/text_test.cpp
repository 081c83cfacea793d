
// Text cut at every length (inside UTF-8 sequences, inside a variable) is
// laid out or refused with a message, never read past its end.
TEST(TextFonts, CutTextAtEveryLength)
{
    const std::string whole = "{page:06} caf\xC3\xA9 \xD9\x84\xD8\xA7 \xE0\xA4\xB9\xE0\xA4\xBF"
                              "\n\xF0\x9F\x98\x80 {date:%B}\xFF\xC0\x80";
    const char* names[] = {dejavu, lohit};
    owner<text_fonts, text_fonts_free> s;
    text_error err{};
    ASSERT_EQ(text_fonts_open(&s.v, names, 2, 0, &err), 0) << err.msg;
    text_style st{};
    for (size_t n = 0; n <= whole.size(); ++n) {
        const std::string cut = whole.substr(0, n);
        text_vars v{};
        v.page = 7;
        buf_owner text;
        err = text_error{};
        if (text_expand(cut.c_str(), &v, &text.b, &err) != 0) {
            EXPECT_NE(err.msg[0], 0) << n;
            continue;
        }
        owner<text_block, text_block_free> b;
        const char* t = text.b.data ? reinterpret_cast<const char*>(text.b.data) : "";
        if (text_layout(&s.v, &st, t, 1, &b.v, &err) != 0)
            EXPECT_NE(err.msg[0], 0) << n;
        else
            EXPECT_GT(b.v.height, 0) << n;
    }
}
