/*
 * Dials a loopback websocket and wraps it as a hub connection, sends the register request over
 * one, and encodes messages to bytes without a socket. A step that fails hands its error on and
 * the later steps do not run. EncodeFrames converts its message first, then shares EncodeQuarn's
 * path through an in-memory stream.
 */
#include "testing/hub_client.h"

#include <boost/json/value.hpp>

#include "lib/halvex4/websocket/websocket.h"

namespace testing_support {

lib::Result<lib::halvex4::ConnPtr> DialHub(uint16_t port, lib::halvex4::ConnOptions options, WsPeerOptions ws) {
  auto c = DialWs(port, ws);
  if (!c) return lib::Fail(c.error());
  return lib::halvex4::NewConn(lib::halvex4::websocket::NewConn(*c), std::move(options));
}

lib::Result<lib::halvex4::MessagePtr> Register(const lib::halvex4::ConnPtr& c, const std::vector<std::string>& channels,
                                               const std::string& name, const lib::Context& ctx) {
  boost::json::array list;
  for (const auto& ch : channels) list.emplace_back(ch);
  // The request id is derived from the name: "app" gives "req-app", so registering one name twice
  // repeats the id.
  boost::json::value body = {{"channels", list}, {"client_name", name}, {"req_id", "req-" + name}};
  return c->Request(ctx, "register", lib::quarn::Value::JSON(body));
}

namespace {

struct StringSink final : lib::quarn::Stream {
  std::string out;
  // There is no input to give, so a read reports the end of the stream at once.
  lib::Result<size_t> Read(char*, size_t) override { return lib::Fail(lib::quarn::ErrEOF()); }
  lib::Error Write(std::string_view d) override {
    out.append(d);
    return {};
  }
};

}  // namespace

lib::Result<std::string> EncodeQuarn(const lib::quarn::Message& m) {
  auto sink = std::make_shared<StringSink>();
  auto w = lib::quarn::NewWriter(sink, 4096);
  if (auto err = w->WriteQuarn(m)) return lib::Fail(err);
  return std::move(sink->out);
}

lib::Result<std::string> EncodeFrames(const lib::halvex4::MessagePtr& m) {
  auto q = m->ToQuarn(*lib::SystemClock());
  if (!q) return lib::Fail(q.error());
  return EncodeQuarn(**q);
}

}  // namespace testing_support
