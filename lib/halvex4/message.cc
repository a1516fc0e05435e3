/*
 * Builds, reads and encodes messages made of a JSON header and an already encoded body part. The
 * constructors for outgoing messages go through Build, which encodes the body and sets the type
 * and the keys of that kind. ToQuarn completes the header when a message is sent, adding an id if
 * there is none and a fresh time stamp, while NewMessageFromQuarn turns a received frame message
 * back into a Message. A message's lock guards its header; the body part is shared between
 * messages and is not changed here.
 */
#include "lib/halvex4/message.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <stdexcept>

#include "lib/utils/utils.h"

namespace lib::halvex4 {

namespace json = boost::json;

std::atomic<bool> DEBUG{false};

const Error& ErrNotExist() {
  // Created on first use and never destroyed, so the reference stays valid even for code that runs
  // while the program's statics are torn down.
  static const Error& err = *new Error(NewError("NotExist"));
  return err;
}

namespace {

// JSON text with the keys of every object in sorted order.
void WriteSorted(std::string& out, const json::value& v) {
  // Anything but an object ends the recursion. An object inside an object is sorted as well, so
  // {"b":{"d":1,"c":2},"a":3} becomes {"a":3,"b":{"c":2,"d":1}}.
  if (!v.is_object()) {
    out += json::serialize(v);
    return;
  }
  const auto& o = v.get_object();
  std::vector<const json::key_value_pair*> kv;
  kv.reserve(o.size());
  for (const auto& p : o) kv.push_back(&p);
  std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
  out += '{';
  for (size_t i = 0; i < kv.size(); ++i) {
    if (i) out += ',';
    // A key goes through the serialiser too, which adds the quotes and escapes such characters as
    // a quote inside it.
    out += json::serialize(json::value(kv[i]->key()));
    out += ':';
    WriteSorted(out, kv[i]->value());
  }
  out += '}';
}

}  // namespace

struct Header::Impl {
  json::object o;
};

Header::Header() : impl_(std::make_unique<Impl>()) {}
// Defaulted here and not in the class, because the unique_ptr can delete Impl only where Impl is a
// complete type.
Header::~Header() = default;
// Copies the values, not the pointer, so a change to one header does not show in the other;
// Message::GetHeader relies on this to hand out a snapshot.
Header::Header(const Header& h) : impl_(std::make_unique<Impl>(*h.impl_)) {}
Header& Header::operator=(const Header& h) {
  if (this != &h) impl_ = std::make_unique<Impl>(*h.impl_);
  return *this;
}
Header::Header(Header&&) noexcept = default;
Header& Header::operator=(Header&&) noexcept = default;

void Header::Set(std::string_view key, const json::value& v) { impl_->o[key] = v; }
void Header::Set(std::string_view key, std::string_view text) { impl_->o[key] = json::string(text); }
void Header::Set(std::string_view key, int64_t n) { impl_->o[key] = n; }
void Header::Set(std::string_view key, const StringMap& m) {
  json::object o;
  for (const auto& [k, v] : m) o[k] = v;
  impl_->o[key] = std::move(o);
}

Result<json::value> Header::Get(std::string_view key) const {
  auto it = impl_->o.find(key);
  if (it == impl_->o.end()) return Fail(ErrNotExist());
  return it->value();
}

bool Header::ExistHeader(std::string_view key) const { return impl_->o.contains(key); }

Result<std::string> Header::GetString(std::string_view key) const {
  auto it = impl_->o.find(key);
  if (it == impl_->o.end()) return Fail(ErrNotExist());
  // No conversion is made: a type of 5 gives this error, not "5".
  if (!it->value().is_string()) return Fail(Errorf("header %s is not a text", key));
  return std::string(it->value().get_string());
}

Result<int64_t> Header::GetInt(std::string_view key) const {
  auto it = impl_->o.find(key);
  if (it == impl_->o.end()) return Fail(ErrNotExist());
  const auto& v = it->value();
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  // Drops the fraction, so 2.9 gives 2 and -2.9 gives -2.
  if (v.is_double()) return static_cast<int64_t>(v.get_double());
  return Fail(Errorf("header %s is not a number", key));
}

json::value Header::MustGet(std::string_view key) const {
  auto v = Get(key);
  if (!v) throw std::logic_error(Sprintf("header %s is missing", key));
  return *v;
}

std::string Header::MustGetString(std::string_view key) const {
  auto v = GetString(key);
  if (!v) throw std::logic_error(Sprintf("header %s: %v", key, v.error()));
  return *v;
}

int64_t Header::MustGetInt(std::string_view key) const {
  auto v = GetInt(key);
  if (!v) throw std::logic_error(Sprintf("header %s: %v", key, v.error()));
  return *v;
}

std::vector<std::string> Header::Keys() const {
  std::vector<std::string> keys;
  for (const auto& p : impl_->o) keys.emplace_back(p.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string Header::ToJSON() const {
  std::string out;
  WriteSorted(out, json::value(impl_->o));
  return out;
}

Result<Header> Header::FromJSON(const json::value& v) {
  // For [1,2] the text reads "header is a JSON array, not an object".
  if (!v.is_object()) return Fail(Errorf("header is a JSON %s, not an object", std::string(json::to_string(v.kind()))));
  Header h;
  h.impl_->o = v.get_object();
  return h;
}

// --- messages

Message::Message(Header h, std::shared_ptr<const quarn::Partial> body, bool compress)
    : header_(std::move(h)), body_(std::move(body)), useCompression_(compress) {}

Header Message::GetHeader() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return header_;
}

void Message::SetHeader(std::string_view key, std::string_view text) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  header_.Set(key, text);
}

void Message::SetHeader(std::string_view key, const json::value& v) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  header_.Set(key, v);
}

