// The properties readers, through the entry the process starts with: the
// input is written as a properties file of each supported kind and read by
// InitFrom (with its size cap and its merge of listed files); what reads is
// then dumped and checked as at a start.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fuzz/check.h"
#include "wrapper/prop/prop.h"

namespace {

// A fresh folder for the input files.
std::string MakeFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string dir = std::string(base && *base ? base : "/tmp") + "/ur-fuzz-prop-XXXXXX";
  if (!::mkdtemp(dir.data())) fuzz::Fail("make a temporary folder", dir);
  return dir;
}

void WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fuzz::Fail("open the input file", path);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) fuzz::Fail("write the input file", path);
    data.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

constexpr const char* kKinds[] = {"yaml", "json", "toml", "ini", "properties", "env"};

// The folder of this process (afl-fuzz's children fork from a parent that
// already ran an input, so each makes its own), removed at its exit.
const std::string& Folder() {
  static pid_t owner = 0;
  static std::string* dir = nullptr;
  if (owner != ::getpid()) {
    owner = ::getpid();
    dir = new std::string(MakeFolder());  // lives until the exit handler
    static bool registered = false;
    if (!registered) {
      registered = true;
      std::atexit([] {
        if (!dir || owner != ::getpid()) return;
        ::rmdir(dir->c_str());
      });
    }
  }
  return *dir;
}

}  // namespace

// The folder is not made and removed per input, which was much of the time.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Folder();
  for (const char* ext : kKinds) {
    const std::string path = dir + "/app." + ext;
    WriteFile(path, fuzz::Text(data, size));
    wrapper::prop::PropsImpl props;
    lib::Error err = props.InitFrom(path);
    // A file may name others to merge: the next kind must not find this one.
    ::unlink(path.c_str());
    if (err) {
      fuzz::Check(!err.Text().empty(), "a refused file says why");
      continue;
    }
    (void)props.Dump();
    (void)wrapper::prop::CheckKnownKeys(props);
    (void)props.GetInt("http.port");
    (void)props.GetBool("log.debug");
  }
  return 0;
}
