/*
 * Turns engine calls and replies into length-prefixed JSON frames and reads them back from a byte
 * stream cut at any point. Encoding appends a header frame and then a body frame to one string.
 * Decoding goes the other way: Append feeds a FrameReader, and Next takes whole payloads from it,
 * keeps the first as the header and hands it to Decode together with the body. A failure is stored
 * in the decoder and ends its stream. The codec itself has no state, so one instance is shared,
 * while each stream needs a decoder of its own.
 */
#include "internal/service/face_service/face_wire.h"

#include <boost/json.hpp>

#include "lib/format.h"

namespace service::face_service {

namespace json = boost::json;

lib::Result<std::string> GetFeature(const FetchFeatureReply& reply, int64_t sdk) {
  for (const auto& f : reply.Feature)
    if (f.SDK == sdk) return f.Feature;
  return lib::Fail(lib::NewError("feature not found"));
}

void AppendFrame(std::string& out, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  // High byte first: a payload of 300 bytes gets the prefix 00 00 01 2C.
  const char len[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  out.append(len, 4);
  out.append(payload);
}

void FrameReader::Append(std::string_view bytes) {
  // Once broken, incoming bytes are dropped, so the buffer can't grow with data that will not be
  // read.
  if (broken_) return;
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= 64 * 1024 && pos_ * 2 >= buf_.size()) {
    // Consumed bytes are erased when they reach 64 KiB and make up at least half the buffer, so an
    // erase moves no more bytes than it frees. With pos_ at 70000 of 100000 bytes, 30000 are moved
    // to free 70000.
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

lib::Result<std::optional<std::string>> FrameReader::Next() {
  if (broken_) return lib::Fail(broken_);
  // pos_ stays where it is, so a later call reads the length again from the same place.
  if (buf_.size() - pos_ < 4) return std::optional<std::string>();
  // Read as unsigned, because a length byte above 0x7f could otherwise turn negative and spoil the
  // sum.
  const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + pos_);
  const size_t n = (size_t{p[0]} << 24) | (size_t{p[1]} << 16) | (size_t{p[2]} << 8) | size_t{p[3]};
  // A frame of exactly max_ bytes still passes.
  if (n > max_) {
    broken_ = lib::Errorf("face engine frame of %d bytes is over the limit of %d bytes", n, max_);
    buf_.clear();
    pos_ = 0;
    return lib::Fail(broken_);
  }
  // The check above left at least 4 bytes, so this unsigned subtraction can't wrap. A frame with n
  // = 0 goes on and yields an empty string, which is not the same as the empty optional for "need
  // more bytes".
  if (buf_.size() - pos_ - 4 < n) return std::optional<std::string>();
  std::string payload = buf_.substr(pos_ + 4, n);
  pos_ += 4 + n;
  return std::optional<std::string>(std::move(payload));
}

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The uint8_t casts keep bytes above 0x7f from being sign-extended over their neighbours.
    // "abc" becomes 0x616263, which is written as "YWJj".
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over: its 8 bits need two characters, so "a" becomes "YQ==".
  if (i + 1 == in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left over: 16 bits need three characters, so "ab" becomes "YWI=".
    uint32_t v = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard padded Base64; anything else is refused.
std::optional<std::string> Unbase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int pad = 0;
    // Padding counts in the last group alone. An '=' anywhere else reaches B64Value, gets -1 and
    // refuses the whole text.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      int d = 0;
      // Padded places add six zero bits, so v has 24 bits in each case. "YWI=" gives 24, 22, 8, 0,
      // which is 0x616200; with pad 1 the bytes 0x61 and 0x62 are written and the last is left
      // out.
      if (k < 4u - pad) {
        d = B64Value(in[i + k]);
        if (d < 0) return std::nullopt;
      }
      v = (v << 6) | uint32_t(d);
    }
    out += char(v >> 16);
    if (pad < 2) out += char((v >> 8) & 0xff);
    if (pad < 1) out += char(v & 0xff);
  }
  return out;
}

lib::Error Malformed(std::string_view what, std::string_view why) {
  return lib::Errorf("malformed face engine %s: %s", what, why);
}