Result<quarn::MessagePtr> Message::ToQuarn(const lib::Clock& clock) {
  std::string text;
  {
    // An exclusive lock, as the id and the time stamp are written back to the header; two threads
    // encoding the same message thus agree on one id.
    std::unique_lock<std::shared_mutex> lock(mu_);
    if (!header_.ExistHeader("id")) {
      auto id = utils::NewUUID();
      if (!id) return Fail(Wrap(id.error(), "new message id failed"));
      header_.SetId(*id);
    }
    auto type = header_.GetString("type");
    // Checked after the id was set, so a message refused here still keeps its new id.
    if (!type || type->empty()) return Fail(NewError("no type"));
    // Cut to whole seconds before the multiplication, so 12.9 s gives 12000 and not 12900.
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count();
    header_.Set("timestamp", static_cast<int64_t>(secs) * 1000);
    text = header_.ToJSON();
  }
  auto head = quarn::NewPartialFrom(quarn::kTypeHeader, quarn::Value::JSONText(std::move(text)), useCompression_);
  if (!head) return Fail(Wrap(head.error(), "new header partial failed"));
  auto m = std::make_shared<quarn::Message>();
  *m->Header = std::move(*head);
  // The frame message holds a mutable part; the body is only read from here on.
  m->Body = std::const_pointer_cast<quarn::Partial>(body_);
  return m;
}

MessagePtr Message::Clone() const {
  // GetHeader takes the lock for the copy. A message that already has an id hands it on, so both
  // go out under the same id.
  auto m = std::make_shared<Message>(GetHeader(), body_, useCompression_);
  m->Context = Context;
  return m;
}

namespace {

// The body part, then the header with the kind and the kind's own keys.
template <class F>
Result<MessagePtr> Build(std::string_view kind, const quarn::Value& body, bool compress, F&& keys) {
  auto part = quarn::NewPartialFrom(quarn::kTypeBody, body, compress);
  if (!part) return Fail(Wrap(part.error(), "new body partial failed"));
  Header h;
  h.SetType(kind);
  // Runs before Build returns, so the callers' lambdas may capture their arguments by reference.
  keys(h);
  return std::make_shared<Message>(std::move(h), std::make_shared<const quarn::Partial>(std::move(*part)), compress);
}

}  // namespace

Result<MessagePtr> NewMessage(std::string_view kind, const quarn::Value& body, bool compress) {
  // Sets no id, and neither do the request, log and event forms: ToQuarn makes one unless the
  // caller has set it by then.
  return Build(kind, body, compress, [](Header&) {});
}

Result<MessagePtr> NewRequestMessage(std::string_view action, const quarn::Value& body, bool compress) {
  return Build(kTypeRequest, body, compress, [&](Header& h) { h.Set("action", action); });
}

Result<MessagePtr> NewHttpRequestMessage(std::string_view method, std::string_view path, const StringMap& headers,
                                         const quarn::Value& body, bool compress) {
  return Build(kTypeHttpRequest, body, compress, [&](Header& h) {
    h.Set("method", method);
    h.Set("path", path);
    h.Set("headers", headers);
  });
}

Result<MessagePtr> NewLogMessage(int64_t level, const json::value& meta, const quarn::Value& body, bool compress) {
  return Build(kTypeLog, body, compress, [&](Header& h) {
    h.Set("level", level);
    h.Set("meta", meta);
  });
}

Result<MessagePtr> NewEventMessage(std::string_view name, const quarn::Value& body, bool compress) {
  return Build(kTypeEvent, body, compress, [&](Header& h) { h.Set("name", name); });
}

Result<MessagePtr> NewErrorMessage(std::string_view id, int64_t code, std::string_view error, bool compress) {
  return Build(kTypeError, quarn::Value::JSONText("{}"), compress, [&](Header& h) {
    // The id is that of the message being answered, which is how the waiting side finds its reply;
    // ToQuarn leaves an id that is set alone.
    h.SetId(id);
    h.Set("errorCode", code);
    h.Set("error", error);
  });
}

Result<MessagePtr> NewCmdResponse(std::string_view id, int64_t exitCode, const quarn::Value& body, bool compress) {
  return Build(kTypeCmdResponse, body, compress, [&](Header& h) {
    h.SetId(id);
    h.Set("exitCode", exitCode);
  });
}

Result<MessagePtr> NewResponseMessage(std::string_view id, int64_t code, std::string_view error,
                                      const quarn::Value& body, bool compress) {
  return Build(kTypeResponse, body, compress, [&](Header& h) {
    h.SetId(id);
    h.Set("errorCode", code);
    h.Set("error", error);
  });
}

Result<MessagePtr> NewHttpResponseMessage(std::string_view id, int64_t statusCode, std::string_view statusMessage,
                                          const StringMap& headers, const quarn::Value& body, bool compress) {
  return Build(kTypeHttpResponse, body, compress, [&](Header& h) {
    h.SetId(id);
    h.Set("statusCode", statusCode);
    h.Set("statusMessage", statusMessage);
    h.Set("headers", headers);
  });
}

Result<MessagePtr> NewMessageFromQuarn(const quarn::Message& m) {
  json::value v;
  // Only the header is decoded, and no type or id is asked for here: {"type":5} still gives a
  // message, while [1,2] fails in FromJSON.
  if (auto err = m.Header->Unmarshal(&v)) return Fail(Wrap(err, "unmarshal header failed"));
  auto h = Header::FromJSON(v);
  if (!h) return Fail(Wrap(h.error(), "unmarshal header failed"));
  // One compressed part is enough to mark the message; ToQuarn then encodes its header with that
  // flag.
  return std::make_shared<Message>(std::move(*h), m.Body, m.Header->UseCompression || m.Body->UseCompression);
}

}  // namespace lib::halvex4
