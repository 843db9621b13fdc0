#include "log/JsonText.h"

#include <gtest/gtest.h>

namespace commonutil {
namespace {

TEST(JsonTextTest, SetJsonStringMemberWritesStyledText) {
    EXPECT_EQ(SetJsonStringMember(R"({"b":1,"a":[1,2]})", "k", "v"),
              "{\n   \"a\" : [ 1, 2 ],\n   \"b\" : 1,\n   \"k\" : \"v\"\n}\n");
    EXPECT_EQ(SetJsonStringMember(R"({"k":5})", "k", "new"), "{\n   \"k\" : \"new\"\n}\n");
    // Not an object: nothing set.
    EXPECT_EQ(SetJsonStringMember("[1,2]", "k", "v"), "[ 1, 2 ]\n");
    // Parse failures: nothing set, the styled form of what was read comes back.
    EXPECT_EQ(SetJsonStringMember(R"({"a":1,)", "k", "v"), "{\n   \"a\" : 1\n}\n");
    EXPECT_EQ(SetJsonStringMember("5", "k", "v"), "5\n");
    EXPECT_EQ(SetJsonStringMember("", "k", "v"), "null\n");
}

}  // namespace
}  // namespace commonutil
