// Values stamped into the program when it is built, and the restore-start flag
// that the entry point sets before the application runs.
#pragma once

namespace build {

// The dotted version, "+" and the version code, e.g. "0.6.6+756".
extern const char* const VersionName;
// The build number.
extern const char* const VersionCode;
// "YYYY-MM-DD hh:mm:ss" of the build.
extern const char* const BuildTime;
// The source revision, 40 lower-case hexadecimal digits.
extern const char* const Commit;

// True after a start that followed a backup restore.
bool RestoreStart();
void SetRestoreStart(bool value);

}  // namespace build