lib::Result<json::object> ParseObject(std::string_view payload, std::string_view what) {
  json::error_code ec;
  // The error_code overload reports bad JSON through ec instead of throwing. An empty payload is
  // an error as well.
  json::value v = json::parse(payload, ec);
  if (ec) return lib::Fail(Malformed(what, ec.message()));
  if (!v.is_object()) return lib::Fail(Malformed(what, "not an object"));
  // as_object gives a reference into v; the move spares a copy of the whole tree.
  return std::move(v.as_object());
}

// An absent or null member reads as the empty value.
lib::Error ReadString(const json::object& o, std::string_view key, std::string& out, std::string_view what) {
  auto it = o.find(key);
  // out is left untouched here, so callers must pass a string that is still empty.
  if (it == o.end() || it->value().is_null()) return {};
  if (!it->value().is_string()) return Malformed(what, lib::Sprintf("%s is not a text", key));
  out = std::string(it->value().as_string());
  return {};
}

lib::Error ReadInt(const json::value& v, int64_t& out, std::string_view key, std::string_view what) {
  // Boost.JSON parses a whole number that fits as int64. A fraction such as 1.5, a null, or a
  // number above the int64 range is refused.
  if (v.is_int64()) {
    out = v.as_int64();
    return {};
  }
  return Malformed(what, lib::Sprintf("%s is not an integer", key));
}

lib::Error ReadSeq(const json::object& o, uint64_t& out, std::string_view what) {
  auto it = o.find("Seq");
  if (it == o.end()) return Malformed(what, "Seq is missing");
  const auto& v = it->value();
  // The parser picks uint64 for numbers too large for int64 and int64 for the rest. Sequence
  // number 1 therefore takes the second branch and 18446744073709551615 the first; both are needed
  // to cover the full range.
  if (v.is_uint64()) {
    out = v.as_uint64();
  } else if (v.is_int64() && v.as_int64() >= 0) {
    out = static_cast<uint64_t>(v.as_int64());
  } else {
    return Malformed(what, "Seq is not a sequence number");
  }
  return {};
}

std::string Serialize(const json::object& o) { return json::serialize(o); }

// Two frames make one message; the first is kept until the second arrives.
template <class Message>
class PairDecoder : public MessageDecoder<Message> {
 public:
  void Append(std::string_view bytes) override { frames_.Append(bytes); }
  lib::Result<std::optional<Message>> Next() override {
    if (broken_) return lib::Fail(broken_);
    // One call may use up two frames, a header and its body, when both are already buffered.
    while (true) {
      auto frame = frames_.Next();
      if (!frame) return Broken(frame.error());
      // A header read so far stays in header_, and the next call goes on with its body.
      if (!*frame) return std::optional<Message>();
      if (!header_) {
        auto h = ParseObject(**frame, "header");
        if (!h) return Broken(h.error());
        header_ = std::move(*h);
        continue;
      }
      auto body = ParseObject(**frame, "body");
      if (!body) return Broken(body.error());
      json::object header = std::move(*header_);
      // Emptied so that the next frame is taken as the header of a new message.
      header_.reset();
      Message m;
      if (auto err = Decode(header, *body, m)) return Broken(err);
      return std::optional<Message>(std::move(m));
    }
  }

 protected:
  virtual lib::Error Decode(const json::object& header, const json::object& body, Message& out) = 0;

 private:
  lib::Result<std::optional<Message>> Broken(lib::Error err) {
    broken_ = std::move(err);
    return lib::Fail(broken_);
  }
  FrameReader frames_;
  std::optional<json::object> header_;
  lib::Error broken_;
};

