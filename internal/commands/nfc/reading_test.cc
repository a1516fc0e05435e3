// The four card enrolment commands over the real card service, session
// table, back ends and the hub's device service, with the hub and the camera
// on loopback fakes.
#include "internal/commands/nfc/reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/commands/nfc/reading_test_fixture.h"
#include "lib/records/json.h"
#include "testing/watchdog.h"

namespace commands::nfc {
namespace nfc_reading_commands_test {

namespace perr = pkg::error;
using nfc_reading_testing::Code;
using nfc_reading_testing::StoredToken;
using nfc_reading_testing::VyrneNfcModePath;

class ReadingCommandsTest : public nfc_reading_testing::ReadingFixture {};

std::string JsonOf(const std::string& body) {
  auto v = lib::records::ParseJSON(body);
  return v ? v->Dump() : "unparsable: " + body;
}

TEST_F(ReadingCommandsTest, ReaderResultsAreFiledInTheSession) {
  HubDevice("r-1", "aa:01", "access");
  auto id = Open("r-1", "access", "site-1");
  ASSERT_TRUE(id) << id.error().Text();

  // Unknown session: nothing happens.
  EXPECT_EQ(Code(Report("nope", "T1")), perr::CODE_NFC_READ_SESSION_NOT_FOUND);
  // Without the kind's salt no reading is taken.
  EXPECT_TRUE(Report(*id, "T1"));
  EXPECT_FALSE((*Poll(*id)).has_value());
  EXPECT_EQ(Cards(), 0);
  ProvisionSalt();

  struct Failed {
    std::string token, result, filed;
  };
  // An all-zero or empty token is a reading that failed, whatever the result says.
  for (const auto& f : std::vector<Failed>{{std::string(36, '0'), "success", "provision_failed"},
                                           {"", "", "provision_failed"},
                                           {"", "success", "provision_failed"},
                                           {"T1", "invalid_card", "invalid_card"},
                                           {"T1", "reader said no", "reader said no"}}) {
    ASSERT_FALSE(Report(*id, f.token, f.result)) << f.result;
    auto r = Poll(*id);
    ASSERT_TRUE(r && *r) << f.result;
    EXPECT_EQ((*r)->Result, f.filed);
    EXPECT_FALSE((*r)->NFC);
    EXPECT_EQ((*r)->EncryptToken, StoredToken(f.token));
    EXPECT_EQ(Cards(), 0);
  }

  // An empty result text is a successful reading: a new pending card.
  ASSERT_FALSE(Report(*id, "T1", ""));
  auto first = Poll(*id);
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE((*first)->FirstEnroll);
  EXPECT_EQ((*first)->Result, "");
  EXPECT_EQ((*first)->PlainToken, "T1");
  EXPECT_EQ((*first)->EncryptToken, StoredToken("T1"));
  EXPECT_EQ((*first)->SiteID, "site-1");
  ASSERT_TRUE((*first)->NFC);
  EXPECT_EQ((*first)->NFC->Token, StoredToken("T1"));
  EXPECT_EQ((*first)->NFC->Status, 5);  // pending
  EXPECT_EQ((*first)->NFC->UserId, "");
  EXPECT_EQ(Cards(), 1);
  // The card was created by the session's actor.
  auto records = q.UserAssetRecord.Find();
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].ActorID, "actor-1");

  // The same card again: nothing new.
  ASSERT_FALSE(Report(*id, "T1", "success", "N1"));
  auto second = Poll(*id);
  ASSERT_TRUE(second && *second);
  EXPECT_FALSE((*second)->FirstEnroll);
  EXPECT_EQ(Cards(), 1);

  // A new token for a card stored under its nfc id is bound to that card.
  model::bo::nfc_bo::CreateNfcRequest stored;
  stored.Token = "stored-token";
  stored.NfcID = "NFC-9";
  ASSERT_FALSE(svc->CreateNfc(lib::Context(), stored));
  ASSERT_FALSE(Report(*id, "T2", "success", "nfc-9"));
  auto bound = Poll(*id);
  ASSERT_TRUE(bound && *bound);
  EXPECT_TRUE((*bound)->FirstEnroll);
  EXPECT_EQ((*bound)->EncryptToken, "stored-token");
  EXPECT_EQ((*bound)->NFC->NfcId, "NFC-9");
  EXPECT_EQ(Cards(), 2);
}

