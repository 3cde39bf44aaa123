// The URL list reader of `twk get -i`: URL lines, their indented options, comments, and every
// line it cannot place reported by number.
#include "cli/url_list.h"

#include <gtest/gtest.h>

namespace twk {
namespace {

TEST(UrlList, UrlsTakeTheIndentedOptionsThatFollowThem) {
    const UrlList list = parse_url_list("# a comment\n"
                                        "https://example.com/a.iso\n"
                                        "  out = a nightly.iso \n"
                                        "\tdir=/srv/images\r\n"
                                        "    # an indented comment\n"
                                        "\n"
                                        "  header=Authorization: Bearer a=b\n"
                                        "ftp://files.test/b.bin\r\n"
                                        "   \t \n"
                                        "http://c.test/c");
    EXPECT_TRUE(list.problems.empty());
    ASSERT_EQ(list.entries.size(), 3u);
    EXPECT_EQ(list.entries[0].url, "https://example.com/a.iso");
    EXPECT_EQ(list.entries[0].line, 2);
    ASSERT_EQ(list.entries[0].options.size(), 3u);
    const std::pair<const char*, const char*> options[] = {
        {"out", "a nightly.iso"}, {"dir", "/srv/images"}, {"header", "Authorization: Bearer a=b"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list.entries[0].options[i].name, options[i].first);
        EXPECT_EQ(list.entries[0].options[i].value, options[i].second);
    }
    EXPECT_EQ(list.entries[0].options[2].line, 7);
    EXPECT_EQ(list.entries[1].url, "ftp://files.test/b.bin");
    EXPECT_TRUE(list.entries[1].options.empty());
    EXPECT_EQ(list.entries[2].url, "http://c.test/c");
    EXPECT_EQ(list.entries[2].line, 10);
}

TEST(UrlList, BadLinesAreReportedByNumberAndSkipped) {
    const UrlList list = parse_url_list("  out=orphan.bin\n"                // 1: before any URL
                                        "not a url\n"                       // 2
                                        "  out=goes-with-the-bad-url.bin\n" // 3: skipped silently
                                        "http://a.test/x http://b.test/y\n" // 4: two URLs
                                        "gopher://a.test/x\n"               // 5: a scheme we do not speak
                                        "http://u:secret@a.test/f\n"        // 6: fine
                                        "  no equals sign\n"                // 7
                                        "  =value\n"                        // 8
                                        "http://a.test/\x01x\n"             // 9: a control byte
                                        "http://a.test/z\n" +               // 10: fine
                                        std::string("  out=") +
                                        std::string(kMaxUrlListLine, 'n') + "\n");
    ASSERT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.entries[0].url, "http://u:secret@a.test/f");
    EXPECT_EQ(list.entries[1].url, "http://a.test/z");
    EXPECT_TRUE(list.entries[1].options.empty());
    const std::pair<int, const char*> expected[] = {
        {1, "option without a URL"}, {2, "not a URL"},           {4, "not a URL"}, {5, "not a URL"},
        {7, "expected name=value"},  {8, "expected name=value"}, {9, "not a URL"}, {11, "line too long"},
    };
    ASSERT_EQ(list.problems.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(list.problems[i].line, expected[i].first);
        EXPECT_EQ(list.problems[i].message, expected[i].second);
    }
}

} // namespace
} // namespace twk
