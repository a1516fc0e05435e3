// The door-access application's visitor calls on a loopback HTTP peer, for
// tests of the services that list visitors: POST /api/v2/visitors/list
// answers the held visitors whose ids the body names, POST
// /api/v2/visitors/search the ids given for a search text. Both can be made
// to fail. Header only; every other path answers 404.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_peer.h"

namespace testing_support {

class FakeDoorAccess {
 public:
  FakeDoorAccess() {
    peer_.Route("POST", "/api/v2/visitors/list", [this](const PeerRequest& r) {
      std::lock_guard<std::mutex> l(mu_);
      if (fail_) return Failed();
      std::string data;
      for (const auto& [id, json] : visitors_)
        if (r.body.find("\"" + id + "\"") != std::string::npos) data += (data.empty() ? "" : ",") + json;
      return PeerReply::Json(200, R"({"code":1,"data":[)" + data + "]}");
    });
    peer_.Route("POST", "/api/v2/visitors/search", [this](const PeerRequest& r) {
      std::lock_guard<std::mutex> l(mu_);
      if (fail_) return Failed();
      std::string data;
      for (const auto& id : search_[Param(r.target, "condition")]) {
        auto it = visitors_.find(id);
        data += (data.empty() ? "" : ",") + (it != visitors_.end() ? it->second : R"({"unique_id":")" + id + "\"}");
      }
      return PeerReply::Json(200, R"({"code":1,"data":[)" + data + "]}");
    });
  }
  FakeDoorAccess(const FakeDoorAccess&) = delete;
  FakeDoorAccess& operator=(const FakeDoorAccess&) = delete;

  // The base URL to point the door-access client at.
  std::string Base() const { return peer_.Base(); }
  HttpPeer& Peer() { return peer_; }

  // Holds a visitor (ids and names are plain test texts, written as they are).
  void Add(const std::string& id, const std::string& first, const std::string& last = "") {
    std::lock_guard<std::mutex> l(mu_);
    visitors_[id] = R"({"unique_id":")" + id + R"(","first_name":")" + first + R"(","last_name":")" + last + "\"}";
  }
  // The visitors a search for the text (as sent in the query) answers.
  void Search(const std::string& text, std::vector<std::string> ids) {
    std::lock_guard<std::mutex> l(mu_);
    search_[text] = std::move(ids);
  }
  // Set: both calls answer a failing envelope.
  void Fail(bool fail) {
    std::lock_guard<std::mutex> l(mu_);
    fail_ = fail;
  }

 private:
  static PeerReply Failed() { return PeerReply::Json(500, R"({"code":0,"msg":"door access down"})"); }
  // The raw value of a query parameter; empty when absent.
  static std::string Param(const std::string& target, const std::string& key) {
    auto q = target.find('?');
    if (q == std::string::npos) return "";
    std::string query = "&" + target.substr(q + 1) + "&";
    auto at = query.find("&" + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    return query.substr(at, query.find('&', at) - at);
  }

  std::mutex mu_;
  std::map<std::string, std::string> visitors_;            // id -> JSON
  std::map<std::string, std::vector<std::string>> search_;  // text -> ids
  bool fail_ = false;
  HttpPeer peer_;  // last: its threads end first
};

}  // namespace testing_support
