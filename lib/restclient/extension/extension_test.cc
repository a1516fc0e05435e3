/*
 * Exercises the envelope middlewares end to end against a scripted HTTP peer, then the envelope
 * record on its own. The fixture owns the peer and a log capture; a test scripts replies, builds a
 * client with a success rule, sends a request and compares the outcome, the caller's record and
 * the captured warnings. Replies have to be scripted before the request that takes them. The later
 * tests feed raw bodies straight to UnmarshalJSON and look at the fields and coded errors that
 * come out.
 */
#include "lib/restclient/extension/extension.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <source_location>

#include "lib/log/logger.h"
#include "lib/logger/logger.h"
#include "lib/records/codec.h"
#include "testing/fake_clock.h"
#include "testing/envelope_peer.h"

namespace lib::restclient::extension {
namespace {

namespace rt = lib::records;
using testing_support::CodeName;
using testing_support::EnvelopePeer;
using testing_support::LogCapture;
using testing_support::PeerReply;
using testing_support::PeerRequest;

// The caller's own record.
struct Rec {
  std::string Name;
  int64_t N = 0;

  // Absent keys leave their members as they were and null leaves the whole record alone, so a
  // record reused over several answers keeps older values. A wrong kind, such as a text where the
  // object should be, gives a type error that the envelope reports as CODE_UNMARSHAL_FAILED.
  lib::Error ReadJSON(const rt::JsonValue& v, const rt::FieldRef& where) {
    if (v.is_null()) return {};
    if (!v.is_object()) return rt::TypeError(v, where, "Rec");
    if (const auto* m = v.Find("name"))
      if (auto e = rt::Read(*m, Name, {"Rec", "name"})) return e;
    if (const auto* m = v.Find("n"))
      if (auto e = rt::Read(*m, N, {"Rec", "n"})) return e;
    return {};
  }
  void WriteJSON(rt::JsonWriter& w) const {
    w.BeginObject();
    w.Key("name");
    w.String(Name);
    w.Key("n");
    w.Int(N);
    w.EndObject();
  }
};

// The caller-aware interface over a program logger, so that the warnings
// reach the log capture under the program logger's name.
class ProgramLoggerView final : public lib::logger::Logger {
 public:
  explicit ProgramLoggerView(lib::log::LoggerPtr log) : log_(std::move(log)) {}
  // Wrap and WrapLevel drop the given name and level and hand out another view of the same log, so
  // the captured lines keep the one prefix "test/envelope: " that the tests compare against.
  lib::logger::LoggerPtr Wrap(std::string_view) const override { return std::make_shared<ProgramLoggerView>(log_); }
  lib::logger::LoggerPtr WrapLevel(std::string_view, lib::logger::Level) const override {
    return std::make_shared<ProgramLoggerView>(log_);
  }
  void Write(lib::logger::Level level, std::string message, const std::source_location& where) const override {
    log_->LogAt(level, std::move(message), where);
  }
  bool Passes(lib::logger::Level level) const override { return log_->Enabled(level); }

 private:
  lib::log::LoggerPtr log_;
};

// The hub's wider rule, as a client of the envelope brings its own.
bool WideRule(const CodeValue& code) {
  if (DefaultIsSuccessful(code)) return true;
  // An integer code makes get_if return null, so past the default rule only the text CODE_SUCCESS
  // can pass; the integer 2, for one, fails.
  const auto* s = std::get_if<std::string>(&code);
  return s && *s == "CODE_SUCCESS";
}

class EnvelopeClientTest : public ::testing::Test {
 protected:
  void Answer(std::vector<PeerReply> rs) { peer.Script(std::move(rs)); }
  // Both response steps are installed, and the status decides which one acts: below 400 the
  // envelope's code is judged, from 400 up the status error is made. That is why a 404 whose body
  // says code 1 still fails.
  ClientPtr MakeClient(IsSuccessfulFunc rule) {
    auto c = New();
    lib::logger::LoggerPtr logger = std::make_shared<ProgramLoggerView>(lib::log::NewForSubModule("test/envelope"));
    c->SetHostURL(peer.Base())
        .OnBeforeRequest(RestWrapResult2(std::move(rule)))
        .OnAfterResponse(RestParseResult(logger))
        .OnAfterResponse(RestErrorIfRespIsError(logger));
    return c;
  }
  std::vector<std::string> Warnings() const { return testing_support::Warnings(logs); }

