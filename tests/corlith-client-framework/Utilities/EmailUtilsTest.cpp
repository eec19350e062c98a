/*
 * Checks how e-mail addresses are split, judged valid and filtered. Splitting looks only for the
 * first at sign and does not ask whether the address is valid, while filtering a list agrees with
 * the validity rules tested here. Long inputs run on a small stack, because matching recurses per
 * character and the length limit is what keeps that depth bounded.
 */
#include "Utilities/EmailUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/SmallStack.h"

using corlith::EmailUtils;

TEST(EmailUtilsTest, PartsSplitAtTheFirstAtSign) {
    struct Case {
        const char* text;
        const char* user;
        const char* host;
    };
    // Without an at sign both parts are empty; the text is not taken for a user name. With
    // several, the host keeps the later ones: "a@b@c" gives "a" and "b@c".
    const Case cases[] = {
        {"", "", ""},
        {"no at sign", "", ""},
        {"@x", "", "x"},
        {"a@b@c", "a", "b@c"},
        {"user@example.com", "user", "example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EmailUtils::getUserNameOfEmail(c.text), c.user);
        EXPECT_EQ(EmailUtils::getHostOfEmail(c.text), c.host);
    }
}

TEST(EmailUtilsTest, ValidityOfAddressForms) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Many cases come in pairs around one rule, so a change that loosens or tightens it shows up
    // at once: a hyphen is fine inside a label but not at its edges, a literal octet may be 255
    // but not 256, and a second at sign is allowed only between quotes.
    const Case cases[] = {
        {"simple", "user@example.com", true},
        {"upper case", "USER@EXAMPLE.COM", true},
        {"dots, plus and sub-domain", "first.last+tag@mail.example.co", true},
        {"other atom characters", "a!#$%&'*+/=?^_`{|}~-b@example.com", true},
        {"one-letter labels", "a@b.c", true},
        {"no at sign", "user.example.com", false},
        {"empty", "", false},
        {"single-label domain", "user@localhost", false},
        {"label starting with hyphen", "user@-example.com", false},
        {"label ending with hyphen", "user@example-.com", false},
        {"inner hyphen", "user@ex-ample.com", true},
        {"leading dot", ".user@example.com", false},
        {"trailing dot", "user.@example.com", false},
        {"two dots", "us..er@example.com", false},
        {"unquoted blank", "john doe@example.com", false},
        // The quoted form admits a blank only when it is escaped.
        {"quoted escaped blank", "\"john\\ doe\"@example.com", true},
        {"quoted bare blank", "\"john doe\"@example.com", false},
        {"quoted at sign and comma", "\"a@b,c\"@example.com", true},
        {"quoted escaped quote", "\"a\\\"b\"@example.com", true},
        {"quoted bare quote", "\"a\"b\"@example.com", false},
        {"address literal", "user@[192.168.0.255]", true},
        {"address literal over 255", "user@[192.168.0.256]", false},
        {"address literal with tag", "user@[1.2.3.tag:x]", true},
        {"two at signs", "a@b@example.com", false},
        {"non-ASCII local part", "j\xC3\xB6rg@example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmailUtils::isValid(c.text), c.valid);
    }
}

TEST(EmailUtilsTest, LongTextsAreCheckedOnASmallStack) {
    // The matcher recurses once per character: an address may be 254 bytes long, and
    // nothing longer is run through it.
    const std::string domain = "@example.com";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The domain part is 12 bytes, so 242 letters reach 254 and 243 go over it. The quoted case
    // uses 240 letters plus two quotes for the same 254. The longer texts have a valid form and
    // fail only because of their length.
    const Case cases[] = {
        {"254 bytes", std::string(254 - domain.size(), 'a') + domain, true},
        {"254 bytes, quoted", "\"" + std::string(252 - domain.size(), 'q') + "\"" + domain, true},
        {"254 bytes, many labels",
         "a@" +
             [] {
                 // The loop stops at 125 labels, 250 bytes. With "cc" at the end and "a@" in front
                 // that makes 254, the longest accepted size, with as many labels as possible.
                 std::string labels;
                 while (labels.size() < 250) labels += "b.";
                 return labels + "cc";
             }(),
         true},
        {"255 bytes", std::string(255 - domain.size(), 'a') + domain, false},
        {"4000 bytes", std::string(4000 - domain.size(), 'a') + domain, false},
        {"4000 bytes, quoted", "\"" + std::string(3998 - domain.size(), 'q') + "\"" + domain, false},
        {"1 MiB", std::string(1 << 20, 'a') + domain, false},
    };
    for (const auto& c : cases) {
        // Traces the name and not the text, which can be over a mebibyte long.
        SCOPED_TRACE(c.name);
        // Starts as the opposite of what is expected, so a check that did not run cannot pass.
        bool valid = !c.valid;
        ASSERT_TRUE(testsupport::runOnSmallStack([&] { valid = EmailUtils::isValid(c.text); }));
        EXPECT_EQ(valid, c.valid);
    }
}

TEST(EmailUtilsTest, ValidEmailsKeepsOrderAndDuplicates) {
    EXPECT_TRUE(EmailUtils::validEmails({}).empty());
    const std::vector<std::string> mixed{"b@example.com", "bad", "a@example.com", "user@host", "b@example.com"};
    // "bad" has no at sign and "user@host" has a single-label domain, so both drop out. The
    // repeated address stays twice, and nothing is sorted.
    EXPECT_EQ(EmailUtils::validEmails(mixed),
              (std::vector<std::string>{"b@example.com", "a@example.com", "b@example.com"}));
}
