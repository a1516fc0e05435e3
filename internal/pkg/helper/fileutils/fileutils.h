// File copies and the existence test.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/result.h"

namespace pkg::helper::fileutils {

// Copies src over dst (created or emptied, 0666 before the file-creation
// mask), then sets dst's mode. The first error of opening, copying or setting
// the mode; both files are closed in every case.
lib::Error CopyFile(const std::string& src, const std::string& dst, mode_t mode);

// Creates dst with its parents and the mode, then copies each entry of src in
// name order (directories by CopyDir, anything else by CopyFile, with the same
// mode). A failing entry is written as one line on standard output and the
// copy goes on; the entries' errors are returned together at the end.
lib::Error CopyDir(const std::string& src, const std::string& dst, mode_t mode);
// The same with one mode for the folders (dst and its parents included) and
// another for the files.
lib::Error CopyDir(const std::string& src, const std::string& dst, mode_t fileMode, mode_t dirMode);

// False with no error when the path does not exist; false with the error when
// its status cannot be read; else true unless it is a directory.
lib::Result<bool> FileExists(const std::string& path);

}  // namespace pkg::helper::fileutils
