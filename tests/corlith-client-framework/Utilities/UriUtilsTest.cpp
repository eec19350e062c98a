/*
 * Checks how UriUtils takes URLs apart, puts them together, encodes them and compares their
 * domains. UriDetails is the record between the two main directions: decomposeUri fills it with
 * the query still encoded, and composeUri encodes names and values when writing it out, so a trip
 * through both encodes twice. Helpers with an output parameter return false when the URL does not
 * parse, and the tests fill that parameter beforehand to see whether it was touched. Others report
 * failure by an empty string or an exception, so a caller has to know which kind it is using.
 */
#include "Utilities/UriUtils.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace {

using Query = std::map<std::string, std::string>;

TEST(UriUtilsDecompose, TakesUrlsApart) {
    struct Case {
        const char* name;
        std::string url;
        std::string scheme, host, path;
        int port;
        Query query;
    } cases[] = {
        {"upper-case host, no port, no path",
         "HTTPS://Example.COM?a=1&b=2",
         "https",
         "example.com",
         "/",
         0,
         {{"a", "1"}, {"b", "2"}}},
        {"repeated name: last wins", "https://example.com?a=1&a=2", "https", "example.com", "/", 0, {{"a", "2"}}},
        {"pair without = dropped", "https://example.com?flag&x=1", "https", "example.com", "/", 0, {{"x", "1"}}},
        {"port, encoded path and values kept",
         "https://h.example:8443/p/a%20th?x=%2F&y=a+b",
         "https",
         "h.example",
         "/p/a%20th",
         8443,
         {{"x", "%2F"}, {"y", "a+b"}}},
        {"semicolons when there is no &", "https://h/?a=1;b=2", "https", "h", "/", 0, {{"a", "1"}, {"b", "2"}}},
        {"semicolons stay inside &-pairs",
         "https://h/?a=1;b=2&c=3",
         "https",
         "h",
         "/",
         0,
         {{"a", "1;b=2"}, {"c", "3"}}},
        {"empty name", "https://h/?=v", "https", "h", "/", 0, {{"", "v"}}},
        {"meeting URL behind halvo://?",
         "halvo://?https://halvo.example/meet/123?rc=2&cr=abc&jt=eyJhIjoxfQ",
         "halvo",
         "",
         "/",
         0,
         {{"https://halvo.example/meet/123?rc", "2"}, {"cr", "abc"}, {"jt", "eyJhIjoxfQ"}}},
        {"query only", "?a=1", "", "", "/", 0, {{"a", "1"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new record for each row, so that query entries of an earlier URL cannot satisfy a
        // later one.
        UriUtils::UriDetails details;
        ASSERT_TRUE(UriUtils::decomposeUri(c.url, details));
        EXPECT_EQ(details.scheme, c.scheme);
        EXPECT_EQ(details.host, c.host);
        EXPECT_EQ(details.path, c.path);
        EXPECT_EQ(details.port, c.port);
        EXPECT_EQ(details.query, c.query);
    }
}

TEST(UriUtilsDecompose, UnparsableUrlLeavesTheRecordAlone) {
    // Each URL breaks one rule: a space in the host, a raw non-ASCII byte in the path, an empty
    // port, a port that is not a number, a port above 65535, and a second "#".
    const char* bad[] = {"http://a b/",   "http://h/\xc3\xa4", "http://h:/",
                         "http://h:abc/", "http://h:70000/",   "http://h/p?q#f#g"};
    for (const char* url : bad) {
        SCOPED_TRACE(url);
        // Filled with values that none of the bad URLs contain, so a parser that stores parts
        // before it has accepted the whole text is noticed.
        UriUtils::UriDetails details("s", "h", 1, "/p", {{"k", "v"}});
        EXPECT_FALSE(UriUtils::decomposeUri(url, details));
        EXPECT_EQ(details.scheme, "s");
        EXPECT_EQ(details.port, 1);
        EXPECT_EQ(details.query, (Query{{"k", "v"}}));
    }
}

TEST(UriUtilsDecompose, FromEncodeDecodesFirstAndThrowsOnBadEscapes) {
    UriUtils::UriDetails details;
    // Decoding has to come first: only then does "%3A%2F%2F" turn into "://" and "%3F" into the
    // mark that starts the query.
    ASSERT_TRUE(UriUtils::decomposeUriFromEncode("https%3A%2F%2FExample.com%2Fp%3Fa%3D1", details));
    EXPECT_EQ(details.host, "example.com");
    EXPECT_EQ(details.path, "/p");
    EXPECT_EQ(details.query, (Query{{"a", "1"}}));
    // A broken escape throws instead of returning false, so callers of this variant have to handle
    // both kinds of failure.
    EXPECT_THROW(UriUtils::decomposeUriFromEncode("https://h/%zz", details), std::exception);
}

// Names and values are taken as plain text, which is why a value "%20" comes out as "%2520". The
// query is held in a map and therefore written in name order, whatever the order of insertion.
// Port 0 and port -1 are both left out. Scheme and host are lower-cased, but path and query keep
// their case, and without a host the "//" is missing too, as in "halvo:?a=1".
TEST(UriUtilsCompose, AssemblesAndReEncodes) {
    struct Case {
        const char* name;
        UriUtils::UriDetails details;
        std::string url;
    } cases[] = {
        {"query only, name order", {"", "", 0, "", {{"b", "2"}, {"a", "1"}}}, "?a=1&b=2"},
        {"space in a value", {"", "", 0, "", {{"v", "x y"}}}, "?v=x%20y"},
        {"percent encoded again", {"", "", 0, "", {{"v", "%20"}}}, "?v=%2520"},
        {"kept characters", {"", "", 0, "", {{"k", "aZ09!$'()*,-.@_~?"}}}, "?k=aZ09!$'()*,-.@_~?"},
        {"encoded characters", {"", "", 0, "", {{"a&b", "+/:;= #%\xc3\xa9"}}}, "?a%26b=%2B%2F%3A%3B%3D%20%23%25%C3%A9"},
        {"scheme, host, port, path", {"https", "example", 8443, "/x", {}}, "https://example:8443/x"},
        {"port 0", {"https", "example", 0, "/x", {}}, "https://example/x"},
        {"port -1", {"https", "example", -1, "/x", {}}, "https://example/x"},
        {"path gets its slash", {"https", "example", 0, "x", {}}, "https://example/x"},
        {"lower-cased", {"HTTPS", "Example.COM", 0, "/P", {{"A", "B"}}}, "https://example.com/P?A=B"},
        {"scheme without host", {"halvo", "", 0, "", {{"a", "1"}}}, "halvo:?a=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string url = "untouched";
        ASSERT_TRUE(UriUtils::composeUri(c.details, url));
        EXPECT_EQ(url, c.url);
    }
}

TEST(UriUtilsCompose, InvalidResultLeavesTheTextAlone) {
    std::string url = "untouched";
    // Host and path are not encoded the way the query is, so a space in either makes the composed
    // URL invalid and the call fails.
    EXPECT_FALSE(UriUtils::composeUri({"https", "a b", 0, "/", {}}, url));
    EXPECT_FALSE(UriUtils::composeUri({"https", "h", 0, "/a b", {}}, url));
    EXPECT_EQ(url, "untouched");
}

// The installer core reads the meeting data behind "halvo://?" and writes it back as a
// launch query: every value is encoded once more.
TEST(UriUtilsCompose, MeetingUrlRoundTripReEncodesValues) {
    UriUtils::UriDetails details;
    ASSERT_TRUE(UriUtils::decomposeUri("halvo://?https://halvo.example/meet/123?rc=2&cr=a%3Db&jt=eyJ9", details));
    // The parser set the scheme to "halvo" and the path to "/". Both have to be emptied, or they
    // would be written in front of the "?".
    details.scheme.clear();
    details.path.clear();
    std::string query;
    ASSERT_TRUE(UriUtils::composeUri(details, query));
    // The value was read as "a%3Db" and its percent sign is now encoded as "%25", giving
    // "a%253Db". The first name is encoded as well, but its "?" is one of the characters that
    // composeUri keeps, so "?rc" stays readable. The output begins with cr because the names are
    // sorted.
    EXPECT_EQ(query, "?cr=a%253Db&https%3A%2F%2Fhalvo.example%2Fmeet%2F123?rc=2&jt=eyJ9");
}

TEST(UriUtilsCompose, PathHelperDoesNotEncode) {
    // With no parameters the path gets no trailing "?".
    EXPECT_EQ(UriUtils::composeUriPath("/p", {}), "/p");
    EXPECT_EQ(UriUtils::composeUriPath("/p", {{"b", "x y"}, {"a", "1"}}), "/p?a=1&b=x y");
}

// Unlike the map in UriDetails, this list keeps the order of the add calls and keeps repeated
// names, so x=1 and x=2 both appear. Only values are encoded: the name "n m" keeps its space while
// "a/b:c" becomes "a%2Fb%3Ac".
TEST(UriUtilsParameters, RendersInInsertionOrder) {
    UriUtils::UrlParameters empty;
    EXPECT_EQ(empty.toString(), "");
    EXPECT_EQ(UriUtils::UrlParameters("https://h/p").toString(), "https://h/p");

    UriUtils::UrlParameters parameters;
    parameters.add("b", std::string("x y"));
    parameters.add("a", std::string("1"));
    EXPECT_EQ(parameters.toString(), "?b=x%20y&a=1");
    EXPECT_EQ(parameters.toCorlithString(), "?b=x%20y&a=1");

    UriUtils::UrlParameters withBase("https://h/p", {{"n m", "a/b:c"}});
    withBase.add("flag", true);
    withBase.add("off", false);
    // A string literal converts to bool by a built-in conversion, which C++ prefers to building a
    // std::string. Without an overload that takes the literal directly, this line would choose the
    // bool version and write "literal=true".
    withBase.add("literal", "text");
    withBase.add({{"x", "1"}, {"x", "2"}});
    withBase.add(UriUtils::UrlParameters::Pairs{{"y", "~._-"}});
    EXPECT_EQ(withBase.toString(), "https://h/p?n m=a%2Fb%3Ac&flag=true&off=false&literal=text&x=1&x=2&y=~._-");
}

TEST(UriUtilsParts, HostSchemeAndQueryParameter) {
    std::string text = "untouched";
    EXPECT_TRUE(UriUtils::getHost("HTTPS://Sub.Example.com:99/x", text));
    EXPECT_EQ(text, "sub.example.com");
    EXPECT_TRUE(UriUtils::getScheme("HTTPS://Sub.Example.com:99/x", text));
    EXPECT_EQ(text, "https");
    // Set back to a known text, because the successful calls above have already overwritten it.
    text = "untouched";
    EXPECT_FALSE(UriUtils::getHost("http://a b", text));
    EXPECT_FALSE(UriUtils::getScheme("http://a b", text));
    EXPECT_EQ(text, "untouched");

    // The value is returned still encoded. A missing name and a URL that does not parse both give
    // an empty string, so the caller cannot tell these two cases apart.
    EXPECT_EQ(UriUtils::extractQueryParam("https://h/p?a=1&b=%20x", "b"), "%20x");
    EXPECT_EQ(UriUtils::extractQueryParam("https://h/p?a=1", "c"), "");
    EXPECT_EQ(UriUtils::extractQueryParam("https://h/p a?a=1", "a"), "");
}

TEST(UriUtilsParts, LenientHostIgnoresPathQueryAndFragmentCharacters) {
    // The space, the quotes and the braces are not allowed in a URL, so strict mode (true) rejects
    // it. Lenient mode (false) tolerates them because they come after the host. A space in the
    // host or a port that is not a number still fails in lenient mode.
    const std::string url = "https://User@Host.Example:8080/a b?q=\"x\"#{frag}";
    EXPECT_EQ(UriUtils::getHostnameFromUrl(url, true), "");
    EXPECT_EQ(UriUtils::getHostnameFromUrl(url, false), "host.example");
    EXPECT_EQ(UriUtils::getHostnameFromUrl("https://bad host/", false), "");
    EXPECT_EQ(UriUtils::getHostnameFromUrl("https://h:port/", false), "");
    // The colons inside the brackets belong to the IPv6 address and only the one after them starts
    // the port. The brackets stay part of the host.
    EXPECT_EQ(UriUtils::getHostnameFromUrl("https://[::1]:443/", false), "[::1]");

    const auto [base, rest] = UriUtils::getBaseAndPathFromUrl(url, false);
    // The base keeps user information and port, lower-cases only the host and ends with the slash.
    // The rest therefore starts without one and carries query and fragment unchanged.
    EXPECT_EQ(base, "https://User@host.example:8080/");
    EXPECT_EQ(rest, "a b?q=\"x\"#{frag}");
    const auto strict = UriUtils::getBaseAndPathFromUrl(url, true);
    EXPECT_EQ(strict.first, "");
    EXPECT_EQ(strict.second, "");
}

TEST(UriUtilsParts, ParseFailuresOfHostAndBaseAreLogged) {
    testsupport::LogCapture log;
    EXPECT_EQ(UriUtils::getHostnameFromUrl("https://a b/", true), "");
    EXPECT_EQ(UriUtils::getBaseAndPathFromUrl("https://a b/", false), (std::pair<std::string, std::string>()));
    EXPECT_EQ(log.messagesWith("parse"), (std::vector<std::string>{"Couldn't parse URI!", "Couldn't parse out URI!"}));
    // Only messages that contain "parse" are held to the Error level, so unrelated records may be
    // logged at other levels.
    for (const auto& record : log.records()) {
        if (record.message.find("parse") != std::string::npos) {
            EXPECT_EQ(record.level, "Error");
        }
    }
}

TEST(UriUtilsParts, BaseAndRest) {
    struct Case {
        std::string url, base, rest;
    } cases[] = {
        {"https://h.example/a/b", "https://h.example/", "a/b"},
        {"https://h.example", "https://h.example/", ""},
        {"https://h.example/", "https://h.example/", ""},
        {"https://h.example:8443/a?b=1", "https://h.example:8443/", "a?b=1"},
        {"/a/b", "/", "a/b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        const auto [base, rest] = UriUtils::getBaseAndPathFromUrl(c.url, true);
        EXPECT_EQ(base, c.base);
        EXPECT_EQ(rest, c.rest);
    }
}

// These checks treat bad input in different ways: hasUserInfo and validateUri answer false, while
// isUrlRelative throws. An empty text and a lone "/" do not count as relative. validateUri also
// wants a colon that is not the first character, so "/no/colon" fails even though a path of that
// form passes as a relative URL.
TEST(UriUtilsParts, UserInfoRelativeAndValidity) {
    EXPECT_TRUE(UriUtils::hasUserInfo("https://u:p@h/"));
    EXPECT_FALSE(UriUtils::hasUserInfo("https://h/"));
    EXPECT_FALSE(UriUtils::hasUserInfo(""));
    EXPECT_FALSE(UriUtils::hasUserInfo("https://u@h/a b"));

    EXPECT_TRUE(UriUtils::isUrlRelative("/a/b?x=1"));
    EXPECT_TRUE(UriUtils::isUrlRelative("a/b"));
    EXPECT_FALSE(UriUtils::isUrlRelative("https://h/a"));
    EXPECT_FALSE(UriUtils::isUrlRelative(""));
    EXPECT_FALSE(UriUtils::isUrlRelative("/"));
    EXPECT_THROW(UriUtils::isUrlRelative("/a b"), std::exception);

    EXPECT_TRUE(UriUtils::validateUri("https://h/p?q=1"));
    EXPECT_TRUE(UriUtils::validateUri("halvo://"));
    EXPECT_FALSE(UriUtils::validateUri("/no/colon"));
    EXPECT_FALSE(UriUtils::validateUri(":starts"));
    EXPECT_FALSE(UriUtils::validateUri("https://h/a b"));

    // The cut is made at the first "#", so a second one goes with it.
    EXPECT_EQ(UriUtils::stripFragmentIdentifier("https://h/p#a#b"), "https://h/p");
    EXPECT_EQ(UriUtils::stripFragmentIdentifier("https://h/p"), "https://h/p");
}

// urlEncode keeps only letters, digits and "~-._", which suits a single value. encodeUri also
// leaves the delimiters of a URL alone, so it can be given a whole address. Both encode "%"
// itself, and non-ASCII text is encoded byte by byte. percentEncodeIfNotValid returns a valid URL
// unchanged, so "%20" does not turn into "%2520".
TEST(UriUtilsEncoding, ThreeCharacterSets) {
    const std::string text = "a b~-._!$&'()*+,;=:/?#[]@%\xc3\xa9\x01";
    EXPECT_EQ(UriUtils::urlEncode(text), "a%20b~-._%21%24%26%27%28%29%2A%2B%2C%3B%3D%3A%2F%3F%23%5B%5D%40%25%C3%A9%01");
    EXPECT_EQ(UriUtils::encodeUri(text), "a%20b~-._!$&'()*+,;=:/?#[]@%25%C3%A9%01");
    EXPECT_EQ(UriUtils::encodeUri(""), "");
    EXPECT_EQ(UriUtils::percentEncodeIfNotValid("https://h/a%20b"), "https://h/a%20b");
    EXPECT_EQ(UriUtils::percentEncodeIfNotValid("https://h/a b"), "https://h/a%20b");
    EXPECT_EQ(UriUtils::percentEncodeIfNotValid(""), "");
}

// The host must equal the domain or end with a dot and the domain, regardless of case.
// "badexample.com" has the right ending but no dot before it, and "example.com.evil.net" has the
// domain in the wrong place. An empty domain matches nothing here.
TEST(UriUtilsDomains, CheckDomain) {
    struct Case {
        std::string url, domain;
        bool expected;
    } cases[] = {
        {"https://example.com/x", "example.com", true},
        {"https://EXAMPLE.com/x", "Example.COM", true},
        {"https://a.b.example.com/x", "example.com", true},
        {"https://badexample.com/x", "example.com", false},
        {"https://example.com.evil.net/x", "example.com", false},
        {"https://example.com/x", "", false},
        {"", "example.com", false},
        {"https://bad host/", "example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " / " + c.domain);
        EXPECT_EQ(UriUtils::checkDomain(c.url, c.domain), c.expected);
    }
}

// The lists hold, in this order, domains, complete URLs and URL prefixes, and one match in one of
// them is enough. With all three empty the URL is allowed. A complete URL must match exactly, so
// an entry with one more character does not help.
TEST(UriUtilsDomains, AllowList) {
    const std::string url = "https://cdn.example.com/pkg/a.7z";
    EXPECT_TRUE(UriUtils::urlIsAllowlisted({}, {}, {}, url));
    EXPECT_TRUE(UriUtils::urlIsAllowlisted({"other.net", "example.com"}, {}, {}, url));
    EXPECT_TRUE(UriUtils::urlIsAllowlisted({"other.net"}, {url}, {}, url));
    EXPECT_TRUE(UriUtils::urlIsAllowlisted({"other.net"}, {}, {"https://cdn.example.com/pkg/"}, url));
    EXPECT_FALSE(UriUtils::urlIsAllowlisted({"other.net"}, {url + "x"}, {"https://cdn.example.com/other/"}, url));
}

TEST(UriUtilsDomains, ReplaceDomainAndRedirect) {
    std::string out;
    // The port belongs to the old host and is dropped here, whereas redirectUriToRightCluster
    // below keeps it.
    EXPECT_TRUE(UriUtils::replaceDomain("https://eu.example.com:8443/a?b=1", "us.example.com", out));
    EXPECT_EQ(out, "https://us.example.com/a?b=1");
    // The user information may spell the host; only the host itself is replaced.
    EXPECT_TRUE(UriUtils::replaceDomain("https://eu.example.com@eu.example.com/a", "us.example.com", out));
    EXPECT_EQ(out, "https://eu.example.com@us.example.com/a");

    out = "old";
    // The host already lies under the new domain, so nothing is replaced. In this case, and for a
    // URL that is empty or does not parse, the output keeps its old text.
    EXPECT_FALSE(UriUtils::replaceDomain("https://a.example.com/", "example.com", out));
    EXPECT_FALSE(UriUtils::replaceDomain("https://a b/", "example.com", out));
    EXPECT_FALSE(UriUtils::replaceDomain("", "example.com", out));
    EXPECT_EQ(out, "old");
    // This call returns false as well but does write the input URL to the output, so false alone
    // does not mean that the output is unchanged.
    EXPECT_FALSE(UriUtils::replaceDomain("https://EU.example.com/a", "us.example.com", out));
    EXPECT_EQ(out, "https://EU.example.com/a");

    EXPECT_EQ(UriUtils::redirectUriToRightCluster("https://eu.example.com:8443/a?b=1", "https://US.example.com/x"),
              "https://us.example.com:8443/a?b=1");
    // When the first URL does not parse, none of it survives: the result is only "//" and the
    // lower-cased host of the second.
    EXPECT_EQ(UriUtils::redirectUriToRightCluster("https://h/a b", "https://us.example.com/x"), "//us.example.com");
}

// For a path action a slash is added only where neither side brings one: "/x" and "y" give "/x/y",
// while "/x/" and "/y" keep both slashes. A base of just "/" merges with the slash of the action.
// A query action is appended to a base without a final slash, but replaces a base that ends in
// one.
TEST(UriUtilsMerge, BaseAndAction) {
    struct Case {
        std::string base, action, merged;
    } cases[] = {
        {"/", "/a", "/a"},
        {"/", "a", "/a"},
        {"https://h/x/", "?q=1", "?q=1"},
        {"https://h/x", "?q=1", "https://h/x?q=1"},
        {"/x/", "/y", "/x//y"},
        {"/x", "", "/x"},
        {"/x/", "y", "/x/y"},
        {"/x", "y", "/x/y"},
        {"", "y", "/y"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " + " + c.action);
        EXPECT_EQ(UriUtils::mergeActionUri(c.base, c.action), c.merged);
    }
}

// The text must begin with "<", so even one leading space gives an empty result. It ends at the
// first ">", as "<a>b>" shows with "a", and without a closing bracket nothing is returned.
TEST(UriUtilsLinkHeader, TakesTheUrlBetweenTheBrackets) {
    EXPECT_EQ(UriUtils::parseLinkHeader("<https://h/items?page=2>; rel=\"next\""), "https://h/items?page=2");
    EXPECT_EQ(UriUtils::parseLinkHeader("<a>b>"), "a");
    EXPECT_EQ(UriUtils::parseLinkHeader("<>"), "");
    EXPECT_EQ(UriUtils::parseLinkHeader(" <https://h/>"), "");
    EXPECT_EQ(UriUtils::parseLinkHeader("https://h/"), "");
    EXPECT_EQ(UriUtils::parseLinkHeader("<https://h/"), "");
    EXPECT_EQ(UriUtils::parseLinkHeader(""), "");
}

}  // namespace
