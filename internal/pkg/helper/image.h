// Shrinking of stored images in place.
#pragma once

#include <string>

#include "lib/error.h"

namespace pkg::helper {

// Shrinks the image file to fit the greatest width and height (0: no limit on
// that side), never enlarging it and keeping its format; with both limits it
// is scaled and cut around its centre to exactly that size. quality is the
// JPEG (or WebP) quality. A result under 5120 bytes leaves the file as it is;
// otherwise the result goes to "<path>.tmp", which is synced and renamed over
// the file (and removed when that fails).
lib::Error CompressImage(const std::string& path, int quality, int max_width, int max_height);

}  // namespace pkg::helper
