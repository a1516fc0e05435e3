// The person sources of the standard mode for tests, each a real loopback
// peer: users from a FakeTovel (its JSON-RPC socket and its HTTP search),
// visitors from a FakeDoorAccess, served to the code under test through the
// real directory and door-access clients behind the user service.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "internal/service/access_service/api/access_api.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "internal/service/user_service/user_service.h"
#include "testing/fake_door_access.h"
#include "testing/fake_tovel_client.h"
#include "wrapper/prop/prop.h"

namespace testing_support {

struct PeoplePeers {
  PeoplePeers() {
    client = DialFakeTovel(tovel);
    service::tovel_rpc_service::TovelAPIOptions t;
    t.baseURL = tovel.Http().Base();
    t.timeout = std::chrono::seconds(5);
    auto made = service::user_service::UserServiceProvider(
        nullptr, service::tovel_rpc_service::NewTovelAPI(t), client.user,
        service::access_service::api::NewAccessAPI({door.Base(), std::chrono::seconds(5)}),
        std::make_shared<wrapper::prop::PropsImpl>());
    if (made) users = *made;
  }
  PeoplePeers(const PeoplePeers&) = delete;
  PeoplePeers& operator=(const PeoplePeers&) = delete;

  // A directory user with a display name.
  void AddUser(const std::string& id, const std::string& name) {
    std::lock_guard<std::mutex> l(tovel.Store().mu);
    auto& u = tovel.Store().users[id];
    u.UserId = id;
    u.Name = name;
  }

  FakeTovel tovel;
  FakeDoorAccess door;
  FakeTovelClient client;
  service::user_service::UserServicePtr users;  // the standard mode's; never null
};

}  // namespace testing_support
