/*
 * Finds the endpoint and region for an environment and country code from a YAML table.
 * ReadEnvEndpointFn returns a function that, on each call, reads a local file, optionally replaces
 * its text with a table fetched over HTTPS, parses the result and picks an entry. A failed fetch
 * is logged and the local text is used instead. Nothing is cached between calls, so changes to the
 * file take effect on the next one.
 */
#include "internal/pkg/env/endpoint.h"

#include <curl/curl.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include "lib/format.h"
#include "lib/utils/utils.h"
#include "wrapper/prop/prop.h"

namespace pkg::env {
namespace {

constexpr char kTablePath[] = "/configs/access-cloud/endpoints.yaml";

// State of one transfer, shared with the curl callbacks through a raw pointer. It lives on the
// stack of FetchTable, which is enough because the transfer is synchronous.
struct Fetch {
  std::string body;
  size_t max = 0;
  bool too_large = false;
  const lib::Context* ctx = nullptr;
};

// Called once per received piece, possibly many times. Returning less than the piece's length
// makes curl fail the transfer, and the flag tells this cause from other write errors. With a
// limit of 100 and 90 bytes held, a piece of 20 is refused whole.
size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* f = static_cast<Fetch*>(user);
  size_t len = size * n;
  if (f->body.size() + len > f->max) {
    f->too_large = true;
    return 0;  // aborts the transfer
  }
  f->body.append(data, len);
  return len;
}

// A non-zero result ends the transfer with CURLE_ABORTED_BY_CALLBACK, which is how a cancelled
// context stops a request under way.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* f = static_cast<Fetch*>(user);
  return f->ctx->Done() ? 1 : 0;
}

// GETs the table from the environment's host; the body, or the request's error
// (empty for an answer that is not a non-empty 200).
lib::Result<std::string> FetchTable(const lib::Context& ctx, std::string_view env, const EndpointOptions& o) {
  // curl's global setup has to come before the first handle, and call_once keeps concurrent first
  // calls from running it twice.
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // Every environment other than "dev" uses the public host. Trailing slashes are cut off because
  // the table path begins with one.
  std::string host = env == "dev" ? o.devConfigHost : o.publicConfigHost;
  while (!host.empty() && host.back() == '/') host.pop_back();
  if (host.empty()) return lib::Fail(lib::Errorf("no configuration host is set for env %s", env));
  std::string url = host + kTablePath;

  CURL* curl = curl_easy_init();
  if (!curl) return lib::Fail(lib::NewError("cannot start a request"));
  Fetch f;
  f.max = o.maxBody;
  f.ctx = &ctx;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is not followed, so it arrives as a status other than 200 and counts as no table.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, o.caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f);
  // curl calls the progress function only with this option at 0; without it, cancellation would go
  // unnoticed until the transfer ended.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &f);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) {
    // Tested first because curl itself reports just a generic write error when OnData refuses a
    // piece.
    if (f.too_large) return lib::Fail(lib::Errorf("GET %s: endpoint table larger than %d bytes", url, o.maxBody));
    if (rc == CURLE_ABORTED_BY_CALLBACK) return lib::Fail(lib::Wrapf(ctx.Err(), "GET %s", url));
    return lib::Fail(lib::Errorf("GET %s: %s", url, errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  }
  // The error is deliberately empty: the result counts as failed, and the caller logs it as
  // "<nil>".
  if (status != 200 || f.body.empty()) return lib::Fail(lib::Error());
  return f.body;
}

}  // namespace

EndpointOptions EndpointOptionsFromProps(const wrapper::prop::Props& props) {
  EndpointOptions o;
  o.devConfigHost = props.GetString(kCloudConfigHostDev);
  o.publicConfigHost = props.GetString(kCloudConfigHostPublic);
  return o;
}

// Turns the text into lists of endpoints by environment, keeping the order of the entries. An
// empty document gives an empty table, and an environment with a null value gets an empty list.
// One malformed entry fails the whole table.
lib::Result<std::map<std::string, Endpoints>> ParseEndpoints(std::string_view text) {
  std::map<std::string, Endpoints> table;
  try {
    YAML::Node root = YAML::Load(std::string(text));
    if (root.IsNull()) return table;
    if (!root.IsMap()) return lib::Fail(lib::NewError("endpoint table: not a mapping"));
    for (const auto& env : root) {
      Endpoints list;
      const YAML::Node& entries = env.second;
      if (!entries.IsNull() && !entries.IsSequence())
        return lib::Fail(lib::Errorf("endpoint table: %s is not a list", env.first.as<std::string>()));
      for (const auto& e : entries) {
        if (!e.IsMap())
          return lib::Fail(lib::Errorf("endpoint table: an entry of %s is not a mapping", env.first.as<std::string>()));
        Endpoint ep;
        if (e["endpoint"]) ep.Endpoint = e["endpoint"].as<std::string>();
        if (e["is_default"]) ep.IsDefault = e["is_default"].as<bool>();
        // A key present without a value is null in YAML and would not convert to a list, so it is
        // treated like a missing one.
        if (e["iso_code"] && !e["iso_code"].IsNull()) ep.IsoCodes = e["iso_code"].as<std::vector<std::string>>();
        if (e["region"]) ep.Region = e["region"].as<std::string>();
        list.push_back(std::move(ep));
      }
      table[env.first.as<std::string>()] = std::move(list);
    }
  } catch (const YAML::Exception& ex) {
    return lib::Fail(lib::Errorf("endpoint table: %s", ex.what()));
  }
  return table;
}

EnvEndpointFn ReadEnvEndpointFn(std::string file_name, bool load_from_cloud, EndpointOptions options) {
  return [file_name = std::move(file_name), load_from_cloud, options = std::move(options)](
             const lib::Context& ctx, std::string_view env, std::string_view iso) -> lib::Result<EnvEndpoint> {
    // Opened even when the cloud table is wanted, as the fallback text; if the file cannot be
    // opened, the call fails before any request is made.
    std::ifstream in(file_name, std::ios::binary);
    if (!in) return lib::Fail(lib::Errorf("open %s: %s", file_name, std::strerror(errno)));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return lib::Fail(lib::Errorf("read %s: %s", file_name, std::strerror(errno)));

    if (load_from_cloud) {
      auto cloud = FetchTable(ctx, env, options);
      if (cloud) {
        content = std::move(*cloud);
      } else {
        lib::utils::StdLog(stderr, lib::Sprintf("load standard enpoints error: %v",
                                                cloud.error() ? cloud.error().Text() : std::string("<nil>")));
      }
    }

    auto table = ParseEndpoints(content);
    if (!table) return lib::Fail(table.error());
    auto it = table->find(std::string(env));
    if (it == table->end()) return lib::Fail(lib::Errorf("env: %s not found", env));
    // A matching country code returns at once, wherever it stands in the list; the comparison is
    // exact, including case. With entry A as default and B listing "DE", "DE" gives B and "FR"
    // gives A. If several entries are defaults the last one counts, and with no match and no
    // default the result is an empty endpoint, not an error.
    EnvEndpoint fallback;
    for (const auto& e : it->second) {
      if (std::find(e.IsoCodes.begin(), e.IsoCodes.end(), iso) != e.IsoCodes.end())
        return EnvEndpoint{e.Endpoint, e.Region};
      if (e.IsDefault) fallback = EnvEndpoint{e.Endpoint, e.Region};
    }
    return fallback;
  };
}

}  // namespace pkg::env
