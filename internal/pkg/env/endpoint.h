// The wallet-pass cloud's endpoint table: a YAML mapping from environment name
// to entries of endpoint, region and the country codes they serve. A fresh copy
// comes from the cloud's configuration host over verified HTTPS when asked
// for; the file shipped in the static directory is the fallback.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context.h"
#include "lib/result.h"

namespace wrapper::prop {
class Props;
}

namespace pkg::env {

struct Endpoint {
  std::string Endpoint;               // "endpoint"
  bool IsDefault = false;             // "is_default"
  std::vector<std::string> IsoCodes;  // "iso_code"
  std::string Region;                 // "region"
};
using Endpoints = std::vector<Endpoint>;

struct EnvEndpoint {
  std::string endpoint;
  std::string region;
};

// The settings naming the configuration hosts (base addresses, https only).
inline constexpr std::string_view kCloudConfigHostDev = "cloud.config_host.dev";
inline constexpr std::string_view kCloudConfigHostPublic = "cloud.config_host.public";

struct EndpointOptions {
  std::string devConfigHost;     // the environment "dev"
  std::string publicConfigHost;  // every other environment
  std::string caFile;            // extra trusted certificates (PEM); empty: the system's
  std::chrono::milliseconds timeout = std::chrono::seconds(120);
  size_t maxBody = 1 << 20;  // a larger table is refused
};
EndpointOptions EndpointOptionsFromProps(const wrapper::prop::Props& props);

// (context, environment, country code) -> endpoint and region.
using EnvEndpointFn =
    std::function<lib::Result<EnvEndpoint>(const lib::Context& ctx, std::string_view env, std::string_view iso_code)>;

// A resolver that reads the table afresh at each call: the local file (an
// unreadable one is an error), replaced by the cloud copy when load_from_cloud
// is set and the fetch gives a non-empty 200 answer (any fetch failure writes
// "load standard enpoints error: ..." to standard error and keeps the file).
// The first entry of the environment listing the code answers; else the last
// default entry, or two empty texts. An unparsable table and an environment
// missing from it ("env: <env> not found") are errors.
EnvEndpointFn ReadEnvEndpointFn(std::string file_name, bool load_from_cloud, EndpointOptions options = {});

// The endpoint table of a YAML text.
lib::Result<std::map<std::string, Endpoints>> ParseEndpoints(std::string_view yaml);

}  // namespace pkg::env
