// The YAML files of the manifest: the feature list and the workspace's
// override. yaml-cpp stays in manifest_yaml.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/spec/models/dorvik_manifest.h"
#include "lib/error.h"
#include "lib/result.h"

namespace service::system_service {

// A YAML list of texts; an empty document is an empty list.
lib::Result<std::vector<std::string>> ParseFeatureList(std::string_view text);

// Decodes the override over the manifest: the keys present replace the
// values, an "apps" list replaces the list whole (its entries start empty).
// Keys are the record's field names in lower case ("apps", "port",
// "swaiversion", "uicdn", ...); other keys are ignored. On a decoding error
// the manifest may be partly changed.
lib::Error OverlayManifest(std::string_view text, spec::models::DorvikManifest& manifest);

}  // namespace service::system_service