  // Declared before the peer, so it is built first and destroyed last.
  LogCapture logs;
  EnvelopePeer peer;
};

TEST_F(EnvelopeClientTest, AnswersUnderEachRule) {
  struct Case {
    const char* name;
    PeerReply reply;
    std::string wantDefault;  // empty: success; "<name>": a coded error of that name; other: the error text
    std::string wantWide;
  };
  const std::string ok;
  // An integer code passes only when written as plain 1: the values 1.0, true and null read as 0
  // and fail under the name "0". The 204 and the text reply are not decoded at all, so the
  // envelope keeps its initial codeI of 0 and fails the same way. An escaped key still matches
  // code, while an escaped string value is kept as written and so differs from SUCCESS.
  Case cases[] = {
      {"int one", PeerReply::Json(200, R"({"code":1,"msg":"","data":{"name":"a","n":2}})"), ok, ok},
      {"SUCCESS", PeerReply::Json(200, R"({"code":"SUCCESS"})"), ok, ok},
      {"CODE_SUCCESS", PeerReply::Json(200, R"({"code":"CODE_SUCCESS"})"), "<CODE_SUCCESS>", ok},
      {"lower case", PeerReply::Json(200, R"({"code":"code_success"})"), "<code_success>", "<code_success>"},
      {"text one", PeerReply::Json(200, R"({"code":"1"})"), "<1>", "<1>"},
      {"fraction", PeerReply::Json(200, R"({"code":1.0})"), "<0>", "<0>"},
      {"flag", PeerReply::Json(200, R"({"code":true})"), "<0>", "<0>"},
      {"null code", PeerReply::Json(200, R"({"code":null})"), "<0>", "<0>"},
      {"int zero", PeerReply::Json(200, R"({"code":0})"), "<0>", "<0>"},
      {"escaped S", PeerReply::Json(200, R"({"code":"\u0053UCCESS"})"), "<\\u0053UCCESS>", "<\\u0053UCCESS>"},
      {"escaped key", PeerReply::Json(200, R"({"c\u006fde":1})"), ok, ok},
      {"msg null", PeerReply::Json(200, R"({"code":1,"msg":null})"), ok, ok},
      {"no code", PeerReply::Json(200, R"({"msg":"x"})"), "no code", "no code"},
      {"null body", PeerReply::Json(200, "null"), "no code", "no code"},
      {"msg number", PeerReply::Json(200, R"({"code":1,"msg":5})"), "<CODE_UNMARSHAL_FAILED>", "<CODE_UNMARSHAL_FAILED>"},
      {"array body", PeerReply::Json(200, "[1,2]"), "<CODE_UNMARSHAL_FAILED>", "<CODE_UNMARSHAL_FAILED>"},
      {"data misfit", PeerReply::Json(200, R"({"code":1,"data":"text"})"), "<CODE_UNMARSHAL_FAILED>",
       "<CODE_UNMARSHAL_FAILED>"},
      {"204", PeerReply{.status = 204}, "<0>", "<0>"},
      {"text 2xx", PeerReply::Text(200, R"({"code":1})"), "<0>", "<0>"},
      {"404 with code 1", PeerReply::Json(404, R"({"code":1})"), "<STATUS_ERROR>", "<STATUS_ERROR>"},
  };
  for (const auto& c : cases) {
    for (bool wide : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (wide ? " wide" : " default"));
      Answer({c.reply});
      auto client = MakeClient(wide ? IsSuccessfulFunc(WideRule) : IsSuccessfulFunc(DefaultIsSuccessful));
      Rec rec;
      Outcome o = client->R().SetResult(&rec).Get("/x");
      const std::string& want = wide ? c.wantWide : c.wantDefault;
      if (want.empty()) {
        ASSERT_FALSE(o.err) << o.err.Text();
        // The response's result is the caller's record, not the envelope.
        EXPECT_EQ(o.resp->Result().Get<Rec>(), &rec);
      } else if (want.front() == '<') {
        // Strips the angle brackets: "<STATUS_ERROR>" has 14 characters, so substr(1, 12) leaves
        // "STATUS_ERROR".
        EXPECT_EQ(CodeName(o.err), want.substr(1, want.size() - 2)) << o.err.Text();
      } else {
        ASSERT_TRUE(o.err);
        EXPECT_EQ(o.err.Text(), want);
        // An envelope without a code has nothing to name the error by, so "no code" must come
        // through as a plain error that AsCode does not find.
        EXPECT_FALSE(lib::errors::AsCode(o.err));
      }
    }
  }
}

TEST_F(EnvelopeClientTest, DataFillsTheTargetAndTextsAreThePeers) {
  auto client = MakeClient(DefaultIsSuccessful);
  Rec rec;
  Answer({PeerReply::Json(200, R"({"code":1,"msg":"","data":{"name":"a","n":2}})")});
  ASSERT_FALSE(client->R().SetResult(&rec).Get("/x").err);
  EXPECT_EQ(rec.Name, "a");
  EXPECT_EQ(rec.N, 2);

  struct Case {
    PeerReply reply;
    std::string text;     // the error's text
    std::string warning;  // what the client's logger says
  } cases[] = {
      {PeerReply::Json(200, R"({"code":"CODE_DEVICE_NOT_FOUND","msg":"device not found"})"),
       "CODE_DEVICE_NOT_FOUND: device not found, device not found",
       "GET failed, CODE_DEVICE_NOT_FOUND: device not found"},
      {PeerReply::Json(200, R"({"code":7})"), "7", "GET failed, 7"},
      {PeerReply::Text(500, "oops"), "STATUS_ERROR: http status error, http status: 500. Caused By: [500] oops",
       "GET failed, Wrong status 500: oops"},
      {PeerReply::Text(404, "not found"),
       "STATUS_ERROR: http status error, http status: 404. Caused By: [404] not found",
       "GET failed, Wrong status 404: not found"},
  };
  for (const auto& c : cases) {
    logs.Clear();
    Answer({c.reply});
    Outcome o = client->R().SetResult(&rec).Get("/x");
    ASSERT_TRUE(o.err);
    EXPECT_EQ(o.err.Text(), c.text);
    // Comparing the whole list also proves that a failed call is logged once, not by both response
    // steps.
    EXPECT_EQ(Warnings(), std::vector<std::string>{"test/envelope: " + c.warning});
  }
  // The status error under the coded one keeps the status and the body.
  Outcome o = client->R().Get("/x");
  // No reply was scripted for this request, so the test counts on the peer giving the 404 of the
  // last case again. As looks through the coded error to the statusError that caused it.
  auto status = lib::As<statusError>(o.err);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Status(), 404);
  EXPECT_EQ(status->Body(), "not found");

