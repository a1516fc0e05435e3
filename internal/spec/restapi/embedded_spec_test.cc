/*
 * Parses both copies of the embedded API document and compares them with fixed expectations. Two
 * tests work on whole documents: the top-level text, and the flat copy against the written one.
 * The fixture tests go through a list of operations made afresh for each test from the written
 * document; its rows point into the parsed tree, so the tree has to stay in place while they are
 * used.
 */
#include "internal/spec/restapi/embedded_spec.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/records/json.h"

namespace spec::restapi {
namespace {

namespace rt = ::lib::records;

TEST(EmbeddedSpecTest, DocumentTopLevel) {
  auto doc = rt::ParseJSON(SwaggerJSON);
  ASSERT_TRUE(doc.has_value()) << doc.error().Text();
  // Indented by two blanks, the top-level keys in their order.
  size_t at = 0;
  for (const char* key : {"consumes", "produces", "schemes", "swagger", "info", "host", "basePath", "paths",
                          "definitions"}) {
    // The search text has a line break and exactly two blanks before the quote, so a nested key
    // indented by four does not match. The position must exceed the previous one, which is what
    // proves the order.
    auto pos = SwaggerJSON.find(std::string("\n  \"") + key + "\": ");
    ASSERT_NE(pos, std::string_view::npos) << key;
    EXPECT_GT(pos, at) << key;
    at = pos;
  }
  // Find gives null for an absent key; the ASSERT in the loop above has already stopped the test
  // if a key read here is missing, so the results are dereferenced directly.
  EXPECT_EQ(doc->Find("swagger")->string_value(), "2.0");
  EXPECT_EQ(doc->Find("basePath")->string_value(), "/");
  EXPECT_EQ(doc->Find("schemes")->Dump(), R"(["https","http"])");
  EXPECT_EQ(doc->Find("info")->Dump(),
            R"({"description":"Zelvo User Radidi API","title":"Zelvo User Radidi API","version":"1.0.0"})");
  // Compares the part from the first colon on, so the host name may change while the port may not.
  // Without a colon, find gives npos and substr throws, which fails the test.
  EXPECT_EQ(doc->Find("host")->string_value().substr(doc->Find("host")->string_value().find(':')), ":9780");
  // Every operation takes and gives JSON unless it says otherwise.
  EXPECT_EQ(doc->Find("consumes")->Dump(), R"(["application/json"])");
  EXPECT_EQ(doc->Find("produces")->Dump(), R"(["application/json"])");
  for (const char* absent : {"securityDefinitions", "security"})
    EXPECT_EQ(doc->Find(absent), nullptr) << absent;
}

TEST(EmbeddedSpecTest, FlatCopyNamesInlineObjects) {
  auto doc = rt::ParseJSON(SwaggerJSON);
  auto flat = rt::ParseJSON(FlatSwaggerJSON);
  ASSERT_TRUE(doc.has_value() && flat.has_value());
  EXPECT_EQ(*doc->Find("paths"), *flat->Find("paths"));
  const auto* defs = doc->Find("definitions");
  const auto* flat_defs = flat->Find("definitions");
  // Every definition stays as it is, but the batch assignment's items refer to
  // their named copy; the inline objects get a name besides.
  for (const auto& [name, schema] : defs->object()) {
    ASSERT_NE(flat_defs->Find(name), nullptr) << name;
    // Skipped after the presence check, since its items differ between the copies; the lines below
    // compare them separately.
    if (name == "BatchAssignNfcParam") continue;
    EXPECT_EQ(*flat_defs->Find(name), schema) << name;
  }
  const auto* items = flat_defs->Find("BatchAssignNfcParam")->Find("items");
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items->Dump(), R"({"$ref":"#/definitions/BatchAssignNfcParamItems0"})");
  ASSERT_NE(flat_defs->Find("BatchAssignNfcParamItems0"), nullptr);
  EXPECT_EQ(*flat_defs->Find("BatchAssignNfcParamItems0"), *defs->Find("BatchAssignNfcParam")->Find("items"));
  EXPECT_EQ(defs->Find("CredentialsMigrationResponseAO1Data"), nullptr);
  // Index 1 of allOf and the property data give the name ending in AO1Data. The loop above found
  // CredentialsMigrationResponse itself unchanged, so the flat copy holds this object twice:
  // inline and under its own name.
  const auto* hoisted = flat_defs->Find("CredentialsMigrationResponseAO1Data");
  ASSERT_NE(hoisted, nullptr);
  EXPECT_EQ(*hoisted, *defs->Find("CredentialsMigrationResponse")->Find("allOf")->array()[1]
                           .Find("properties")
                           ->Find("data"));
  // An inline object that is not an envelope's data is named after its property.
  const auto* holder = flat_defs->Find("PollNfcEnvResultCurrentUser");
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(*holder, *defs->Find("PollNfcEnvResult")->Find("properties")->Find("current_user"));
}

// One operation of the document as the routing and the bindings read it.
struct Operation {
  std::string method;  // as the document spells it: "get", "post", ...
  std::string path;
  const rt::JsonValue* op = nullptr;
  // An absent key and a value that is not text both come back as the empty string, so a test that
  // must tell them apart asks op->Find instead.
  std::string Text(std::string_view key) const {
    const auto* v = op->Find(key);
    return v && v->is_string() ? v->string_value() : std::string();
  }
  // The tag in lower case with blanks as "_", which names the operation package.
  std::string Group() const {
    // The first tag alone counts, and a missing or malformed list gives an empty group. A tag "Pin
    // Code" becomes "pin_code".
    const auto* tags = op->Find("tags");
    if (!tags || !tags->is_array() || tags->array().empty() || !tags->array()[0].is_string()) return {};
    std::string g = tags->array()[0].string_value();
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : g) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return g;
  }
};

// Yields one row per method under each path, so a path with get and put gives two rows. Every key
// under a path is taken as a method; a shared "parameters" entry would fail the method checks
// below. The rows keep pointers into doc, so doc must outlive them.
std::vector<Operation> Operations(const rt::JsonValue& doc) {
  std::vector<Operation> out;
  for (const auto& [path, item] : doc.Find("paths")->object())
    for (const auto& [method, op] : item.object()) out.push_back({method, path, &op});
  return out;
}

class DocumentPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = rt::ParseJSON(SwaggerJSON);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().Text();
    // The document goes into the member before the rows are made, because they point into it. A
    // failed ASSERT in SetUp makes gtest skip the test body.
    doc_ = std::move(*parsed);
    ops_ = Operations(doc_);
  }
  const Operation* Find(std::string_view method, std::string_view path) const {
    for (const auto& o : ops_)
      if (o.method == method && o.path == path) return &o;
    return nullptr;
  }
  rt::JsonValue doc_;
  std::vector<Operation> ops_;
};

