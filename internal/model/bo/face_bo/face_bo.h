// The face record as the face service hands it out. Declared here with the
// members the assignment core reads; the face credentials subsystem completes
// it with the rest and its event form.
#pragma once

#include <chrono>
#include <string>

namespace model::bo::face_bo {

struct FaceData {
  std::string FaceId;    // the face's unique id
  std::string UserId;    // from its assignment row; empty when unassigned
  std::string UserType;  // likewise
  std::chrono::system_clock::time_point UpdatedAt{};
  friend bool operator==(const FaceData&, const FaceData&) = default;
};

}  // namespace model::bo::face_bo