  // Data that does not fit, and a body that is not JSON at all.
  Answer({PeerReply::Json(200, R"({"code":1,"data":{"n":"x"}})")});
  o = client->R().SetResult(&rec).Get("/x");
  // Only the beginning is compared, because the text after "Caused By: " comes from the reader
  // that rejected the value.
  EXPECT_TRUE(o.err.Text().starts_with("CODE_UNMARSHAL_FAILED: unmarshal failed, unmarshal data failed. Caused By: "))
      << o.err.Text();
  Answer({PeerReply::Json(200, R"({"code":1,"msg":5})")});
  EXPECT_TRUE(client->R().Get("/x").err.Text().starts_with(
      "CODE_UNMARSHAL_FAILED: unmarshal failed, unmarshal msg failed. Caused By: "));
  // The four bodies are an object cut short, a byte that is not valid UTF-8, text after the end of
  // the object and a number with a leading zero. All must fail with the very text ParseJSON gives,
  // without a code wrapped around it.
  for (std::string bad : {std::string(R"({"code":1)"), std::string("{\"code\":1,\"msg\":\"\xff\"}"),
                          std::string(R"({"code":1} x)"), std::string(R"({"code":01})")}) {
    Answer({PeerReply::Json(200, bad)});
    o = client->R().SetResult(&rec).Get("/x");
    ASSERT_TRUE(o.err) << bad;
    EXPECT_FALSE(lib::errors::AsCode(o.err)) << o.err.Text();
    EXPECT_EQ(o.err.Text(), rt::ParseJSON(bad).error().Text());
  }
}

