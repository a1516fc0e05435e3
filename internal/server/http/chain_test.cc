#include "internal/server/http/chain.h"

#include <gtest/gtest.h>

namespace server::http {
namespace {

TEST(PathGuard, Segments) {
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {"/", false},          {"", false},           {"/api/v1/nfc/", false},   {"/api/v1/nfc", false},
      {"/a/./b", true},      {"/a/../b", true},     {"/..", true},             {"/api//v1", true},
      {"//", true},          {"/a//", true},         {"/a/%2e%2e/b", true},     {"/a/%2E/b", true},
      {"/a/.%2e", true},     {"/a/%2e%2e%2e", false}, {"/a/..b", false},       {"/a/%zz", false},
  };
  for (const auto& k : cases) EXPECT_EQ(pathIsNonCanonical(k.path), k.refused) << k.path;
  EXPECT_TRUE(hasControlByte(std::string("/a\nb")));
  EXPECT_TRUE(hasControlByte(std::string("/a\0b", 4)));
  EXPECT_TRUE(hasControlByte("/a\x7f"));
  EXPECT_FALSE(hasControlByte("/a b/\xC3\xA9"));
}

TEST(LogMasking, QueryAndBody) {
  EXPECT_EQ(MaskQuery("token=abc&page=2&X-Salt=s&api_key=k&Password=p&secretive&name=a"),
            "token=***&page=2&X-Salt=***&api_key=***&Password=***&secretive&name=a");
  EXPECT_EQ(MaskQuery("ac%63ess_t%6Fken=x"), "ac%63ess_t%6Fken=***");
  EXPECT_EQ(MaskQuery(""), "");

  // Masked whatever the nesting, other values untouched.
  EXPECT_EQ(MaskBody(R"({"face_feature":{"data":"AAAA","n":1},"templates":["x"],"id":"7"})", kBodyLogCap),
            R"({"face_feature":{"data":"***","n":1},"templates":["***"],"id":"7"})");
  EXPECT_EQ(MaskBody(R"([{"value":"1234"},"free"])", kBodyLogCap), R"([{"value":"***"},"free"])");
  // Not JSON: only the size.
  EXPECT_EQ(MaskBody("salt=abc", kBodyLogCap), "(8 bytes)");
  EXPECT_EQ(MaskBody("", kBodyLogCap), "");
  std::string big = "[\"" + std::string(10000, 'a') + "\"]";
  std::string cut = MaskBody(big, kBodyLogCap);
  EXPECT_EQ(cut.size(), kBodyLogCap + std::string("...(cut)").size());
  EXPECT_TRUE(cut.ends_with("...(cut)"));
}

TEST(AgentColumn, Classes) {
  struct Case {
    std::string ua;
    std::string want;
  } cases[] = {
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
       "Safari/537.36 Edg/120.0.0.0",
       "Edge/Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "Version/17.0 Mobile/15E148 Safari/604.1",
       "Safari/iOS"},
      {"Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/119.0 "
       "Mobile/15E148 Safari/604.1",
       "Chrome/iOS"},
      {"Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile "
       "Safari/537.36",
       "Chrome/Android"},
      {"Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox/Linux"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.1 "
       "Safari/605.1.15",
       "Safari/macOS"},
      {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "Googlebot/"},
      {"Mozilla/5.0 (Linux; Android 6.0.1; Nexus 5X Build/MMB29P) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/120.0 Mobile Safari/537.36 (compatible; Googlebot/2.1)",
       "Googlebot/Android"},
      // Anything else: the application name and version it carries.
      {"door-app/3.1.4 (linux)", "door-app/3.1.4"},
      {"curl/8.4.0", "curl/8.4.0"},
      {"", ""},
  };
  for (const auto& k : cases) EXPECT_EQ(AgentOf(k.ua), k.want) << k.ua;
}

TEST(WebsocketOrigin, LoopbackOnly) {
  for (std::string o : {"http://127.0.0.1:8080", "http://localhost", "https://[::1]:443/x", "http://127.1.2.3"})
    EXPECT_TRUE(OriginIsLoopback(o)) << o;
  for (std::string o : {"http://evil.example", "null", "http://127.0.0.1.evil.example", "http://localhost@evil.example",
                        "http://[::ffff:8.8.8.8]", ""})
    EXPECT_FALSE(OriginIsLoopback(o)) << o;
}

}  // namespace
}  // namespace server::http
