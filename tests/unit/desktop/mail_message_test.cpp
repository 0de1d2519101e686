#include "desktop/mail_message.h"

#include <gtest/gtest.h>

namespace morvak {
namespace {

TEST(MailMessage, UriOfTheExampleByteForByte) {
    const std::string subject = mail::subject("a b.txt");
    const std::string body = mail::body("a b.txt", "L/s/k1");
    EXPECT_EQ(subject, "Shared file: a b.txt");
    EXPECT_EQ(body, "Here is the file \"a b.txt\":\n\nL/s/k1\n");
    EXPECT_EQ(mail::mailto_uri(subject, body),
              "mailto:?subject=Shared%20file%3A%20a%20b.txt"
              "&body=Here%20is%20the%20file%20%22a%20b.txt%22%3A%0A%0AL/s/k1%0A");
}

TEST(MailMessage, EncodingKeepsOnlyTheUnreservedSetAndSlash) {
    EXPECT_EQ(mail::percent_encode("AZaz09_.-~/"), "AZaz09_.-~/");
    EXPECT_EQ(mail::percent_encode("\xC3\xA9"), "%C3%A9");
    // Characters that would change the URI's structure stay data.
    EXPECT_EQ(mail::percent_encode("&=?#%+:@\"\r\n\t'"), "%26%3D%3F%23%25%2B%3A%40%22%0D%0A%09%27");
    EXPECT_EQ(mail::percent_encode(std::string("\x00\x7F\xFF", 3)), "%00%7F%FF");
    EXPECT_EQ(mail::percent_encode(""), "");
}

TEST(MailMessage, EmptyLinkEndsInThreeLineFeeds) {
    EXPECT_EQ(mail::body("f", ""), "Here is the file \"f\":\n\n\n");
}

} // namespace
} // namespace morvak
