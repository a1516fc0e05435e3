// The face image store: the one directory through which face photos enter
// and leave the disk. A photo appears under its final name only through the
// rename of a complete, checked file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/context.h"
#include "lib/records/body.h"
#include "lib/result.h"

namespace service::face_service {

// A photo of exactly this size is accepted.
inline constexpr int64_t maxFaceImageBytes = 52428800;
inline constexpr int kMaxFaceImageSide = 12000;
inline constexpr size_t kFaceUploadBufferBytes = 4096;

class FaceStore {
 public:
  virtual ~FaceStore() = default;

  // The absolute path of the store directory.
  virtual const std::string& BaseDir() const = 0;

  // Stores the stream under name (one path element, not a temporary name),
  // replacing a photo of that name, and answers the photo's absolute path.
  // The stream is closed whatever the outcome. A stream that is not a JPEG or
  // PNG of 1 to 12000 pixels a side and at most maxFaceImageBytes fails with
  // CODE_PARAMS_INVALID; nothing is left behind after any failure.
  virtual lib::Result<std::string> Upload(const lib::Context& ctx, const std::string& name,
                                          lib::records::BodyReaderPtr stream) = 0;
  // Removes the photo of a resource path (a URL whose path is absolute inside
  // the store or relative to it). A missing file is an error.
  virtual lib::Error Remove(const lib::Context& ctx, const std::string& resourcePath) = 0;
  // Removes every entry of the store that is not a directory; the walk goes
  // on past a failure and answers the last one.
  virtual lib::Error CleanupAllFaceFiles(const lib::Context& ctx) = 0;
  // BaseDir joined with the name, unchecked.
  virtual std::string GetPath(const std::string& name) const = 0;
  // Whether an entry that is not a directory is at the path inside the store.
  virtual lib::Result<bool> Exist(const lib::Context& ctx, const std::string& path) = 0;
  // Opens the photo of a resource URL for reading.
  virtual lib::Result<lib::records::BodyReaderPtr> Load(const lib::Context& ctx, const std::string& resourceUrl) = 0;
  virtual int GetSchemaType() const = 0;

  // The absolute path of a photo path inside the store: a relative path is
  // joined to BaseDir. Refuses (CODE_PARAMS_INVALID) an empty path, "." and
  // ".." components, and an absolute path that is not inside BaseDir. Every
  // caller that joins or removes a photo path resolves it here first.
  virtual lib::Result<std::string> ResolveInStore(std::string_view path) const = 0;
};
using FaceStorePtr = std::shared_ptr<FaceStore>;

struct FaceStoreOptions {
  // The workspace under which "faces" lies; empty: the property path.workspace.
  std::string workspace;
};

// Creates the store directory (0700, photos are biometric data) when it is missing.
lib::Result<FaceStorePtr> NewFaceStore(FaceStoreOptions options = {});

}  // namespace service::face_service
