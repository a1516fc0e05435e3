// The API document against the service that serves it: every operation of
// the served document, asked once by a console caller with a request built
// from the document (its required parameters, a smallest body its schema
// accepts), must answer a status the operation declares, in a media type it
// produces, with a body that its declared schema accepts. The whole service
// runs as one process on the test database beside its loopback peers; an
// operation that no part serves yet (501) is listed and passed over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/app/assembled_service.h"
#include "lib/ascii.h"
#include "lib/records/json.h"
#include "testing/api_schema.h"
#include "testing/postgres.h"

namespace api_conformance_test {
namespace {

namespace fs = std::filesystem;
using assembled_service::Reply;
using assembled_service::Service;
using lib::records::JsonValue;

constexpr std::string_view kMethods[] = {"get", "put", "post", "delete", "patch", "head", "options"};

std::string TextOf(const JsonValue* v) { return v && v->is_string() ? v->string_value() : std::string(); }

// The media type without parameters, in lower case.
std::string BaseType(std::string_view type) {
  std::string out(type.substr(0, type.find(';')));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The operation's own list of media types under key, else the document's.
std::vector<std::string> MediaTypes(const JsonValue& doc, const JsonValue& op, std::string_view key) {
  const JsonValue* list = op.Find(key);
  if (!list || !list->is_array() || list->array().empty()) list = doc.Find(key);
  std::vector<std::string> out;
  if (list && list->is_array())
    for (const auto& t : list->array())
      if (t.is_string()) out.push_back(BaseType(t.string_value()));
  return out;
}

bool Has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A value of a parameter outside the body: its first enumerated value, or
// one of its type.
std::string ParamValue(const JsonValue& p) {
  const JsonValue* source = TextOf(p.Find("type")) == "array" && p.Find("items") ? p.Find("items") : &p;
  if (const JsonValue* e = source->Find("enum"); e && e->is_array() && !e->array().empty()) {
    const JsonValue& first = e->array().front();
    return first.is_string() ? first.string_value() : first.Dump();
  }
  const std::string type = TextOf(source->Find("type"));
  if (type == "integer" || type == "number") return "1";
  if (type == "boolean") return "true";
  return "probe";
}

// One operation of the document and the request built for it.
struct Operation {
  std::string method;  // upper case
  std::string path;    // the template
  std::string id;
  const JsonValue* spec = nullptr;
  std::string target;
  std::string headers;
  std::string body;

  std::string Name() const { return id + " (" + method + " " + path + ")"; }
};

// The parameters of the operation: the path item's, replaced by the
// operation's own of the same name and place.
std::vector<const JsonValue*> Parameters(const JsonValue& item, const JsonValue& op) {
  std::vector<const JsonValue*> out;
  auto add = [&](const JsonValue* list) {
    if (!list || !list->is_array()) return;
    for (const auto& p : list->array()) {
      auto same = std::find_if(out.begin(), out.end(), [&](const JsonValue* q) {
        return TextOf(q->Find("name")) == TextOf(p.Find("name")) && TextOf(q->Find("in")) == TextOf(p.Find("in"));
      });
      if (same != out.end())
        *same = &p;
      else
        out.push_back(&p);
    }
  };
  add(item.Find("parameters"));
  add(op.Find("parameters"));
  return out;
}

// The request for the operation: every path parameter and every required
// query, header and form parameter with a value of its own, and a body
// (of the schema's smallest value) when the operation takes one.
Operation Build(const testing_support::ApiSchema& schemas, const std::string& path, const JsonValue& item,
                std::string_view method, const JsonValue& op) {
  Operation o;
  o.method = lib::UpperAscii(method);
  o.path = path;
  o.id = TextOf(op.Find("operationId"));
  o.spec = &op;
  std::string target = path, query;
  std::vector<std::pair<std::string, std::string>> form;  // name, value; a file's value is its content
  std::vector<std::string> files;
  for (const JsonValue* p : Parameters(item, op)) {
    const std::string name = TextOf(p->Find("name")), in = TextOf(p->Find("in"));
    const JsonValue* req = p->Find("required");
    const bool required = in == "path" || (req && req->is_bool() && req->bool_value());
    if (in == "body") {
      const JsonValue* schema = p->Find("schema");
      const std::vector<std::string> consumes = MediaTypes(schemas.doc(), op, "consumes");
      if (!consumes.empty() && consumes.front() != "application/json") {
        o.body = "probe";
        o.headers += "Content-Type: " + consumes.front() + "\r\n";
      } else {
        o.body = schema ? schemas.Minimal(*schema).Dump() : "{}";
        o.headers += "Content-Type: application/json\r\n";
      }
      continue;
    }
    if (!required) continue;
    const std::string value = ParamValue(*p);
    if (in == "path") {
      const std::string slot = "{" + name + "}";
      if (auto at = target.find(slot); at != std::string::npos) target.replace(at, slot.size(), value);
    } else if (in == "query") {
      query += (query.empty() ? "?" : "&") + name + "=" + value;
    } else if (in == "header") {
      o.headers += name + ": " + value + "\r\n";
    } else if (in == "formData") {
      form.emplace_back(name, TextOf(p->Find("type")) == "file" ? "probe-file" : value);
      if (TextOf(p->Find("type")) == "file") files.push_back(name);
    }
  }
  if (!form.empty()) {
    const std::string boundary = "conformance-boundary";
    o.headers += "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n";
    for (const auto& [name, value] : form) {
      o.body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
      if (Has(files, name)) o.body += "; filename=\"" + name + ".bin\"\r\nContent-Type: application/octet-stream";
      o.body += "\r\n\r\n" + value + "\r\n";
    }
    o.body += "--" + boundary + "--\r\n";
  }
  if (!o.body.empty() || o.method != "GET") o.headers += "Content-Length: " + std::to_string(o.body.size()) + "\r\n";
  o.target = target + query;
  return o;
}

// The mismatches of one answer against what the operation declares.
std::vector<std::string> Mismatches(const testing_support::ApiSchema& schemas, const Operation& o, const Reply& r) {
  std::vector<std::string> out;
  if (r.status == 0) return {"no answer"};
  const JsonValue* responses = o.spec->Find("responses");
  const JsonValue* declared = responses ? responses->Find(std::to_string(r.status)) : nullptr;
  if (!declared && responses) declared = responses->Find("default");
  if (!declared) {
    std::string listed;
    if (responses && responses->is_object())
      for (const auto& [status, resp] : responses->object()) listed += (listed.empty() ? "" : ", ") + status;
    return {"status " + std::to_string(r.status) + " is not declared (declared: " + listed + "); body " + r.body};
  }
  const std::vector<std::string> produces = MediaTypes(schemas.doc(), *o.spec, "produces");
  const std::string type = BaseType(r.contentType);
  if (!r.contentType.empty() && !Has(produces, type))
    out.push_back("status " + std::to_string(r.status) + ": the media type \"" + r.contentType +
                  "\" is not one the operation produces");
  if (!r.body.empty() && r.contentType.empty())
    out.push_back("status " + std::to_string(r.status) + ": a body without a media type");
  const JsonValue* schema = declared->Find("schema");
  if (!schema) {
    if (!r.body.empty())
      out.push_back("status " + std::to_string(r.status) + ": a body where the document declares none: " + r.body);
    return out;
  }
  if (r.body.empty()) {
    out.push_back("status " + std::to_string(r.status) + ": no body where the document declares one");
    return out;
  }
  if (type != "application/json") {
    // A text answer is its own value; only a text schema declares it.
    const JsonValue* target = schema->Find("$ref") ? schemas.Resolve(*schema) : schema;
    if (!target || TextOf(target->Find("type")) != "string")
      out.push_back("status " + std::to_string(r.status) + ": a " + type + " answer where a record is declared");
    return out;
  }
  auto json = lib::records::ParseJSON(r.body);
  if (!json) {
    out.push_back("status " + std::to_string(r.status) + ": the body is not JSON: " + r.body);
    return out;
  }
  for (auto& m : schemas.Check(*schema, *json))
    out.push_back("status " + std::to_string(r.status) + ": " + m + "; body " + r.body);
  return out;
}

class ApiConformanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing_support::TestDatabase();
    if (!db_) {
      if (testing_support::DatabaseRequired()) FAIL() << "no test database";
      GTEST_SKIP() << "no PostgreSQL test cluster (UR_TEST_PGHOST unset)";
    }
    dir_ = fs::temp_directory_path() / ("ur-conformance-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    svc_ = std::make_unique<Service>(*db_, dir_);
    auto started = svc_->Start();
    ASSERT_TRUE(started) << started.message();
  }
  void TearDown() override {
    svc_.reset();
    fs::remove_all(dir_);
  }

  std::optional<testing_support::PgParams> db_;
  fs::path dir_;
  std::unique_ptr<Service> svc_;
};

TEST_F(ApiConformanceTest, EveryServedOperationAnswersAsItsDocumentDeclares) {
  // The document as the service serves it to its clients.
  Reply served = svc_->Call("GET", "/swagger.json");
  ASSERT_EQ(served.status, 200) << served.body;
  ASSERT_TRUE(served.json.is_object()) << served.body;
  const testing_support::ApiSchema schemas(std::move(served.json));
  const JsonValue* paths = schemas.doc().Find("paths");
  ASSERT_TRUE(paths && paths->is_object());

  std::vector<std::string> skipped;
  int asked = 0, conforming = 0;
  for (const auto& [path, item] : paths->object()) {
    for (std::string_view method : kMethods) {
      const JsonValue* op = item.Find(method);
      if (!op || !op->is_object()) continue;
      const Operation o = Build(schemas, path, item, method, *op);
      // Its own media types or else the document's.
      for (const char* key : {"consumes", "produces"})
        if (MediaTypes(schemas.doc(), *op, key).empty()) ADD_FAILURE() << o.Name() << ": no " << key << " resolve";
      ++asked;
      const Reply r = svc_->Send(o.method, o.target, o.headers, o.body);
      if (r.status == 501) {
        skipped.push_back(o.id);
        continue;
      }
      const std::vector<std::string> wrong = Mismatches(schemas, o, r);
      for (const auto& w : wrong) ADD_FAILURE() << o.Name() << ": " << w;
      conforming += wrong.empty();
    }
  }
  std::string list;
  for (const auto& id : skipped) list += (list.empty() ? "" : ", ") + id;
  std::cout << "[ CONFORM  ] " << asked << " operations asked, " << conforming << " answered as declared, "
            << skipped.size() << " answered 501 and were passed over: " << list << std::endl;
  RecordProperty("not_implemented", list);
  // Passing over everything would prove nothing.
  EXPECT_GT(asked - static_cast<int>(skipped.size()), asked / 2) << svc_->Output();
}

}  // namespace
}  // namespace api_conformance_test