TEST_F(ReadingCommandsTest, OpeningOnAHubReader) {
  HubDevice("r-1", "aa:01", "access");
  HubDevice("off", "aa:02", "access", "", false);
  vyrne.Rest("/ipc/api/v1/access/devices/nope", R"({"code":"CODE_DEVICE_NOT_FOUND","msg":"no"})");
  auto unknown = Open("nope", "access");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(Code(unknown.error()), perr::CODE_NOT_EXIST);
  EXPECT_EQ(unknown.error().Text(), "device not found");
  // A lookup that fails is the service's error.
  vyrne.Rest("/ipc/api/v1/access/devices/down", "{}", 500);
  EXPECT_EQ(Code(Open("down", "access").error()), perr::CODE_USER_RADIDI_ERROR);
  auto offline = Open("off", "access");
  ASSERT_FALSE(offline);
  EXPECT_EQ(Code(offline.error()), perr::CODE_DEVICE_NOT_FOUND);
  EXPECT_EQ(offline.error().Text(), "device off is not connected");
  EXPECT_EQ(sessions->Size(), 0u);

  auto id = Open("r-1", "access", "s1");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(id->size(), 36u);
  auto sent = VyrneTo(VyrneNfcModePath("r-1"));
  ASSERT_EQ(sent.size(), 1u);
  auto body = lib::records::ParseJSON(sent[0].body);
  ASSERT_TRUE(body);
  const std::string token = body->Find("nfc_token")->Dump();
  EXPECT_EQ(token.size(), 38u);  // 32 hex digits, "FFEE" and the quotes
  EXPECT_TRUE(token.ends_with("FFEE\"")) << token;
  EXPECT_EQ(body->Dump(), JsonOf(R"({"session_id":")" + *id + R"(","action":"enter","timeout":120000,)" +
                                     R"("device_id":"r-1","nfc_token":)" + token +
                                     R"(,"reset_qx_card":false,"hotel_access_data":"","user_id":"u-1",)" +
                                     R"("card_type":0,"site_id":"s1"})"));
  auto held = sessions->GetSession(*id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->ActorId + "|" + held->Source + "|" + held->DeviceType + "|" + held->SiteId, "actor-1|||s1");

  // A second open on the same reader and site replaces the first.
  auto again = Open("r-1", "access", "s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(Code(Poll(*id).error()), perr::CODE_NFC_READ_SESSION_NOT_FOUND);
  EXPECT_TRUE(Poll(*again));
  EXPECT_NE(VyrneTo(VyrneNfcModePath("r-1"))[1].body, sent[0].body);  // a fresh card token

  // A busy reader, by its answer or by the hub's text; the session stays.
  for (const std::string& answer :
       {std::string(R"({"code":"CODE_SUCCESS","data":-2})"), std::string(R"({"code":"CODE_FAILED","msg":"Device is busy"})")}) {
    vyrne.Rest(VyrneNfcModePath("r-1"), answer);
    auto busy = Open("r-1", "access", "s2");
    ASSERT_FALSE(busy) << answer;
    EXPECT_EQ(Code(busy.error()), perr::CODE_DEVICE_BUSY) << answer;
    EXPECT_EQ(busy.error().Text(), "");
  }
  EXPECT_EQ(sessions->Size(), 2u);  // s1's and the last s2's
  vyrne.Rest(VyrneNfcModePath("r-1"), R"({"code":"CODE_FAILED","msg":"other"})");
  auto failed = Open("r-1", "access", "s3");
  ASSERT_FALSE(failed);
  EXPECT_NE(Code(failed.error()), perr::CODE_DEVICE_BUSY);
}

TEST_F(ReadingCommandsTest, GenericDeviceIsFiledUnderBothIds) {
  // The hub lists the device among its card readers under the same id.
  HubDevice("g-1", "aa:bb", "generic", "vyrne");
  HubReaders(R"({"unique_id":"r-0","mac":"AA:BB"},{"unique_id":"g-1","mac":"aa:bb"})");
  auto id = Open("g-1", "generic", "s1");
  ASSERT_TRUE(id) << id.error().Text();
  auto sent = VyrneTo(VyrneNfcModePath("g-1"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find("\"session_id\":\"" + *id + "\""), std::string::npos);
  ASSERT_EQ(sessions->Size(), 2u);
  auto byAnswered = sessions->GetSession(*id);
  ASSERT_TRUE(byAnswered);
  EXPECT_EQ(byAnswered->Source, "vyrne");
  EXPECT_EQ(byAnswered->SessionId, *id);

  // A reading is reported for the answered id.
  ProvisionSalt();
  ASSERT_FALSE(Report(*id, "T1"));
  auto result = Poll(*id);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((*result)->SiteID, "s1");

  // Exit by the answered id: the hub's reader quits; that entry goes.
  ASSERT_FALSE(Exit(*id));
  sent = VyrneTo(VyrneNfcModePath("g-1"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find("\"action\":\"quit\""), std::string::npos);
  EXPECT_NE(sent[1].body.find("\"site_id\":\"s1\""), std::string::npos);
  EXPECT_FALSE(sessions->GetSession(*id));
  EXPECT_EQ(sessions->Size(), 1u);

  // A second open on the device and site replaces what is left.
  auto again = Open("g-1", "generic", "s1");
  ASSERT_TRUE(again);
  EXPECT_EQ(sessions->Size(), 2u);
  EXPECT_TRUE(sessions->GetSession(*again));
}

TEST_F(ReadingCommandsTest, CameraReadsThroughTheCameraBackEnd) {
  HubDevice("cam-1", "cc:dd", "camera");
  sentrel.Answer(testing_support::FakeSentrel::kNfcRegister, 200, R"({"session_id":"cam-sess"})");
  auto id = Open("cam-1", "camera");
  ASSERT_TRUE(id) << id.error().Text();
  EXPECT_EQ(*id, "cam-sess");
  auto reg = sentrel.RequestsTo(testing_support::FakeSentrel::kNfcRegister);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(JsonOf(reg[0].body), R"({"device_mac":"cc:dd"})");
  auto held = sessions->GetSession("cam-sess");
  ASSERT_TRUE(held);
  EXPECT_EQ(held->Source + "|" + held->DeviceType, "sentrel|camera");
  EXPECT_TRUE(VyrneTo(VyrneNfcModePath("cam-1")).empty());

  ASSERT_FALSE(Exit("cam-sess"));
  auto del = sentrel.RequestsTo(std::string(testing_support::FakeSentrel::kNfcSessionPrefix) + "cam-sess");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].method, "DELETE");
  EXPECT_FALSE(sessions->GetSession("cam-sess"));

  // A camera that cannot open fails the open; its session stays, and its
  // exit drops it without asking any device.
  sentrel.Answer(testing_support::FakeSentrel::kNfcRegister, 500, R"({"error":"down","name":"internal"})");
  commands::nfc::GotoNfcRecordingModeCommandParams p;
  p.InitParams.DeviceID = "cam-1";
  p.InitParams.DeviceType = "camera";
  ASSERT_FALSE(open->Run(lib::Context(), p));
  ASSERT_EQ(sessions->Size(), 1u);
  ASSERT_TRUE(p.session);
  EXPECT_EQ(p.session->DeviceType, "camera");
  const size_t asked = vyrne.Peer().Requests().size() + sentrel.Peer().Requests().size();
  ASSERT_FALSE(Exit(p.session->SessionId));
  EXPECT_EQ(sessions->Size(), 0u);
  EXPECT_EQ(vyrne.Peer().Requests().size() + sentrel.Peer().Requests().size(), asked);
}

TEST_F(ReadingCommandsTest, ExitingAReaderSession) {
  EXPECT_EQ(Code(Exit("nope")), perr::CODE_NOT_EXIST);
  HubDevice("r-1", "aa:01", "access");
  auto id = Open("r-1", "access", "s1");
  ASSERT_TRUE(id);
  // The reader went offline: the exit fails and can be repeated.
  HubDevice("r-1", "aa:01", "access", "", false);
  auto offline = Exit(*id);
  EXPECT_EQ(Code(offline), perr::CODE_DEVICE_NOT_FOUND);
  EXPECT_EQ(offline.Text(), "device r-1 is not connected");
  EXPECT_TRUE(sessions->GetSession(*id));
  HubDevice("r-1", "aa:01", "access");
  ASSERT_FALSE(Exit(*id));
  auto sent = VyrneTo(VyrneNfcModePath("r-1"));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(JsonOf(sent[1].body), JsonOf(R"({"session_id":")" + *id +
                                         R"(","action":"quit","timeout":60000,"device_id":"r-1","nfc_token":null,)"
                                         R"("reset_qx_card":null,"hotel_access_data":null,"user_id":null,)"
                                         R"("card_type":null,"site_id":"s1"})"));
  EXPECT_FALSE(sessions->GetSession(*id));
}

