// The records generated from testdata/golden.json: the generator's forms that
// the API document does not use yet (nested names, list elements, list records,
// flag envelopes, error prefixes, maps, integer enumerations, map entries,
// present-or-absent members, bytes).
#include <gtest/gtest.h>

#include "internal/spec/models/record_check.h"
#include "internal/spec/runtime/binder.h"
#include "lib/records/io.h"
#include "lib/records/tape.h"
#include "lib/records/bytes.h"
#include "lib/records/codec.h"
#include "lib/records/errors.h"
#include "lib/context.h"
#include "lib/format.h"
#include "tools/apigen/golden/models.h"

namespace apigen_golden {
namespace {

namespace rt = ::lib::records;

using ::spec::record_check::Check;
using ::spec::record_check::Failures;

// Members without the enclosing braces, so that a case can append its own after a comma. It
// satisfies the three required members: an empty name and an empty list count as given.
constexpr std::string_view kValid = R"("kind":"a","name":"","nfc_cards":[])";

// A body and the failures it yields.
struct Case {
  std::string json;
  // Each entry is a code and a member path: 602 for a missing required member, 606 for a value
  // outside its list. A body that can't be read gives one entry starting with "read: " instead.
  // The order matters, since whole vectors are compared.
  std::vector<std::string> want;
};

TEST(GoldenRecordsTest, NestedAndElementNames) {
  // A null required member fails like a missing one, and enumerations are case-sensitive ("A"
  // fails where "a" passes). An empty color counts as not given, while an empty sort is checked
  // and fails. Page accepts 0 and rejects -1.
  const Case cases[] = {
      {"{" + std::string(kValid) + "}", {}},
      {R"({"kind":"c"})", {"606 kind", "602 name", "602 nfc_cards"}},
      {R"({"kind":"A","name":null,"nfc_cards":null})", {"606 kind", "602 name", "602 nfc_cards"}},
      {"{" + std::string(kValid) + R"(,"user_asset":{}})", {"602 user_asset.unique_id"}},
      {"{" + std::string(kValid) + R"(,"user_asset":null})", {}},
      // Element 1 fails, element 3 is then not looked at; null is skipped.
      {R"({"kind":"a","name":"","nfc_cards":[null,{},{"token":"t"},{}]})", {"602 nfc_cards.1.token"}},
      {R"({"kind":"a","name":"","nfc_cards":[{"token":""},{"token":"t","color":"red"}]})",
       {"606 nfc_cards.1.color"}},
      {"{" + std::string(kValid) + R"(,"item_list":[{"token":"x"},{}]})", {"602 item_list.1.token"}},
      {"{" + std::string(kValid) + R"(,"page":0,"sort":"asc","color":""})", {}},
      {"{" + std::string(kValid) + R"(,"page":-1,"sort":""})", {"609 page", "606 sort"}},
      {"{" + std::string(kValid) + R"(,"color":"Red"})", {"606 color"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check<Holder>(c.json), c.want) << c.json;

  Holder h;
  // A lib::Error tests true when it holds a failure, so ASSERT_FALSE here means that the read
  // succeeded.
  ASSERT_FALSE(h.UnmarshalBinary(R"({"kind":"b","nfc_cards":[{"color":"blue"}],"user_asset":{}})"));
  // Each nested composite prints its own heading, so the text has three: one for the record, one
  // for card 0 and one for user_asset. Kind "b" is allowed and adds no line.
  EXPECT_EQ(h.Validate().Text(),
            "validation failure list:\n"
            "name in body is required\n"
            "validation failure list:\n"
            "nfc_cards.0.color in body should be one of [RED green dark-blue]\n"
            "nfc_cards.0.token in body is required\n"
            "validation failure list:\n"
            "user_asset.unique_id in body is required");
}

TEST(GoldenRecordsTest, ListRecordReturnsTheElementsError) {
  ItemList list;
  // Reading accepts all three elements; a null becomes an empty optional, and the bad color is
  // left for Validate.
  ASSERT_FALSE(rt::Unmarshal(R"([null,{"color":"x"},{}])", list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_FALSE(list[0].has_value());
  auto err = list.Validate();
  // The element's own composite, named by the bare index; no composite of the list.
  auto c = lib::As<rt::CompositeError>(err);
  ASSERT_NE(c, nullptr);
  // Same node, so the composite is the returned error itself and not something found deeper in a
  // chain.
  EXPECT_EQ(c.get(), err.node().get());
  // Element 0 is null and skipped, element 1 fails on both members, and element 2, which also
  // lacks its token, is not reached.
  EXPECT_EQ(Failures(err), (std::vector<std::string>{"606 1.color", "602 1.token"}));
  // The same list that fails Validate passes ContextValidate, which reports no error for these
  // elements.
  EXPECT_FALSE(list.ContextValidate(lib::Context()));
  EXPECT_FALSE(ItemList{}.Validate());
}

TEST(GoldenRecordsTest, FlagEnvelope) {
  FlagResponse r;
  r.Code = "CODE_SUCCESS";
  // An unset flag and an empty msg are both left out of the output.
  EXPECT_EQ(*r.MarshalJSON(), R"({"code":"CODE_SUCCESS"})");
  r.Data = true;
  EXPECT_EQ(*r.MarshalBinary(), R"({"code":"CODE_SUCCESS","data":true})");
  FlagResponse back;
  ASSERT_FALSE(back.UnmarshalBinary(R"({"data":true,"code":"CODE_SUCCESS","msg":""})"));
  // The input has another member order and an explicit empty msg, yet it equals r: an empty text
  // reads the same as an absent one.
  EXPECT_EQ(back, r);
}

// Members here are written as zeta before alpha and msg before data, not in alphabetical order as
// in the Holder output.
TEST(GoldenRecordsTest, InlineDataKeepsItsOrder) {
  DataResponse r;
  r.Data = DataResponseAO1Data{};
  // Alpha is written even at 0, while an empty zeta is dropped.
  EXPECT_EQ(*r.MarshalBinary(), R"({"data":{"alpha":0}})");
  r.Data->Zeta = "z";
  r.Msg = "m";
  EXPECT_EQ(*r.MarshalBinary(), R"({"msg":"m","data":{"zeta":"z","alpha":0}})");
}

TEST(GoldenRecordsTest, ErrorPrefix) {
  // The prefix is joined to the member's own name, so a failing status is reported as
  // "status.status".
  EXPECT_EQ(Check<StatusBody>(R"({"status":"deleted"})"), std::vector<std::string>{"606 status.status"});
  EXPECT_EQ(Check<StatusBody>(R"({"status":""})"), std::vector<std::string>{});
  StatusBody b;
  b.Status = "deleted";
  // FirstError takes the single failure out of the composite, so the text has no "validation
  // failure list" heading.
  EXPECT_EQ(rt::FirstError(b.Validate()).Text(),
            "status.status in body should be one of [pending done]");
}

TEST(GoldenRecordsTest, WritingForms) {
  Holder h;
  // A default record still writes count, when and the three required members, the latter as null.
  // The other members are left out until they are set.
  EXPECT_EQ(*h.MarshalBinary(),
            R"({"count":0,"kind":null,"name":null,"nfc_cards":null,"when":"0001-01-01T00:00:00.000Z"})");
  // Inserted as b, a but written as a, b: map entries come out in key order.
  h.Tags = {{"b", "2"}, {"a", "1"}};
  h.ValidateFlag = true;
  h.Ratio = 0.5;
  h.Maybe = rt::DateTime::Epoch();
  // emplace() turns the absent list, written as null, into an empty one. The empty optional pushed
  // next is written as a null element, giving [null].
  h.NfcCards.emplace();
  h.NfcCards->push_back(std::nullopt);
  // A default Item writes its required token as null and leaves its color out.
  h.ItemList.push_back(Item{});
  h.Extra = rt::JsonValue::Int(7);
  EXPECT_EQ(*h.MarshalBinary(),
            R"({"count":0,"extra":7,"item_list":[{"token":null}],"kind":null,)"
            R"("maybe":"1970-01-01T00:00:00.000Z","name":null,"nfc_cards":[null],"ratio":0.5,)"
            R"("tags":{"a":"1","b":"2"},"validate":true,"when":"0001-01-01T00:00:00.000Z"})");
  Holder back;
  ASSERT_FALSE(back.UnmarshalBinary(*h.MarshalBinary()));
  // Reading the full output back must restore every member, including the null card and the
  // free-form extra value.
  EXPECT_EQ(back, h);
}

TEST(GoldenRecordsTest, ListOfInlineElements) {
  Pairs p;
  ASSERT_FALSE(rt::Unmarshal(R"([{"key":"k"},null])", p));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]->Key, "k");
  // The null second element is skipped, so the list passes.
  EXPECT_FALSE(p.Validate());
  // Reading null succeeds and empties the list, which held two elements before.
  EXPECT_FALSE(rt::Unmarshal("null", p));
  EXPECT_TRUE(p.empty());
  // EXPECT_TRUE expects an error here: an object can't stand in for a list.
  EXPECT_TRUE(rt::Unmarshal(R"({"key":"k"})", p));
  EXPECT_EQ(*rt::Marshal(Pairs{PairsItems0{"a"}}), R"([{"key":"a"}])");
}

TEST(GoldenRecordsTest, IntegerEnumerations) {
  // A text or a fraction for an integer member fails the read, so validation never runs and the
  // read error is the only entry. The unknown member extra is ignored.
  const Case cases[] = {
      {"{}", {"602 kind"}},
      {R"({"kind":null})", {"602 kind"}},
      // Required: checked once present, 0 included; plain: 0 counts as not given;
      // present-or-absent: checked whenever present.
      {R"({"kind":0})", {"606 kind"}},
      {R"({"kind":20,"level":0})", {}},
      {R"({"kind":1,"level":7,"slot":0})", {"606 level", "606 slot"}},
      {R"({"kind":3,"level":-1,"slot":4,"extra":"x"})", {}},
      {R"({"kind":"1"})", {"read: json: cannot unmarshal string into field Device.kind of type int64"}},
      {R"({"kind":1.5})", {"read: json: cannot unmarshal number 1.5 into field Device.kind of type int64"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check<Device>(c.json), c.want) << c.json;

  Device d;
  d.Kind = 2;
  auto err = rt::FirstError(d.Validate());
  // The allowed values are listed as declared, 3 1 20, and not sorted.
  EXPECT_EQ(err.Text(), "kind in body should be one of [3 1 20]");
  auto v = lib::As<rt::ValidationError>(err);
  ASSERT_NE(v, nullptr);
  // The offending value is kept as text, so the integer 2 compares as "2".
  EXPECT_EQ(v->value(), "2");
  EXPECT_EQ(v->values(), (std::vector<std::string>{"3", "1", "20"}));
  d.Level = -2;
  // Kind is still 2 and fails first, so the level failure is the last of the flattened list.
  EXPECT_EQ(rt::Flatten(d.Validate()).back().Text(), "level in body should be one of [5 -1]");
}

TEST(GoldenRecordsTest, MapEntries) {
  // Paths are built from member, key and then index, as in "lists.a.2.token". In that case index 0
  // is null and skipped, index 1 passes, and index 2 ends the check before index 3 and key b. The
  // needed map must be present but may be empty.
  const Case cases[] = {
      {"{}", {"602 needed"}},
      {R"({"needed":{}})", {}},
      // An empty record entry counts as absent; a record with a member does not.
      {R"({"needed":{"a":{}}})", {"602 needed.a"}},
      {R"({"needed":{"a":null}})", {"602 needed.a"}},
      {R"({"needed":{"a":{"unique_id":""}}})", {}},
      // Entries in key order; the first failing one ends the check.
      {R"({"needed":{},"items":{"z":{"color":"x"},"m":{"color":"y"}}})", {"606 items.m.color", "602 items.m.token"}},
      {R"({"needed":{},"items":{"b":{},"a":{"token":"t"}}})", {"602 items.b"}},
      // Lists: null fails as required, [] passes, elements by index.
      {R"({"needed":{},"lists":{"a":null}})", {"602 lists.a"}},
      {R"({"needed":{},"lists":{"a":[]}})", {}},
      {R"({"needed":{},"lists":{"a":[null,{"token":"t"},{},{}],"b":[{}]}})", {"602 lists.a.2.token"}},
      {R"({"needed":{},"names":{"n":null}})", {"602 names.n"}},
      {R"({"needed":{},"names":{"n":[]}})", {}},
      {R"({"needed":{},"item_lists":{"x":[{"token":"t"},{}]}})", {"602 item_lists.x.1.token"}},
      {R"({"needed":{},"item_lists":{"x":null}})", {"602 item_lists.x"}},
      // Every property's failure is collected.
      {R"({"needed":{"a":{}},"lists":{"l":null},"status":"x"})", {"602 lists.l", "602 needed.a", "606 status"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check<Entries>(c.json), c.want) << c.json;

  // A null list stays apart from [] through a round trip.
  Entries e;
  // An empty optional in the map is a null list; emplace() on the next line makes an empty one.
  e.Lists["a"] = std::nullopt;
  e.Lists["b"].emplace();
  e.Names["n"] = std::vector<std::string>{"x"};
  // Needed is optional as a whole: an emplaced empty map is written as {}, an unset one as null.
  e.Needed.emplace();
  constexpr std::string_view kText = R"({"lists":{"a":null,"b":[]},"names":{"n":["x"]},"needed":{}})";
  EXPECT_EQ(*e.MarshalBinary(), kText);
  Entries back;
  ASSERT_FALSE(back.UnmarshalBinary(kText));
  EXPECT_EQ(back, e);
  EXPECT_FALSE(back.Lists.at("a").has_value());
  // Required needed is written even when unset, while the other maps and the status are left out
  // when empty.
  EXPECT_EQ(*rt::Marshal(Entries{}), R"({"needed":null})");
}

TEST(GoldenRecordsTest, PresentOrAbsentMembers) {
  // A present false, 0 or empty text is written, and checked against its
  // values; an absent member is left out and passes.
  Settings s;
  EXPECT_EQ(*s.MarshalBinary(), "{}");
  // On is now present with the value false, which differs from the absent state that was written
  // as {}.
  s.On = false;
  EXPECT_EQ(*s.MarshalBinary(), R"({"on":false})");
  s.Size = 0;
  s.Mode = "";
  s.Color = Color("");
  EXPECT_EQ(*s.MarshalBinary(), R"({"color":"","mode":"","on":false,"size":0})");
  Settings back;
  ASSERT_FALSE(back.UnmarshalBinary(*s.MarshalBinary()));
  // Equality after the round trip shows that presence survives too: zero and empty values come
  // back as given, not as absent.
  EXPECT_EQ(back, s);

  // Presence alone triggers the check, so size 0 and two empty texts fail. A null reads as absent
  // and passes. Values are case-sensitive: "RED" passes and "red" fails.
  const Case cases[] = {
      {"{}", {}},
      {R"({"on":false,"size":4,"mode":"fixed","color":"RED"})", {}},
      {R"({"color":"","mode":"","size":0})", {"606 color", "606 mode", "606 size"}},
      {R"({"color":"red","mode":"Fixed","size":5})", {"606 color", "606 mode", "606 size"}},
      {R"({"color":null,"mode":null,"size":null,"on":null})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Check<Settings>(c.json), c.want) << c.json;
}

TEST(GoldenRecordsTest, BytesAsBase64) {
  Settings s;
  s.Raw = {0x01, 0x02, 0x03};
  EXPECT_EQ(*s.MarshalBinary(), R"({"raw":"AQID"})");
  s.Raw = {0xfb, 0xff};
  // Bytes fb ff give 62, 63 and 60, written as +, / and 8, plus one padding sign. This pins the
  // standard alphabet, not the URL form with - and _.
  EXPECT_EQ(*s.MarshalBinary(), R"({"raw":"+/8="})");
  s.Raw.clear();
  // Empty bytes are left out rather than written as an empty text.
  EXPECT_EQ(*s.MarshalBinary(), "{}");

  struct Read {
    std::string text;
    std::vector<uint8_t> want;
  };
  // Covers two, one and no padding signs, and an empty text, which reads as no bytes.
  const Read good[] = {
      {"AQID", {1, 2, 3}}, {"AQI=", {1, 2}}, {"AQ==", {1}}, {"", {}}, {"+/8=", {0xfb, 0xff}},
      {"AAECAwQF", {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : good) {
    Settings r;
    ASSERT_FALSE(r.UnmarshalBinary(R"({"raw":")" + c.text + R"("})")) << c.text;
    EXPECT_EQ(std::vector<uint8_t>(r.Raw.begin(), r.Raw.end()), c.want) << c.text;
  }
  // Anything but standard padded Base64 fails the read and leaves the record.
  for (std::string bad : {R"("AQI")", R"("AQ")", R"("A===")", R"("AQ=D")", R"("AQID====")", R"("AQ-_")",
                          R"("AQ\nID")", R"("AQ ID")", "1", "[1,2]"}) {
    Settings r;
    // A marker value: if a failed read cleared or partly filled the member, the comparison below
    // would catch it.
    r.Raw = {9};
    // The bad samples carry their own quotes, so that a number and an array can be tried as well
    // as texts.
    EXPECT_TRUE(r.UnmarshalBinary(R"({"raw":)" + bad + "}")) << bad;
    EXPECT_EQ(r.Raw, rt::Bytes{9}) << bad;
  }
}

// A body read as the operations bind it: straight from the body's tokens,
// and, where the tokens cannot tell, through the tree. Each case must give
// the tree's answer (error text and record alike); "tape" says whether the
// tokens decide it, so that the fast path is seen to be taken.
template <class T>
struct BodyAnswer {
  // Empty when the read succeeded; otherwise the text of the error.
  std::string error;
  T value{};
  bool operator==(const BodyAnswer&) const = default;
};

template <class T>
BodyAnswer<T> Consume(std::string_view body, bool tokens) {
  BodyAnswer<T> out;
  // The target writes into out.value, so whatever a failed read left there is compared as well.
  rt::BodyTarget target = ::spec::runtime::TargetFor(out.value);
  // Without its tape reader the target can only be read through the tree, which gives the
  // reference answer.
  if (!tokens) target.read_tape = nullptr;
  auto reader = rt::NewMemoryBody(std::string(body));
  if (lib::Error err = rt::JSONConsumer()->Consume(reader.get(), target)) out.error = err.Text();
  return out;
}

template <class T>
bool TapeDecides(std::string_view body) {
  rt::Tape tape;
  // A body that doesn't parse isn't decided by the tokens. Only the first JSON value is parsed, so
  // text after it does no harm.
  if (rt::ParseFirstJSONTape(body, tape)) return false;
  rt::TapeReader r(tape);
  T v{};
  // False means that the token reader gave up on this body. The value read into v is thrown away,
  // as only the decision counts.
  return rt::Read(r, v);
}

struct BodyCase {
  std::string body;
  bool tape;  // the tokens decide
};

// Compares error text and record between the two paths, then checks which path was able to decide.
// The last check fails in both directions: when tokens give up on a body marked true, and when
// they decide one marked false.
template <class T>
void CheckBodies(const char* what, const std::vector<BodyCase>& cases) {
  for (const auto& c : cases) {
    const BodyAnswer<T> tree = Consume<T>(c.body, false);
    const BodyAnswer<T> tokens = Consume<T>(c.body, true);
    EXPECT_EQ(tokens.error, tree.error) << what << ": " << c.body;
    EXPECT_TRUE(tokens.value == tree.value) << what << ": " << c.body;
    EXPECT_EQ(TapeDecides<T>(c.body), c.tape) << what << ": " << c.body;
  }
}

TEST(BodyTokensTest, GiveTheTreesAnswer) {
  // The int64 limits are decided by the tokens, and one step beyond either goes to the tree. So do
  // 1.0 and 1e2 for an integer, and 1e400 for ratio, although 1e400 passes inside the free-form
  // extra. A repeated known member goes to the tree, whereas repeated unknown members and map keys
  // do not, provided each value reads. Seventy nested arrays under an unknown key are also left to
  // the tree.
  CheckBodies<Holder>(
      "Holder",
      {
          // Every kind of member, unknown members of every kind skipped.
          {R"({"kind":"a","name":"n","count":-9223372036854775808,"page":9223372036854775807,"ratio":-0.0,)"
           R"("validate":true,"tags":{"b":"x","a":"y"},"when":"2020-01-02T03:04:05.5+01:00","maybe":null,)"
           R"("nfc_cards":[{"token":"t","color":"red"},null,{}],"item_list":[null],"user_asset":{"unique_id":"u"},)"
           R"("extra":{"z":1.50,"a":[1e400,"\u00e9",{"k":1,"k":2}],"m":null},"zz":{"deep":[[1],{"x":[]}]},"zz":7})",
           true},
          // Escapes in texts and keys, a key that is empty, text after the value.
          {R"({"na\u006de":"a\"b\\c\/\u0041\ud83d\ude00\n\t","":1,"sort":"d\u0065sc"} trailing)", true},
          {R"({"name":"é ü 日本 😀","kind":"b"})", true},
          {"null", true},
          {"{}", true},
          // A key given twice: the last value, as the tree keeps it.
          {R"({"name":"a","name":"b"})", false},
          {R"({"name":"a","name":null})", false},
          {R"({"user_asset":{"unique_id":"a"},"user_asset":{}})", false},
          {R"({"user_asset":{"unique_id":"a","unique_id":"b"}})", false},
          {R"({"tags":{"a":"1","a":"2"}})", true},
          {R"({"tags":{"a":1,"a":"2"}})", false},
          // Reading failures: the tree names the member, in key order.
          {R"({"page":"x","count":"y"})", false},
          {R"({"count":9223372036854775808})", false},
          {R"({"count":-9223372036854775809})", false},
          {R"({"count":1.0})", false},
          {R"({"count":1e2})", false},
          {R"({"ratio":1e400})", false},
          {R"({"ratio":5e-324,"count":-0})", true},
          {R"({"name":true})", false},
          {R"({"validate":"true"})", false},
          {R"({"when":"2020-13-01T00:00:00Z"})", false},
          {R"({"when":7})", false},
          {R"({"color":5})", false},
          {R"({"nfc_cards":{"token":"t"}})", false},
          {R"({"nfc_cards":[{"token":5}]})", false},
          {R"({"item_list":{}})", false},
          {R"({"tags":[]})", false},
          {"[1]", false},
          {"\"text\"", false},
          // Not JSON: the same parse error, a reading failure before it or not.
          {R"({"count":"x",)", false},
          {R"({"count":"x","name":"a"]})", false},
          {"{\"name\":\"\xff\"}", false},
          {R"({"name":"\ud800"})", false},
          {R"({"name":"\x"})", false},
          {R"({"count":01})", false},
          {R"({"name":"a",})", false},
          {"{\"zz\":" + std::string(70, '[') + std::string(70, ']') + "}", false},
          {"   ", false},
          {"", false},
      });
  // A repeated key in the needed map is decided by the tokens, unlike a repeated member of a
  // record. An element of the wrong type inside a map sends the whole body to the tree.
  CheckBodies<Entries>(
      "Entries",
      {
          {R"({"items":{"a":{"token":"t"},"b":{}},"lists":{"x":null,"y":[null,{"token":"u"}]},)"
           R"("names":{"n":["a","b"],"m":null},"item_lists":{"l":[{"token":"v"}]},"needed":null,"status":"s"})",
           true},
          {R"({"needed":{"k":{"unique_id":"x"},"k":{"unique_id":"y"}}})", true},
          {R"({"names":{"n":[1]}})", false},
          {R"({"items":{"a":[]}})", false},
      });
  // Bad Base64 goes to the tree, which words the error: "AAE" lacks its padding and "AA=C" has it
  // in the wrong place. Nulls for present-or-absent members are decided by the tokens.
  CheckBodies<Settings>("Settings", {
                                        {R"({"raw":"AAEC","on":false,"size":3,"mode":"m","color":"red"})", true},
                                        {R"({"raw":"AAE"})", false},
                                        {R"({"raw":"AA=C"})", false},
                                        {R"({"on":null,"size":null,"color":null})", true},
                                    });
  // Null elements and an unknown member inside an element don't stop the token path; an object in
  // place of the list does.
  CheckBodies<Pairs>("Pairs", {
                                  {R"([{"key":"a"},null,{"key":"b","other":1}])", true},
                                  {R"([])", true},
                                  {R"({"key":"a"})", false},
                                  {R"([{"key":1}])", false},
                              });
  // A record made of parts reads the whole object for each part: the tree.
  CheckBodies<DataResponse>("DataResponse", {
                                                {R"({"data":{"zeta":"z","alpha":2},"code":"1","x":[]})", true},
                                                {R"({"data":{"alpha":"2"}})", false},
                                            });
}

}  // namespace
}  // namespace apigen_golden
