// The JSON layer: target lists in the readable form, and typed lookups.
#include <gtest/gtest.h>

#include "json_text.h"

namespace {

using namespace zknet::json;

// Checks that TargetListText writes an array of unsigned tags as tab-indented JSON with one
// "instant_tag" object per element, and that the text parses back through Parse. It then checks
// that GetUInt32 and GetString accept only members of the right type and range, and that Parse
// rejects broken or empty input.
TEST(JsonTextTest, TargetLists)
{
    // A null pointer gives an empty string even with a nonzero count, unlike the "[]" of an empty
    // list.
    EXPECT_EQ(TargetListText(nullptr, 3), "");
    unsigned none[1] = {0};
    // A zero count gives an empty JSON array even though the pointer is valid.
    EXPECT_EQ(TargetListText(none, 0), "[]\n");
    unsigned tags[] = {5, 7};
    const std::string text = TargetListText(tags, 2);
    EXPECT_EQ(text, "[\n\t{\n\t\t\"instant_tag\": 5\n\t},\n\t{\n\t\t\"instant_tag\": 7\n\t}\n]\n");
    // Round trip: the written text must parse into an array whose second element holds the tag 7.
    auto parsed = Parse(text);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->is_array());
    uint32_t tag = 0;
    ASSERT_TRUE(GetUInt32((*parsed)[1], "instant_tag", tag));
    EXPECT_EQ(tag, 7u);
    // The largest 32-bit value must be written in full.
    unsigned big[] = {4294967295u};
    EXPECT_NE(TargetListText(big, 1).find("4294967295"), std::string::npos);
}

TEST(JsonTextTest, TypedLookups)
{
    auto v = Parse(R"({"n": 3, "f": 4.0, "half": 4.5, "neg": -1, "huge": 4294967296, "s": "x", "b": true})");
    ASSERT_TRUE(v.has_value());
    struct Case {
        const char* key;
        bool ok;
        uint32_t value;
    };
    // 4.0 passes as 4 because it is whole. 4.5, -1 and 4294967296 (one past the 32-bit maximum)
    // fail, as do a string, a bool and an absent key.
    for (const Case& c : std::vector<Case>{{"n", true, 3},
                                           {"f", true, 4},
                                           {"half", false, 0},
                                           {"neg", false, 0},
                                           {"huge", false, 0},
                                           {"s", false, 0},
                                           {"b", false, 0},
                                           {"missing", false, 0}}) {
        uint32_t out = 0;
        EXPECT_EQ(GetUInt32(*v, c.key, out), c.ok) << c.key;
        if (c.ok) {
            EXPECT_EQ(out, c.value) << c.key;
        }
    }
    std::string s;
    EXPECT_TRUE(GetString(*v, "s", s));
    EXPECT_EQ(s, "x");
    EXPECT_FALSE(GetString(*v, "n", s));
    // A lookup by key on an array fails instead of finding anything.
    EXPECT_FALSE(GetString(Value::array(), "s", s));
    // Truncated text and empty text both yield no value.
    EXPECT_FALSE(Parse("[{").has_value());
    EXPECT_FALSE(Parse("").has_value());
}

}  // namespace
