/*
 * Asks the machine for the raw facts the host service is built on: the platform's info over HTTP,
 * the firmware version file and the output of the board tool. Nothing is cached here, so each call
 * reads its source again. The file and the tool are tested with stat first, and a missing one
 * comes back as a wrapped ErrNotExist that callers can tell from other failures. NewHostFacade
 * picks the real facade or one that answers the file and tool calls from its options.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/pkg/helper/command.h"
#include "internal/service/host_service/host_service.h"
#include "lib/records/codec.h"
#include "lib/format.h"
#include "lib/log/logger.h"
#include "lib/read_fd.h"
#include "lib/restclient/client.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace service::host_service {
namespace {

using pkg::helper::ErrNotExist;

// Whether path exists: false with no error when it does not; the error of any
// other failure of the test, logged.
lib::Result<bool> Exists(const std::string& path, const lib::log::Logger& l) {
  // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist and
  // counts as absent like ENOENT. A failure such as a forbidden directory stays an error, because
  // the file may be there.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  auto err = lib::Errorf("stat %s: %s", path, std::strerror(errno));
  l.Warnf("stat %v failed %v", path, err);
  return lib::Fail(err);
}

// The file-not-found error of path, as callers recognise it.
lib::Error NotFound(const std::string& path) { return lib::Wrap(ErrNotExist(), "stat " + path); }

class hostFacade : public HostFacade {
 public:
  // The parameter is moved from in the initialiser list, so the body has to read options_.
  explicit hostFacade(FacadeOptions options, std::string_view logger = "service/facade")
      : l(lib::log::NewForSubModule(logger)), options_(std::move(options)), client_(lib::restclient::New()) {
    // A request thread must not hang on the platform: the request has a limit.
    client_->SetTimeout(options_.infoTimeout).SetLogger(lib::restclient::DiscardLogger());
  }

  lib::Result<ZelvoCoreInfo> GetDorvikInfo(const lib::Context& ctx) override {
    auto info = std::make_shared<ZelvoCoreInfo>();
    auto req = client_->R();
    // The client fills the object through a raw pointer, so info has to outlive the Get call
    // below.
    req.SetContext(ctx).SetResult(info.get());
    auto got = req.Get(options_.dorvikApi + "/api/info");
    if (got.err) {
      l->Warnf("get dorvik failed %v", got.err);
      return lib::Fail(got.err);
    }
    // An HTTP error status is not a transport error, so it needs its own test; without it an info
    // object never filled from a good reply would be returned as a success.
    if (got.resp->StatusCode() != 200)
      return lib::Fail(lib::Errorf("get /api/info fail, WrongStatusCode: %v", got.resp->StatusCode()));
    return *info;
  }

  lib::Result<bool> IsZelvoOS() override { return Exists(options_.versionFile, *l); }

  lib::Result<std::string> ReadZelvoVersionFile() override {
    const std::string& path = options_.versionFile;
    auto exists = Exists(path, *l);
    if (!exists) return lib::Fail(exists.error());
    if (!*exists) return lib::Fail(NotFound(path));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      auto err = lib::Errorf("open %s: %s", path, std::strerror(errno));
      l->Warnf("read %v file failed %v", path, err);
      return lib::Fail(err);
    }
    // The descriptor is closed before the result is looked at, so a failed read releases it too.
    auto text = lib::ReadFd(fd, path, options_.maxRead);
    ::close(fd);
    if (!text) {
      l->Warnf("read %v file failed %v", path, text.error());
      return lib::Fail(text.error());
    }
    return std::move(*text);
  }

  lib::Result<std::string> RunQorvToolsIdCommand() override {
    const std::string& path = options_.toolPath;
    auto exists = Exists(path, *l);
    if (!exists) return lib::Fail(exists.error());
    if (!*exists) return lib::Fail(NotFound(path));
    // The tool gets a time limit and an output limit, as it runs on the caller's thread.
    auto run = pkg::helper::RunCommand(
        {path, "id"}, pkg::helper::CommandOptions{.timeout = options_.toolTimeout, .max_output = options_.maxRead});
    if (run.err) {
      l->Warnf("get zelvo board info failed %v", run.err);
      l->Warnf("output %v", run.output);
      return lib::Fail(run.err);
    }
    return std::move(run.output);
  }

 protected:
  lib::log::LoggerPtr l;
  const FacadeOptions options_;

 private:
  lib::restclient::ClientPtr client_;
};

// Sample board and firmware data, for machines that are not a console; the
// platform is asked as the real facade asks it.
class fakeFakeFacade final : public hostFacade {
 public:
  // The base keeps the options, and its protected options_ supplies the sample texts.
  // GetDorvikInfo is not overridden.
  explicit fakeFakeFacade(FacadeOptions options) : hostFacade(std::move(options), "fake_facade") {}
  lib::Result<bool> IsZelvoOS() override { return true; }
  lib::Result<std::string> ReadZelvoVersionFile() override { return options_.fakeVersion; }
  lib::Result<std::string> RunQorvToolsIdCommand() override { return options_.fakeBoard; }
};

}  // namespace

// Just the platform's address and the fake switch come from the properties; the other options keep
// their defaults.
FacadeOptions FacadeOptionsFromProps(const wrapper::prop::Props& props) {
  FacadeOptions o;
  o.dorvikApi = props.GetString(wrapper::prop::keys::kDorvikApi);
  o.fake = props.GetBool(wrapper::prop::keys::kTestsHttpDebug);
  return o;
}

HostFacadePtr NewHostFacade(FacadeOptions options) {
  if (options.fake) return std::make_shared<fakeFakeFacade>(std::move(options));
  return std::make_shared<hostFacade>(std::move(options));
}

}  // namespace service::host_service