TEST_F(DocumentPathsTest, Counts) {
  EXPECT_EQ(ops_.size(), 160u);
  EXPECT_EQ(doc_.Find("paths")->object().size(), 144u);
  std::map<std::string, int> methods, scopes, groups;
  int gated = 0, unbound = 0;
  for (const auto& o : ops_) {
    ++methods[o.method];
    ++scopes[o.op->Find("x-scope") ? o.Text("x-scope") : "none"];
    ++groups[o.Group()];
    gated += o.Group() == "test";
    // Adds 1 when the key is absent; the one such operation is GetUserFaceByToken, listed with an
    // empty binding in the rows test further down.
    unbound += o.op->Find("x-controller-method") == nullptr;
  }
  // Each of the three maps adds up to the 160 operations, for example 77 + 57 + 15 + 11 for the
  // methods. A new operation therefore changes the total, its method, its scope and its group
  // here, and the path count if its path is new.
  EXPECT_EQ(methods, (std::map<std::string, int>{{"post", 77}, {"get", 57}, {"put", 15}, {"delete", 11}}));
  EXPECT_EQ(scopes, (std::map<std::string, int>{
                        {"edit:user", 42}, {"view:user", 32}, {"edit:permission:owner", 1}, {"none", 85}}));
  EXPECT_EQ(groups, (std::map<std::string, int>{{"keyvane", 44}, {"nfc", 29}, {"face", 14}, {"fingerprint", 13},
                                                {"user_radidi", 10}, {"user_bt", 10}, {"test", 9}, {"system", 7},
                                                {"dorvik", 6}, {"lpr", 4}, {"pin_code", 4}, {"ipc", 3},
                                                {"qr_code", 3}, {"salt", 2}, {"zelvo_core", 1}, {"device", 1}}));
  EXPECT_EQ(gated, 9);
  EXPECT_EQ(unbound, 1);
}

