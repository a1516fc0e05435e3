// The client generated from testdata/client.json: what its parameter records
// write into the request and how its readers take an answer.
#include <gtest/gtest.h>

#include "lib/records/io.h"
#include "tools/apigen/client/idle/idle.h"
#include "tools/apigen/client/things/things.h"

namespace apigen_client::things {
namespace {

namespace oa = ::lib::openapi;
namespace m = ::apigen_client_models;

// Writes the operation's request and answers with `answer`, unsent.
class FakeTransport final : public oa::ClientTransport {
 public:
  lib::Result<oa::AnswerPtr> Submit(const oa::ClientOperation& op) override {
    seen = op;
    request = oa::ClientRequest();
    if (auto err = op.Params->WriteToRequest(request, oa::Formats::Default())) return lib::Fail(err);
    oa::ClientResponse resp(status, "", {}, answer);
    return op.Reader->ReadResponse(resp, *lib::records::JSONConsumer());
  }
  oa::ClientOperation seen;
  oa::ClientRequest request;
  int status = 200;
  std::string answer;
};

TEST(ApigenClientTest, ParametersAndAnswers) {
  auto t = std::make_shared<FakeTransport>();
  ClientServicePtr c = New(t, nullptr);

  // Without a body; the query flag only when set.
  t->answer = R"({"code":7,"msg":"m","name":"n","kind":"z"})";
  auto fetched = c->FetchThing(nullptr);
  ASSERT_TRUE(fetched) << fetched.error().Text();
  EXPECT_TRUE(t->request.QueryParams().empty());
  EXPECT_FALSE(t->request.Body());
  EXPECT_EQ(t->request.Timeout(), std::chrono::seconds(30));
  EXPECT_EQ(t->seen.ID, "FetchThing");
  EXPECT_EQ(t->seen.PathPattern, "/v1/thing/fetch");
  const m::Pair& pair = *(*fetched)->GetPayload();
  EXPECT_EQ(pair.Code->number_text(), "7");
  EXPECT_EQ(pair.Kind, "z");  // read as sent, not validated
  EXPECT_EQ((*fetched)->String(), R"([POST /v1/thing/fetch][200] fetchThingOK {"code":7,"msg":"m","name":"n","kind":"z"})");
  auto p = std::make_shared<FetchThingParams>();
  p->WithVerbose(false);
  ASSERT_TRUE(c->FetchThing(p));
  EXPECT_EQ(t->request.QueryParams().at("verbose"), std::vector<std::string>{"false"});
  EXPECT_EQ(t->request.Timeout(), oa::Duration::zero());

  // With a body; another status is the API error.
  auto body = std::make_shared<m::Item>(m::Item{.Name = "x", .Count = 2});
  t->status = 500;
  auto posted = NewPostThingParams();
  posted->SetPayload(body);
  auto failed = c->PostThing(posted);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "[POST /v1/thing] PostThing (status 500): {}");
  ASSERT_TRUE(t->request.Body());
  std::string sent;
  ASSERT_FALSE(lib::records::JSONProducer()->Produce(&sent, *t->request.Body()));
  EXPECT_EQ(sent, "{\"name\":\"x\",\"count\":2}\n");

  // A group declared by its tag alone has a client and nothing else.
  idle::ClientServicePtr none = idle::New(t, nullptr);
  none->SetTransport(nullptr);
}

TEST(ApigenClientTest, ListBodyAndTwoMethodsOnOnePath) {
  auto t = std::make_shared<FakeTransport>();
  ClientServicePtr c = New(t, nullptr);
  t->answer = R"({"code":1,"data":{"name":"n"}})";
  auto sent = [&]() -> std::string {
    if (!t->request.Body()) return "none";
    std::string out;
    EXPECT_FALSE(lib::records::JSONProducer()->Produce(&out, *t->request.Body()));
    return out;
  };

  // A bare JSON array; an absent list sends nothing, an empty one [].
  auto p = NewPutThingsParams();
  auto put = c->PutThings(p);
  ASSERT_TRUE(put) << put.error().Text();
  EXPECT_EQ(t->seen.Method, "PUT");
  EXPECT_EQ(sent(), "none");
  EXPECT_EQ((*put)->GetPayload()->Data->Name, "n");
  p->WithThings(std::make_shared<std::vector<std::optional<m::Item>>>());
  ASSERT_TRUE(c->PutThings(p));
  EXPECT_EQ(sent(), "[]\n");
  p->Things->push_back(m::Item{.Name = "a"});
  p->Things->push_back(std::nullopt);
  ASSERT_TRUE(c->PutThings(p));
  EXPECT_EQ(sent(), "[{\"name\":\"a\"},null]\n");

  // The path of PostThing under PUT, with a query flag and a body.
  auto u = NewUpdateThingParams();
  u->WithDryRun(true).WithPayload(std::make_shared<m::Item>(m::Item{.On = true}));
  auto updated = c->UpdateThing(u);
  ASSERT_TRUE(updated) << updated.error().Text();
  EXPECT_EQ(t->seen.ID, "UpdateThing");
  EXPECT_EQ(t->seen.Method, "PUT");
  EXPECT_EQ(t->seen.PathPattern, "/v1/thing");
  EXPECT_EQ(t->request.QueryParams().at("dry_run"), std::vector<std::string>{"true"});
  EXPECT_EQ(sent(), "{\"on\":true}\n");
  t->status = 204;
  EXPECT_EQ(c->UpdateThing(u).error().Text(), "[PUT /v1/thing] UpdateThing (status 204): {}");
}

}  // namespace
}  // namespace apigen_client::things