TEST_F(EnvelopeClientTest, WithoutTargetOnlyTheCodeDecides) {
  auto client = MakeClient(DefaultIsSuccessful);
  // The data would not fit any record; nobody reads it.
  Answer({PeerReply::Json(200, R"({"code":1,"data":{"n":"x"}})")});
  EXPECT_FALSE(client->R().Get("/x").err);
  // The same misfitting data under a failing code: the error is named 2 and not
  // CODE_UNMARSHAL_FAILED, so the data was not read here either.
  Answer({PeerReply::Json(200, R"({"code":2,"data":{"n":"x"}})")});
  EXPECT_EQ(CodeName(client->R().Get("/x").err), "2");
}

TEST_F(EnvelopeClientTest, RetriedRequestIsWrappedOnce) {
  auto client = MakeClient(DefaultIsSuccessful);
  // The null test comes first, so a try without a response neither asks for a retry here nor gets
  // dereferenced.
  client->SetRetryCount(2).AddRetryCondition([](const Response* r, const lib::Error&) {
    return r && r->StatusCode() == 503;
  });
  client->sleeper = std::make_shared<testing_support::FakeSleeper>();
  Answer({PeerReply::Text(503, "busy"), PeerReply::Json(200, R"({"code":1,"data":{"name":"b"}})")});
  Rec rec;
  Outcome o = client->R().SetResult(&rec).Get("/x");
  ASSERT_FALSE(o.err) << o.err.Text();
  EXPECT_EQ(rec.Name, "b");
  // A second wrap on the retry would make the first envelope the data target of another one.
  // Unwrapping once would then leave that envelope as the result, and this pointer comparison
  // would fail.
  EXPECT_EQ(o.resp->Result().Get<Rec>(), &rec);
  EXPECT_EQ(peer.peer().Requests().size(), 2u);
}

TEST(CodeResultTest, ReadsTheRawTopLevel) {
  auto r = WrapResult2(Target(), DefaultIsSuccessful);
  // The spaces around the object must be accepted, while those inside "extra" must survive, since
  // unknown values are kept as their raw text. Only total and extra count as unknown; code, msg
  // and data have their own members.
  ASSERT_FALSE(r->UnmarshalJSON(R"( {"code":1,"msg":"m","data":[1],"total":7,"extra":{"a": [1, 2]}} )"));
  EXPECT_EQ(r->msg, "m");
  EXPECT_EQ(r->GetUnknowns().size(), 2u);
  EXPECT_EQ(r->GetUnknowns().at("extra"), R"({"a": [1, 2]})");
  EXPECT_EQ(r->GetUnknownInt("total").value_or(-1), 7);
  EXPECT_EQ(r->GetUnknownInt64("total").value_or(-1), 7);
  EXPECT_TRUE(r->IsSuccessful());

  // A missing key: the coded error around "no <key>".
  auto missing = r->GetUnknownInt("pages");
  ASSERT_FALSE(missing);
  EXPECT_EQ(CodeName(missing.error()), "CODE_UNMARSHAL_FAILED");
  EXPECT_EQ(missing.error().Text(), "CODE_UNMARSHAL_FAILED: unmarshal failed, unmarshal failed. Caused By: no pages");
  // A value that is no integer is wrapped twice; one past 32 bits fails only the narrow reader.
  ASSERT_FALSE(r->UnmarshalJSON(R"({"code":1,"total":"x","big":1099511627776})"));
  auto bad = r->GetUnknownInt64("total");
  ASSERT_FALSE(bad);
  auto outer = lib::errors::AsCode(bad.error());
  // The reader's failure is already a coded error, and GetUnknownInt64 puts another one around it,
  // so the cause of the outer error must itself carry the code.
  auto inner = std::dynamic_pointer_cast<const lib::errors::withCode>(outer);
  ASSERT_TRUE(inner);
  EXPECT_EQ(CodeName(inner->Cause()), "CODE_UNMARSHAL_FAILED");
  EXPECT_FALSE(r->GetUnknownInt("big"));
  // 1099511627776 is 2 to the power of 40: it fits 64 bits but not an int, hence the failure of
  // the narrow reader just above.
  EXPECT_EQ(r->GetUnknownInt64("big").value_or(0), int64_t{1} << 40);
  // A new answer replaces everything the last one left.
  EXPECT_FALSE(r->GetUnknowns().contains("extra"));
  EXPECT_EQ(r->msg, "");
}