// Polls, reports through both entry points' forms, and an open and exit of
// one session at once: every change is a new snapshot under the table's lock.
TEST_F(ReadingCommandsTest, ConcurrentPollReportOpenAndExit) {
  testing_support::Watchdog dog("nfc reading stress", std::chrono::seconds(60));
  ProvisionSalt();
  HubDevice("r-1", "aa:01", "access");
  auto id = Open("r-1", "access", "s1");
  ASSERT_TRUE(id);
  ASSERT_FALSE(Report(*id, "T1"));  // the card exists: later readings only read
  constexpr int kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds * 4; ++i) {
      auto r = Poll(*id);
      if (!r || !*r || (*r)->SiteID != "s1") ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      if (Report(*id, "T1", "success")) ++failures;
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      OnNfcReaderResultEventCommandParams p;
      p.EventParams.SessionID = *id;
      p.EventParams.Token = "T1";
      p.EventParams.Result = "invalid_card";
      p.EventParams.CardID = "c";
      p.EventParams.UserID = "u";
      if (report->Run(lib::Context(), p)) ++failures;
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto other = Open("r-1", "access", "s2");
      if (!other) {
        ++failures;
        continue;
      }
      // Its exit may come first: either answer is fine here.
      std::thread poller([&] { (void)Poll(*other); });
      if (Exit(*other)) ++failures;
      poller.join();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  auto last = Poll(*id);
  ASSERT_TRUE(last && *last);
  EXPECT_TRUE((*last)->Result == "success" || (*last)->Result == "invalid_card");
  EXPECT_EQ(sessions->Size(), 1u);
  EXPECT_EQ(Cards(), 1);
}

}  // namespace nfc_reading_commands_test
}  // namespace commands::nfc
