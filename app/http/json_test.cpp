/*
 * Tests the output conventions of EncodeJSON, and the accepted bodies, binding failures, truncated
 * bodies and deeply nested input of BindStringList.
 */
#include "app/http/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/util/panic.hpp"

namespace {

using nlohmann::json;

TEST(EncodeJSON, Conventions) {
  struct Case {
    const char* name;
    json in;
    std::string want;
  };
  // Keys are sorted by bytes: "B" (0x42) comes before "a", and the UTF-8 "é" (lead byte 0xC3)
  // comes after every ASCII key.
  const Case cases[] = {
      {"compact, line feed", {{"ack", true}}, "{\"ack\":true}\n"},
      {"keys in byte order", {{"path", "p"}, {"originalSize", 3}, {"id", "1"}, {"compressedSize", 2}},
       "{\"compressedSize\":2,\"id\":\"1\",\"originalSize\":3,\"path\":\"p\"}\n"},
      {"upper case before lower, ASCII before UTF-8", {{"b", 1}, {"B", 2}, {"\xC3\xA9", 3}, {"a", 4}},
       "{\"B\":2,\"a\":4,\"b\":1,\"\xC3\xA9\":3}\n"},
      {"html characters escaped", {{"s", "<a&b>"}}, "{\"s\":\"\\u003ca\\u0026b\\u003e\"}\n"},
      {"html characters in keys", {{"<k>", 1}}, "{\"\\u003ck\\u003e\":1}\n"},
      {"line separators escaped", {{"s", "a\xE2\x80\xA8" "b\xE2\x80\xA9"}}, "{\"s\":\"a\\u2028b\\u2029\"}\n"},
      {"invalid UTF-8 replaced", {{"s", "a\xFF" "b"}}, "{\"s\":\"a\xEF\xBF\xBD" "b\"}\n"},
      {"control characters", {{"s", "a\nb\"c\\"}}, "{\"s\":\"a\\nb\\\"c\\\\\"}\n"},
      {"64-bit sizes", {{"n", INT64_MAX}, {"m", -1}}, "{\"m\":-1,\"n\":9223372036854775807}\n"},
      {"lists", {{"files", json::array({json::object({{"id", "1"}}), json::object()})}},
       "{\"files\":[{\"id\":\"1\"},{}]}\n"},
  };
  for (const auto& c : cases) {
    std::string got = http::EncodeJSON(c.in);
    EXPECT_EQ(got, c.want) << c.name;
    // What the client reads back is the original text.
    if (std::string(c.name) != "invalid UTF-8 replaced") {
      EXPECT_EQ(json::parse(got), c.in) << c.name;
    }
  }
}

TEST(BindStringList, Accepted) {
  struct Case {
    std::string body;
    std::vector<std::string> want;
  };
  // The key matches in any letter case, and text after the first value is ignored. Of two matching
  // keys the last one wins, other keys are ignored, and null or missing values give empty results.
  const Case cases[] = {
      {R"({"ids":["1","2"]})", {"1", "2"}},
      {R"({"IDS":["1"]})", {"1"}},
      {R"({"iDs":["x"]})", {"x"}},
      {R"(  {"ids":["1"]}  trailing bytes that are no JSON)", {"1"}},
      {R"({"ids":["1"]}{"ids":["2"]})", {"1"}},
      {R"({"ids":["a"],"IDS":["b"]})", {"b"}},
      {R"({"other":1,"paths":[2]})", {}},
      {R"({"ids":null})", {}},
      {R"({})", {}},
      {R"({"ids":[]})", {}},
      {R"({"ids":[null,"a"]})", {"", "a"}},
      {R"({"ids":["\u003c/\u00e9"]})", {"</\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::BindStringList(c.body, "ids"), c.want) << c.body;
  }
}

// Each body must raise util::Panic. These include empty or blank bodies, broken JSON and a top
// level that isn't an object. They also include a value under the key, matched in any case, that
// isn't a list of texts.
TEST(BindStringList, BindingFailuresRaise) {
  const std::string bodies[] = {
      "",
      "   \n",
      "{",
      "nonsense",
      R"(["a"])",
      "null",
      R"("ids")",
      "12",
      R"({"ids":[1,2]})",
      R"({"ids":"a"})",
      R"({"ids":{"a":"b"}})",
      R"({"ids":[["a"]]})",
      R"({"ids":[true]})",
      R"({"IDS":[1]})",
  };
  for (const auto& b : bodies) {
    EXPECT_THROW(http::BindStringList(b, "ids"), util::Panic) << b;
  }
}

TEST(BindStringList, EveryTruncationIsRefused) {
  const std::string full = R"({"paths":["/a/b.png","c"]})";
  ASSERT_EQ(http::BindStringList(full, "paths"), (std::vector<std::string>{"/a/b.png", "c"}));
  // Every prefix, from the empty text to one byte short, must fail; none may bind a partial list.
  for (size_t n = 0; n < full.size(); ++n) {
    EXPECT_THROW(http::BindStringList(full.substr(0, n), "paths"), util::Panic) << full.substr(0, n);
  }
}

TEST(BindStringList, DeepNestingIsRefusedWithoutCrashing) {
  const size_t depth = 200000;
  // Nests 200000 brackets under the key, and also sends an unclosed run at top level; the test
  // requires a binding failure rather than a crash.
  std::string body = "{\"ids\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  EXPECT_THROW(http::BindStringList(body, "ids"), util::Panic);
  EXPECT_THROW(http::BindStringList(std::string(depth, '['), "ids"), util::Panic);
}

}  // namespace
