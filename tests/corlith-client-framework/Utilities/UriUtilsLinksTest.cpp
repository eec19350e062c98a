/*
 * Runs the link and address helpers of UriUtils over tables of sample texts, from guessing whether
 * a text may hold a link to reading meeting room names out of a URL. A table row holds an input
 * with the answer it must give, and SCOPED_TRACE puts the row's name or URL into a failure
 * message. Two of the tests make the call through runOnSmallStack with inputs of about 4000 bytes,
 * so stack use must not grow with the length of the text.
 */
#include "Utilities/UriUtils.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/SmallStack.h"

namespace {

const std::string kCyrillicA = "\xD0\xB0";  // U+0430, looks like "a"

TEST(UriUtilsLinksTest, PossibleLinks) {
    struct Case {
        const char* name;
        std::string text;
        bool possible;
    };
    // A dot counts only with text on both sides, so "example.com" passes while ".com" and "end.
    // next" do not. A digit or one of the listed signs is enough alone, even in "note:", because
    // this check reports only a possibility.
    const Case cases[] = {
        {"plain words", "hello there world", false},
        {"empty", "", false},
        {"digit", "call me at five 5", true},
        {"at sign", "me@home", true},
        {"dot between letters", "example.com", true},
        {"dot then space", "the end. next", false},
        {"dot then tab", "end.\tnext", false},
        {"leading dot", ".com", false},
        {"slash", "either/or", true},
        {"colon", "note:", true},
        {"angle bracket", "<b", true},
        {"ampersand", "this & that", true},
        {"backslash", "a\\b", true},
        {"dot between non-ASCII letters", "\xC3\xA9.\xC3\xA9", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UriUtils::detectPossibleLinks(c.text), c.possible);
        EXPECT_EQ(UriUtils::detectPossibleLinks(std::string_view(c.text)), c.possible);
    }
}

TEST(UriUtilsLinksTest, NonAsciiClickbait) {
    struct Case {
        const char* name;
        std::string text;
        bool suspect;
    };
    // The non-ASCII character has to come before the last dot of a word, and something has to
    // follow that dot: "example.c" + kCyrillicA + "m/page" is not suspect. General punctuation
    // such as the em dash (E2 80 94) does not count. That literal is split before "b.com" because
    // b is a hexadecimal digit and would otherwise become part of the \x94 escape.
    const Case cases[] = {
        {"Cyrillic letter in the host", "visit ex" + kCyrillicA + "mple.com today", true},
        {"accented letter in the host", "ex\xC3\xA0mple.com", true},
        {"plain address", "visit example.com today", false},
        {"no dot", "ex" + kCyrillicA + "mple", false},
        {"only general punctuation",
         "a\xE2\x80\x94"
         "b.com",
         false},
        {"empty last piece", "ex" + kCyrillicA + "mple.", false},
        {"path after the last dot", "ex" + kCyrillicA + "mple.com/page", true},
        {"non-ASCII only in the path", "example.c" + kCyrillicA + "m/page", false},
        {"second word", "fine.com b" + kCyrillicA + "d.com", true},
        // A byte that is not UTF-8 must not make a look-alike pass for plain text.
        {"look-alike with an invalid byte", "ex" + kCyrillicA + "mple\xFF.com", true},
        {"invalid byte alone", "ex\xFFmple.com", true},
        {"cut look-alike",
         "ex\xD0"
         "mple.com",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UriUtils::isPossibleNonAsciiClickbait(c.text), c.suspect);
    }
}

TEST(UriUtilsLinksTest, TemporarySipAddresses) {
    struct Case {
        const char* name;
        std::string text;
        bool temporary;
    };
    // An address matches with 9 to 12 digits, "-trb-", hexadecimal digits, and a host that is an
    // IPv4 address or ends in ".com"; "sip:" is optional. The host limit is tested from both
    // sides: 249 letters plus ".com" make 253 bytes and pass, 250 letters make 254 and fail.
    const Case cases[] = {
        {"nine digits, IPv4 host", "sip:123456789-trb-abcdef@10.0.0.1", true},
        {"twelve digits, .com host, no scheme", "123456789012-trb-ABCDEF@media.example.com", true},
        {"eight digits", "sip:12345678-trb-abcdef@10.0.0.1", false},
        {"thirteen digits", "sip:1234567890123-trb-abcdef@10.0.0.1", false},
        {"host not ending in .com", "sip:123456789-trb-abcdef@media.example.org", false},
        {"not hexadecimal", "sip:123456789-trb-abcdeg@10.0.0.1", false},
        {"not a SIP address", "sip:123456789-trb-abcdef@-media.com", false},
        {"empty", "", false},
        // A host name holds at most 253 bytes; the check runs on a small stack.
        {"longest host", "sip:123456789012-trb-abcdef@" + std::string(249, 'a') + ".com", true},
        {"host past the longest", "sip:123456789012-trb-abcdef@" + std::string(250, 'a') + ".com", false},
        {"4000-byte host", "sip:123456789-trb-abcdef@" + std::string(4000, 'a') + ".com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the opposite of the expected answer, so the comparison fails if the lambda
        // never stores a result.
        bool temporary = !c.temporary;
        ASSERT_TRUE(testsupport::runOnSmallStack([&] { temporary = UriUtils::isTirnokTempSipUri(c.text); }));
        EXPECT_EQ(temporary, c.temporary);
    }
}

TEST(UriUtilsLinksTest, HttpLinksAreWholeWords) {
    using Links = std::vector<std::string>;
    struct Case {
        const char* name;
        std::string text;
        Links links;
    };
    const Case cases[] = {
        {"two links between words", "see https://a.example.com/x?y=1&z=2 and http://b.example.org now",
         Links{"https://a.example.com/x?y=1&z=2", "http://b.example.org"}},
        {"upper-case scheme", "HTTPS://EXAMPLE.COM/A", Links{"HTTPS://EXAMPLE.COM/A"}},
        {"mixed-case scheme", "Https://example.com", Links{}},
        {"trailing full stop", "go to https://example.com.", Links{}},
        {"leading bracket", "(https://example.com/)", Links{}},
        {"other scheme", "ftp://example.com", Links{}},
        {"scheme alone", "https://", Links{}},
        {"tab and line breaks separate", "a\thttps://x.example\nb\r\nhttp://y.example",
         Links{"https://x.example", "http://y.example"}},
        {"4000-byte link", "https://" + std::string(3992, 'a') + " http://ok.example",
         Links{"https://" + std::string(3992, 'a'), "http://ok.example"}},
        {"last character a query mark", "https://example.com/?", Links{}},
        {"inner characters", "http://a.b/c?d=e;f,g!h:i", Links{"http://a.b/c?d=e;f,g!h:i"}},
        {"character outside the link set", "https://example.com/a\"b", Links{}},
        {"scheme in the middle", "xhttps://example.com", Links{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> links;
        // The lambda hands its result back through the captured vector, which is declared inside
        // the loop so that no links carry over from the row before.
        ASSERT_TRUE(testsupport::runOnSmallStack([&] { links = UriUtils::parseHttpLinks(c.text); }));
        EXPECT_EQ(links, c.links);
    }
}

TEST(UriUtilsLinksTest, UnicodeWhiteSpaceBecomesPlain) {
    // The line separator U+2028 and the paragraph separator U+2029 become line feeds, not spaces.
    EXPECT_EQ(UriUtils::replaceUnicodeWhiteSpaceWithNormalWhiteSpace("a\xE2\x80\xA8"
                                                                     "b\xE2\x80\xA9"
                                                                     "c"),
              "a\nb\nc");

    const std::vector<std::string> spaces = {"\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                             "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                             "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                             "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    std::string text = "x";
    std::string expected = "x";
    // Puts an "x" after each space character, so one that is dropped, doubled or merged with its
    // neighbour changes the result. The 16 entries give 33 characters.
    for (const auto& space : spaces) {
        text += space + "x";
        expected += " x";
    }
    EXPECT_EQ(UriUtils::replaceUnicodeWhiteSpaceWithNormalWhiteSpace(text), expected);

    // Zero-width space and other characters stay.
    const std::string untouched =
        "a\xE2\x80\x8B"
        "b\xC3\xA9\t";
    EXPECT_EQ(UriUtils::replaceUnicodeWhiteSpaceWithNormalWhiteSpace(untouched), untouched);
}

TEST(UriUtilsLinksTest, MeetingSiteAddresses) {
    using Site = std::pair<std::string, std::string>;
    struct SiteCase {
        const char* url;
        Site site;
        std::optional<std::string> name;
    };
    // The two readers report failure differently: parseSiteUrl gives a pair of empty strings,
    // parseSiteName gives nullopt. They also differ on the same text, as the http row with spaces
    // around it has a name but no site. In a found site the host and the name come back in lower
    // case.
    const SiteCase sites[] = {
        {"https://acme.tirnok.com/meet/x", Site{"acme.tirnok.com", "acme"}, std::string("acme")},
        {"HTTPS://Acme.My.Tirnok.com/join", Site{"acme.my.tirnok.com", "acme.my"}, std::string("acme.my")},
        // The site URL is found anywhere in a text; the name reader takes the text as it is.
        {"see https://acme.tirnok.com", Site{"acme.tirnok.com", "acme"}, std::string("see acme")},
        {"  http://acme.tirnok.com/ ", Site{}, std::string("acme")},
        {"https://example.com/", Site{}, std::nullopt},
        {"https://tirnok.com/", Site{}, std::nullopt},
    };
    for (const auto& c : sites) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(UriUtils::parseSiteUrl(c.url), c.site);
        EXPECT_EQ(UriUtils::parseSiteName(c.url), c.name);
    }

    struct TextCase {
        const char* url;
        std::string roomId;
        std::string mtid;
    };
    // A room ID follows "/meet/" or "/join/", ends at the next slash and is lower-cased, so
    // "Room42/extra" gives "room42". A meeting ID must begin with "m" and may follow "=" or its
    // encoded form "%3D"; in the first such row the parameter after it stays in the result. An
    // empty string means nothing was found.
    const TextCase texts[] = {
        {"https://acme.tirnok.com/meet/Room42/extra", "room42", ""},
        {"https://acme.tirnok.com/join/abc", "abc", ""},
        {"https://acme.tirnok.com/meet/", "", ""},
        {"https://example.com/meet/abc", "", ""},
        {"https://acme.tirnok.com/j.php?MTID=mABC123&x=1", "", "mabc123&x=1"},
        {"https://acme.tirnok.com/j.php?u=mtid%3DmF00", "", "mf00"},
        {"https://acme.tirnok.com/j.php?MTID=ABC", "", ""},
    };
    for (const auto& c : texts) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(UriUtils::parseRoomID(c.url), c.roomId);
        EXPECT_EQ(UriUtils::parseMTID(c.url), c.mtid);
    }
}

TEST(UriUtilsLinksTest, PersonalRoomUrls) {
    struct Case {
        const char* url;
        bool pmr;
    };
    // The sub-domain decides: "calls" and "rooms" are turned down, while "meetup" passes like an
    // ordinary site. The bare domain without a sub-domain is not a personal room.
    const Case cases[] = {
        {"https://acme.tirnok.com/meet/x", true}, {"https://x.calls.tirnok.com/", false},
        {"https://x.rooms.tirnok.com/", false},   {"https://x.meetup.tirnok.com/", true},
        {"https://acme.meet.halvo.com/", true},   {"https://tirnok.com/", false},
        {"https://example.com/", false},          {"not a url", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(UriUtils::isCallingPmrUrl(c.url), c.pmr);
    }
}

}  // namespace