// Every operation carries what the router, the slots and the bindings are
// generated from; a slip in one of 160 hand-kept entries shows here.
TEST_F(DocumentPathsTest, EveryOperationIsComplete) {
  // A binding to a controller outside this set fails below, so a new controller needs an entry
  // here.
  const std::set<std::string> controllers = {
      "SystemController", "NfcController", "UserAssetController", "LprController", "PinCodeController",
      "KeyvaneController", "FaceController", "QrCodeController", "UserBtController", "FingerprintController",
      "ConfigController", "HealthController", "ApplicationEventController"};
  std::set<int> slots;
  std::set<std::string> handlers;
  for (const auto& o : ops_) {
    SCOPED_TRACE(o.method + " " + o.path);
    EXPECT_TRUE(o.method == "get" || o.method == "post" || o.method == "put" || o.method == "delete");
    ASSERT_EQ(o.op->Find("tags")->array().size(), 1u);
    EXPECT_FALSE(o.Text("operationId").empty());
    // insert reports false for a key already present. The group is part of the key, so a short id
    // such as Get in salt has to be unique just inside its group.
    EXPECT_TRUE(handlers.insert(o.Group() + "." + o.Text("operationId")).second);
    const auto* slot = o.op->Find("x-slot");
    ASSERT_TRUE(slot && slot->is_number());
    EXPECT_TRUE(slots.insert(std::stoi(slot->number_text())).second) << slot->number_text();
    ASSERT_NE(o.op->Find("responses"), nullptr);
    EXPECT_NE(o.op->Find("responses")->Find("200"), nullptr);
    if (const auto* scope = o.op->Find("x-scope")) {
      ASSERT_TRUE(scope->is_string());
      EXPECT_TRUE(scope->string_value() == "edit:user" || scope->string_value() == "view:user" ||
                  scope->string_value() == "edit:permission:owner")
          << scope->string_value();
    }
    if (const auto* bound = o.op->Find("x-controller-method")) {
      ASSERT_TRUE(bound->is_string());
      const auto& text = bound->string_value();
      auto dot = text.find('.');
      ASSERT_NE(dot, std::string::npos) << text;
      EXPECT_TRUE(controllers.count(text.substr(0, dot))) << text;
      // For "NfcController.LocateDevice" the dot is at 13 and the length 26, so 26 > 14 holds;
      // "NfcController." with nothing after the dot has length 14 and fails.
      EXPECT_GT(text.size(), dot + 1) << text;
    }
    // The path parameters are the template's names, in order, as required text;
    // the revision of the Bluetooth key set alone is a signed 64-bit number.
    std::vector<std::string> in_template, declared;
    // For "/api/v1/test/config/{key}" the brace opens at 20 and closes at 24, so substr(21, 3)
    // gives "key". The search then goes on from 21 for further placeholders.
    for (size_t at = o.path.find('{'); at != std::string::npos; at = o.path.find('{', at + 1))
      in_template.push_back(o.path.substr(at + 1, o.path.find('}', at) - at - 1));
    // Without a parameter list declared stays empty, so the comparison at the end then demands a
    // path without placeholders.
    if (const auto* params = o.op->Find("parameters")) {
      for (const auto& p : params->array()) {
        if (p.Find("in")->string_value() != "path") continue;
        declared.push_back(p.Find("name")->string_value());
        if (o.Text("operationId") == "SetUserBtRevision") {
          EXPECT_EQ(p.Find("type")->string_value(), "integer");
          EXPECT_EQ(p.Find("format")->string_value(), "int64");
        } else {
          EXPECT_EQ(p.Find("type")->string_value(), "string");
        }
        ASSERT_NE(p.Find("required"), nullptr);
        EXPECT_TRUE(p.Find("required")->bool_value());
      }
    }
    EXPECT_EQ(declared, in_template);
  }
  // 160 distinct numbers with lowest 1 and highest 160 leave no gap, so the slots are exactly 1 to
  // 160. One more operation has to take 161 and raise these bounds.
  EXPECT_EQ(slots.size(), 160u);
  EXPECT_EQ(*slots.begin(), 1);
  EXPECT_EQ(*slots.rbegin(), 160);
}