TEST(CodeResultTest, CodesAsWritten) {
  // Twenty nines exceed 64 bits and clamp to the nearest limit, while 1e2 is not plain digits and
  // reads as 0 rather than 100. In the last row the later duplicate key wins, and codeI must go
  // back to 0 although the first one had set it to 2.
  struct Case {
    std::string body;
    bool isStr;
    int64_t codeI;
    std::string codeS;
  } cases[] = {
      {R"({"code":-5})", false, -5, ""},
      {R"({"code":99999999999999999999})", false, std::numeric_limits<int64_t>::max(), ""},
      {R"({"code":-99999999999999999999})", false, std::numeric_limits<int64_t>::min(), ""},
      {R"({"code":1e2})", false, 0, ""},
      {R"({"code":{"a":1}})", false, 0, ""},
      {R"({"code":"a\"b\n"})", true, 0, R"(a\"b\n)"},
      {R"({"code":""})", true, 0, ""},
      {R"({"code":2,"code":"SUCCESS"})", true, 0, "SUCCESS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::optional<CodeValue> seen;
    auto r = WrapResult2(Target(), [&](const CodeValue& v) {
      seen = v;
      return false;
    });
    ASSERT_FALSE(r->UnmarshalJSON(c.body));
    EXPECT_EQ(r->isStrCode, c.isStr);
    EXPECT_EQ(r->codeI, c.codeI);
    EXPECT_EQ(r->codeS, c.codeS);
    // This call also runs the rule, which fills seen; the comparisons below dereference it and so
    // must stay after it.
    EXPECT_FALSE(r->IsSuccessful());
    // The rule sees the text for a string code, the integer otherwise.
    EXPECT_EQ(*seen, c.isStr ? CodeValue(c.codeS) : CodeValue(c.codeI));
    // CodeValue compares the kind as well as the value, so an empty text code is not equal to the
    // integer 0.
    EXPECT_EQ(r->GetCode(), *seen);
  }
}

TEST(CodeResultTest, CodedErrors) {
  CodeResult r;
  ASSERT_FALSE(r.UnmarshalJSON(R"({"code":"CODE_DEVICE_NOT_FOUND","msg":"device not found"})"));
  for (const lib::Error& err : {r.ToCodeError(), r.ToCodeErrorWithSource("cloud")}) {
    auto coded = std::dynamic_pointer_cast<const lib::errors::codeError>(lib::errors::AsCode(err));
    ASSERT_TRUE(coded);
    EXPECT_TRUE(std::dynamic_pointer_cast<const lib::errors::StringCode>(coded->Code()));
    EXPECT_EQ(coded->Code()->Name(), "CODE_DEVICE_NOT_FOUND");
    EXPECT_EQ(coded->Code()->Description(), "device not found");
    EXPECT_EQ(coded->Message(), "device not found");
    // The text is the same for both errors, so the source "cloud" can be seen through Source() but
    // not in the message.
    EXPECT_EQ(err.Text(), "CODE_DEVICE_NOT_FOUND: device not found, device not found");
  }
  auto plain = std::dynamic_pointer_cast<const lib::errors::codeError>(lib::errors::AsCode(r.ToCodeError()));
  auto sourced =
      std::dynamic_pointer_cast<const lib::errors::codeError>(lib::errors::AsCode(r.ToCodeErrorWithSource("cloud")));
  EXPECT_EQ(plain->Source(), "");
  EXPECT_EQ(sourced->Source(), "cloud");
  EXPECT_EQ(r.Error(), "CODE_DEVICE_NOT_FOUND: device not found, device not found");

  // The same record is filled again, this time with an integer code and no msg. The old text must
  // be gone, which leaves "0" as the whole error text, with no description or message after it.
  ASSERT_FALSE(r.UnmarshalJSON(R"({"code":0})"));
  auto zero = lib::errors::AsCode(r.ToCodeError());
  auto code = std::dynamic_pointer_cast<const lib::errors::IntCode>(zero->Code());
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Value(), 0);
  EXPECT_EQ(r.Error(), "0");
  EXPECT_EQ(NewStatusError(404, "not found").Text(), "[404] not found");
}

}  // namespace
}  // namespace lib::restclient::extension