class JsonReplyDecoder final : public PairDecoder<EngineReply> {
  lib::Error Decode(const json::object& h, const json::object& b, EngineReply& r) override {
    if (auto err = ReadString(h, "ServiceMethod", r.ServiceMethod, "reply header")) return err;
    if (auto err = ReadSeq(h, r.Seq, "reply header")) return err;
    if (auto err = ReadString(h, "Error", r.Error, "reply header")) return err;
    auto it = b.find("Feature");
    // Reads back the {} that EncodeReply writes for a reply without features.
    if (it == b.end() || it->value().is_null()) return {};
    if (!it->value().is_array()) return Malformed("reply", "Feature is not a list");
    for (const auto& e : it->value().as_array()) {
      if (!e.is_object()) return Malformed("reply", "a feature is not an object");
      const auto& fo = e.as_object();
      FetchFaceFeatureResponse f;
      std::string text;
      if (auto err = ReadString(fo, "Feature", text, "reply")) return err;
      auto bytes = Unbase64(text);
      if (!bytes) return Malformed("reply", "a feature is not Base64");
      f.Feature = std::move(*bytes);
      // A missing SDK keeps the default 0, but one that is present must be an integer, so null
      // fails.
      if (auto s = fo.find("SDK"); s != fo.end()) {
        if (auto err = ReadInt(s->value(), f.SDK, "SDK", "reply")) return err;
      }
      r.Reply.Feature.push_back(std::move(f));
    }
    return {};
  }
};

class JsonCallDecoder final : public PairDecoder<EngineCall> {
  lib::Error Decode(const json::object& h, const json::object& b, EngineCall& c) override {
    if (auto err = ReadString(h, "ServiceMethod", c.ServiceMethod, "call header")) return err;
    if (auto err = ReadSeq(h, c.Seq, "call header")) return err;
    if (auto err = ReadString(b, "ImagePath", c.Request.ImagePath, "call")) return err;
    if (auto err = ReadString(b, "Config", c.Request.Config, "call")) return err;
    // An absent or null list reads as empty, while a null inside the list is refused by ReadInt.
    auto it = b.find("TargetSDK");
    if (it == b.end() || it->value().is_null()) return {};
    if (!it->value().is_array()) return Malformed("call", "TargetSDK is not a list");
    for (const auto& e : it->value().as_array()) {
      int64_t sdk = 0;
      if (auto err = ReadInt(e, sdk, "TargetSDK", "call")) return err;
      c.Request.TargetSDK.push_back(sdk);
    }
    return {};
  }
};

class JsonWireCodec final : public WireCodec {
 public:
  std::string EncodeCall(const EngineCall& call) const override {
    json::object h;
    h["ServiceMethod"] = call.ServiceMethod;
    h["Seq"] = call.Seq;
    json::object b;
    b["ImagePath"] = call.Request.ImagePath;
    json::array sdks;
    for (auto s : call.Request.TargetSDK) sdks.push_back(s);
    b["TargetSDK"] = std::move(sdks);
    b["Config"] = call.Request.Config;
    std::string out;
    AppendFrame(out, Serialize(h));
    AppendFrame(out, Serialize(b));
    return out;
  }

  std::string EncodeReply(const EngineReply& reply) const override {
    json::object h;
    h["ServiceMethod"] = reply.ServiceMethod;
    h["Seq"] = reply.Seq;
    h["Error"] = reply.Error;
    json::object b;
    if (!reply.Reply.Feature.empty()) {
      json::array fs;
      for (const auto& f : reply.Reply.Feature) {
        json::object fo;
        // Features are raw bytes, which JSON text can't carry as they are.
        fo["Feature"] = Base64(f.Feature);
        fo["SDK"] = f.SDK;
        fs.push_back(std::move(fo));
      }
      b["Feature"] = std::move(fs);
    }
    std::string out;
    AppendFrame(out, Serialize(h));
    AppendFrame(out, Serialize(b));
    return out;
  }

  std::unique_ptr<ReplyDecoder> NewReplyDecoder() const override { return std::make_unique<JsonReplyDecoder>(); }
  std::unique_ptr<CallDecoder> NewCallDecoder() const override { return std::make_unique<JsonCallDecoder>(); }
};

}  // namespace

WireCodecPtr NewJsonWireCodec() {
  // Built on the first call; C++ makes this initialisation happen once even when threads race for
  // it.
  static const WireCodecPtr codec = std::make_shared<JsonWireCodec>();
  return codec;
}

}  // namespace service::face_service
