/*
 * Runs a device lookup first on the client, then through the service around it, while a local HTTP
 * peer stands ready to answer. The same id gives an empty success from the client and a coded
 * error from the service.
 */
#include "internal/service/sentrel_service/sentrel_service.h"

#include <gtest/gtest.h>

#include "internal/pkg/error/error.h"
#include "testing/http_peer.h"

namespace service::sentrel_service {
namespace {

using testing_support::HttpPeer;
using testing_support::PeerReply;
using testing_support::PeerRequest;

TEST(SentrelServiceTest, GetDeviceAnswersNotFoundWithoutCallingThePeer) {
  HttpPeer peer;
  // This reply would describe a device, so an empty lookup shows that the peer was not consulted.
  peer.Handle([](const PeerRequest&) { return PeerReply::Json(200, R"({"unique_id":"d1"})"); });
  auto client = api::NewSentrelAPI(api::SentrelAPIOptions{.BaseURL = peer.Base() + "/"});
  lib::Context ctx;

  auto found = client->GetDevice(ctx, "d1");
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_FALSE(found->has_value());

  auto service = NewSentrelService(client);
  // Pointer equality: the service holds the very client it was given.
  EXPECT_EQ(service->SentrelAPI(), client);
  auto device = service->GetDevice(ctx, "d1");
  ASSERT_FALSE(device);
  auto coded = lib::As<pkg::error::ErrorResponse>(device.error());
  ASSERT_NE(coded, nullptr) << device.error().Text();
  EXPECT_EQ(coded->Code, pkg::error::CODE_DEVICE_NOT_FOUND);
  EXPECT_TRUE(peer.Requests().empty());

  // The assembly's form builds without any peer.
  EXPECT_FALSE(NewSentrelService(api::NewSentrelAPI())->GetDevice(ctx, "x"));
}

}  // namespace
}  // namespace service::sentrel_service