TEST_F(DocumentPathsTest, RowsThatDifferFromTheRule) {
  struct Row {
    const char* method;
    const char* path;
    const char* operation_id;
    const char* group;
    int slot;
    const char* bound;  // "" for none
  };
  // The four spellings that are not one upper camel word, bindings across
  // groups, the unbound operation and both ends of the slot order.
  const Row rows[] = {
      {"put", "/api/v1/user_radidi/keyvane/{uniqueId}/assign", "Assign Keyvane", "keyvane", 3,
       "KeyvaneController.AssignKeyvane"},
      {"put", "/api/v1/user_radidi/keyvane/batch_assign", "Batch Assign Keyvane", "keyvane", 7,
       "KeyvaneController.BatchAssignKeyvane"},
      {"get", "/api/v1/user_radidi/keyvane/{uniqueId}", "GetKeyvaneByUniqueId", "keyvane", 68,
       "KeyvaneController.GetKeyvane"},
      {"get", "/api/v1/user_radidi/fingerprint/user/{user_id}", "GetFingerprintsByUserId", "fingerprint", 57,
       "FingerprintController.GetFingerprintsByUserId"},
      {"get", "/api/v1/user_radidi/face/get_by_token/{token}", "GetUserFaceByToken", "face", 77, ""},
      {"get", "/api/v1/user_radidi/salt", "Get", "salt", 49, "UserAssetController.GetSalt"},
      {"post", "/api/v1/user_radidi/user_credential_keys/provision", "ProvisionUserCredentialKey", "salt", 117,
       "LprController.ProvisionCommonKeys"},
      {"post", "/api/v1/user_radidi/device/{device_id}/locate", "LocateDevice", "device", 101,
       "NfcController.LocateDevice"},
      {"get", "/api/v1/health", "GetDetailedHealth", "system", 53, "HealthController.GetDetailedHealth"},
      {"get", "/api/v1/test/config/{key}", "GetConfigValue", "test", 52, "ConfigController.GetConfigValue"},
      {"post", "/api/dorvik/applicationEvents/{eventName}", "ApplicationEvents", "zelvo_core", 2,
       "ApplicationEventController.ApplicationEvents"},
      {"post", "/api/v1/user_radidi/user_bt", "AddUserBts", "user_bt", 1, "UserBtController.AddUserBts"},
      {"post", "/api/v1/user_radidi/face/migration/file", "UploadMigrationFaceFile", "face", 160,
       "FaceController.UploadMigrationFaceFile"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    const auto* o = Find(r.method, r.path);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Text("operationId"), r.operation_id);
    EXPECT_EQ(o->Group(), r.group);
    EXPECT_EQ(o->op->Find("x-slot")->number_text(), std::to_string(r.slot));
    EXPECT_EQ(o->Text("x-controller-method"), r.bound);
  }
}

// Only these operations take or give something other than JSON.
TEST_F(DocumentPathsTest, NonJSONMediaTypes) {
  std::map<std::string, std::string> consumes, produces;
  for (const auto& o : ops_) {
    for (auto [key, into] : {std::pair{"consumes", &consumes}, std::pair{"produces", &produces}}) {
      // An operation without its own list inherits the document's JSON default and adds nothing.
      // JSON entries are skipped, and two other types on one operation would be joined into one
      // text and fail the comparison.
      if (const auto* list = o.op->Find(key))
        for (const auto& t : list->array())
          if (t.string_value() != "application/json") (*into)[o.Text("operationId")] += t.string_value();
    }
  }
  EXPECT_EQ(consumes, (std::map<std::string, std::string>{{"CheckFaceImageQuality", "multipart/form-data"},
                                                          {"RegisterFace", "multipart/form-data"},
                                                          {"UploadMigrationFaceFile", "multipart/form-data"},
                                                          {"SetConfigValue", "text/plain"}}));
  EXPECT_EQ(produces, (std::map<std::string, std::string>{{"DumpGoroutine", "text/plain"},
                                                          {"DumpHeap", "text/plain"}}));
}

}  // namespace
}  // namespace spec::restapi
