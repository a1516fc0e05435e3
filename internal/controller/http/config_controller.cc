/*
 * Answers the HTTP test operations on one setting and reports on the connection pool and the
 * process. The setting methods pass the request's context and key to configService; an error
 * leaves through ConfigFailure, anything else with the code CODE_SUCCESS. DumpDBStat reads db
 * directly, while the two dumps wrap the free functions ThreadDump and HeapStatsDump, which use
 * nothing of the controller and can be called without one.
 */
#include "internal/controller/http/config_controller.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/pkg/error/assert/assert.h"
#include "internal/server/http/request.h"
#include "internal/service/config_service/config_service.h"
#include "internal/spec/restapi/operations/test/test.h"
#include "lib/format.h"
#include "lib/pg/db.h"
#include "lib/read_fd.h"

namespace controller::http {

namespace {

namespace ops = ::spec::restapi::operations;
namespace models = ::spec::models;

// Parameters built without a request fall back to the background context, so the methods can also
// be called directly.
lib::Context ConfigRequestCtx(const ::server::http::Request* r) {
  return r ? r->Ctx() : lib::Context::Background();
}

// The answer of a failed setting operation: 400 with the error's text.
template <class BadRequest>
::spec::runtime::ResponderPtr ConfigFailure(const lib::Error& err) {
  models::ErrorResponse e;
  e.Code = "INTERNAL_ERROR";
  e.Msg = err.Text();
  return std::make_unique<BadRequest>(BadRequest().WithPayload(std::move(e)));
}

models::BaseResponse ConfigSuccess() {
  models::BaseResponse b;
  b.Code = "CODE_SUCCESS";
  return b;
}

// A small /proc file whole, without its trailing newline.
lib::Result<std::string> ReadProcText(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of a program that another thread may start before the close
  // below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return lib::Fail(lib::Errorf("open %s: %s", path, std::strerror(errno)));
  auto text = lib::ReadFd(fd, path, 1 << 16);
  ::close(fd);
  // Checked after the close, so a failed read releases the descriptor too. The loop then strips
  // newlines and NUL bytes from the end: "worker\n" becomes "worker", and a text of newlines alone
  // becomes empty.
  if (!text) return text;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\0')) text->pop_back();
  return text;
}

}  // namespace

// Inside the parentheses the names mean the parameters, not the members. configService must not be
// null, since the setting methods dereference it unchecked.
ConfigControllerImpl::ConfigControllerImpl(std::shared_ptr<service::config_service::ConfigService> configService,
                                           std::shared_ptr<lib::pg::DB> db)
    : configService(std::move(configService)), db(std::move(db)) {}

::spec::runtime::ResponderPtr ConfigControllerImpl::GetConfigValue(ops::test::GetConfigValueParams params) {
  auto value = configService->GetConfigValue(ConfigRequestCtx(params.HTTPRequest), params.Key);
  if (!value) return ConfigFailure<ops::test::GetConfigValueBadRequest>(value.error());
  models::ConfigValueResponse body;
  body.Code = "CODE_SUCCESS";
  // data points into body, so both fields have to be filled before body is moved into the payload.
  auto& data = body.Data.emplace();
  data.Key = params.Key;
  data.Value = std::move(*value);
  return std::make_unique<ops::test::GetConfigValueOK>(ops::test::GetConfigValueOK().WithPayload(std::move(body)));
}

::spec::runtime::ResponderPtr ConfigControllerImpl::SetConfigValue(ops::test::SetConfigValueParams params) {
  // A true err means failure here, the reverse of the Result in GetConfigValue, where true means
  // there is a value.
  if (auto err = configService->SetConfigValue(ConfigRequestCtx(params.HTTPRequest), params.Key, params.Value))
    return ConfigFailure<ops::test::SetConfigValueBadRequest>(err);
  return std::make_unique<ops::test::SetConfigValueOK>(ops::test::SetConfigValueOK().WithPayload(ConfigSuccess()));
}

::spec::runtime::ResponderPtr ConfigControllerImpl::DeleteConfigValue(ops::test::DeleteConfigValueParams params) {
  if (auto err = configService->DeleteConfigValue(ConfigRequestCtx(params.HTTPRequest), params.Key))
    return ConfigFailure<ops::test::DeleteConfigValueBadRequest>(err);
  return std::make_unique<ops::test::DeleteConfigValueOK>(
      ops::test::DeleteConfigValueOK().WithPayload(ConfigSuccess()));
}

::spec::runtime::ResponderPtr ConfigControllerImpl::DumpDBStat(ops::test::DumpDBStatParams) {
  ops::test::DumpDBStatOKBody body;
  // With no pool the body keeps its defaults, which are written as {}.
  if (db) {
    // One call supplies all five numbers, so they come from the same reading of the pool.
    const lib::pg::PoolStats s = db->Stats();
    body.OpenConnections = s.open;
    body.InUse = s.in_use;
    body.Idle = s.idle;
    body.WaitCount = s.wait_count;
    // The cast cuts off fractions: a total wait of 1.9 ms is reported as 1, and 0.9 ms as 0.
    body.WaitDuration = std::chrono::duration_cast<std::chrono::milliseconds>(s.wait_duration).count();
  }
  return std::make_unique<ops::test::DumpDBStatOK>(ops::test::DumpDBStatOK().WithPayload(body));
}

::spec::runtime::ResponderPtr ConfigControllerImpl::DumpGoroutine(ops::test::DumpGoroutineParams) {
  auto dump = ThreadDump();
  // The next line dereferences dump, so this call must not return when the listing failed.
  if (!dump) pkg::error::assert::NoError(dump.error());
  return std::make_unique<ops::test::DumpGoroutineOK>(ops::test::DumpGoroutineOK().WithPayload(std::move(*dump)));
}

::spec::runtime::ResponderPtr ConfigControllerImpl::DumpHeap(ops::test::DumpHeapParams) {
  return std::make_unique<ops::test::DumpHeapOK>(ops::test::DumpHeapOK().WithPayload(HeapStatsDump()));
}

// Works in two passes: first the ids are collected and the directory closed, then the files of
// each thread are read. Only a failure to open the directory is an error; a thread whose files
// cannot be read just loses its line.
lib::Result<std::string> ThreadDump() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return lib::Fail(lib::Errorf("read the threads: %s", std::strerror(errno)));
  std::vector<long> ids;
  while (const dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    const long id = std::strtol(e->d_name, &end, 10);
    // The whole name must be a number: "1234" is taken, while "." and ".." leave end at the start
    // and are dropped.
    if (end != e->d_name && *end == '\0') ids.push_back(id);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the ids ascend.
  std::sort(ids.begin(), ids.end());
  // Counts the threads listed, not the lines printed: if one of 5 ends before its files are read,
  // the header says 5 and 4 lines follow.
  std::string out = lib::Sprintf("threads: %d\n", ids.size());
  for (long id : ids) {
    const std::string base = "/proc/self/task/" + std::to_string(id);
    // A thread that ended since the listing has no files left: it is skipped.
    auto name = ReadProcText(base + "/comm");
    auto stat = ReadProcText(base + "/stat");
    if (!name || !stat) continue;
    // The state is the field after the name, which is in parentheses and may hold any byte.
    const size_t close = stat->rfind(')');
    // Skips the parenthesis and the space after it. In "12 (a) b) S 1" the last ')' is at 8, so
    // the state is the S at 10. The size check keeps substr in range, and a text cut short yields
    // "?".
    const std::string state = close != std::string::npos && close + 2 < stat->size() ? stat->substr(close + 2, 1) : "?";
    out += lib::Sprintf("thread %d name=%q state=%s\n", id, *name, state);
  }
  return out;
}

std::string HeapStatsDump() {
  // mallinfo2 has size_t fields, so large heaps do not overflow as they would in the int fields of
  // mallinfo.
  const struct mallinfo2 m = ::mallinfo2();
  std::string out;
  // The order of the rows is the order of the output, and the tests expect arena first.
  const std::pair<const char*, size_t> rows[] = {
      {"arena", m.arena},       {"ordblks", m.ordblks},   {"smblks", m.smblks},     {"hblks", m.hblks},
      {"hblkhd", m.hblkhd},     {"usmblks", m.usmblks},   {"fsmblks", m.fsmblks},   {"uordblks", m.uordblks},
      {"fordblks", m.fordblks}, {"keepcost", m.keepcost},
  };
  for (const auto& [name, value] : rows) out += lib::Sprintf("%s: %d\n", name, value);
  return out;
}

}  // namespace controller::http
