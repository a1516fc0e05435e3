#include "internal/spec/restapi/embedded_spec.h"

#include <gtest/gtest.h>

#include "internal/spec/runtime/json.h"

namespace spec::restapi {
namespace {

namespace rt = ::spec::runtime;

TEST(EmbeddedSpecTest, DocumentTopLevel) {
  auto doc = rt::ParseJSON(SwaggerJSON);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // Indented by two blanks, the top-level keys in their order.
  size_t at = 0;
  for (const char* key : {"schemes", "swagger", "info", "host", "basePath", "paths", "definitions"}) {
    auto pos = SwaggerJSON.find(std::string("\n  \"") + key + "\": ");
    ASSERT_NE(pos, std::string_view::npos) << key;
    EXPECT_GT(pos, at) << key;
    at = pos;
  }
  EXPECT_EQ(doc->Find("swagger")->string_value(), "2.0");
  EXPECT_EQ(doc->Find("basePath")->string_value(), "/");
  EXPECT_EQ(doc->Find("schemes")->Dump(), R"(["https","http"])");
  EXPECT_EQ(doc->Find("info")->Dump(),
            R"({"description":"Zelvo User Radidi API","title":"Zelvo User Radidi API","version":"1.0.0"})");
  EXPECT_EQ(doc->Find("host")->string_value().substr(doc->Find("host")->string_value().find(':')), ":9780");
  for (const char* absent : {"consumes", "produces", "securityDefinitions", "security"})
    EXPECT_EQ(doc->Find(absent), nullptr) << absent;
}

TEST(EmbeddedSpecTest, FlatCopyNamesInlineObjects) {
  auto doc = rt::ParseJSON(SwaggerJSON);
  auto flat = rt::ParseJSON(FlatSwaggerJSON);
  ASSERT_TRUE(doc.has_value() && flat.has_value());
  EXPECT_EQ(*doc->Find("paths"), *flat->Find("paths"));
  const auto* defs = doc->Find("definitions");
  const auto* flat_defs = flat->Find("definitions");
  // Every definition stays as it is; the inline data object gets a name besides.
  for (const auto& [name, schema] : defs->object()) {
    ASSERT_NE(flat_defs->Find(name), nullptr) << name;
    EXPECT_EQ(*flat_defs->Find(name), schema) << name;
  }
  EXPECT_EQ(defs->Find("CredentialsMigrationResponseAO1Data"), nullptr);
  const auto* hoisted = flat_defs->Find("CredentialsMigrationResponseAO1Data");
  ASSERT_NE(hoisted, nullptr);
  EXPECT_EQ(*hoisted, *defs->Find("CredentialsMigrationResponse")->Find("allOf")->array()[1]
                           .Find("properties")
                           ->Find("data"));
}

}  // namespace
}  // namespace spec::restapi
