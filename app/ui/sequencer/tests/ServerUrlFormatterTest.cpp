/*
 * Checks that ServerUrlFormatter::formattingUrl keeps the outer non-empty labels around a fixed
 * run of asterisks, with its own results for single labels, a lowercase com, empty labels and a
 * scheme with a port.
 */
#include <gtest/gtest.h>

#include "ServerUrlFormatter.h"

TEST(ServerUrlFormatter, MasksEverythingButFirstAndLastLabel)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"p.q.r", "p********r"},
        {"p.q.com", "p********"},
        {"10.0.0.7", "10********7"},
        {"p", "p********p"},
        {"com", "com********"},
        {"p.COM", "p********COM"},
        {".p..r", "p********r"},
        {"a.b.c.d.e.f", "a********f"},
        {"https://p.q:8080", "https://p********q:8080"},
        {"", ""},
        {"...", ""},
    };
    for (const auto& c : cases) {
        const std::string masked = ServerUrlFormatter::formattingUrl(c.in);
        EXPECT_EQ(masked, c.out) << "input \"" << c.in << "\"";
        // Each result must also hold no dot, including the empty results for empty or all-dot
        // input.
        EXPECT_EQ(masked.find('.'), std::string::npos) << "input \"" << c.in << "\"";
    }
}
