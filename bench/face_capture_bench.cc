// The capture of a 4032x3024 JPEG: CheckFaceImageQuality through the face
// service (duplicate check, upload into the store, the quality check and the
// features of both kits from the stand-in engine, the face row) against the
// store's upload plus the same two engine calls made directly. The
// compression that follows a capture runs untimed between iterations.
// "ratio" is the service's time over the baseline's, in one run.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <signal.h>
#include <vips/vips.h>

#include <filesystem>
#include <string>

#include "bench/bench_pg.h"
#include "bench/bench_ratio.h"
#include "bench/bench_support.h"
#include "internal/data/migrate.h"
#include "internal/data/query/gen.h"
#include "internal/service/face_service/face_process.h"
#include "internal/service/face_service/face_service_impl.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/face_service/faceme_sdk.h"
#include "lib/log/logger.h"
#include "lib/records/body.h"
#include "lib/timezone/timezone.h"
#include "testing/fake_host_service.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

namespace face = service::face_service;
namespace fs = std::filesystem;

// The name is joined into the SQL without quotes, so it has to stay a plain lower-case identifier.
// Creating, opening and dropping the schema all use this constant.
constexpr char kSchema[] = "bench_face_capture";

// Noise hardly compresses, which keeps the JPEG large. With mean 128 and sigma 40, three sigmas
// span 8 to 248; the few samples outside 0 to 255 are clipped by the cast.
std::string PhoneJpeg() {
  vips_init("face-capture-bench");
  VipsImage* img = nullptr;
  vips_gaussnoise(&img, 4032, 3024, "mean", 128.0, "sigma", 40.0, nullptr);
  VipsImage* u8 = nullptr;
  vips_cast_uchar(img, &u8, nullptr);
  void* out = nullptr;
  size_t len = 0;
  // libvips computes pixels lazily, so the noise and the cast really run during this save, and
  // both images have to stay alive until it is done.
  vips_jpegsave_buffer(u8, &out, &len, "Q", 90, nullptr);
  std::string bytes(static_cast<const char*>(out), len);
  g_free(out);
  g_object_unref(u8);
  g_object_unref(img);
  return bytes;
}

void BM_FaceCaptureRatio(benchmark::State& state) {
  if (bench::Env("UR_TEST_PGHOST").empty()) {
    state.SkipWithError("UR_TEST_PGHOST unset: no database to measure against");
    return;
  }
  lib::log::SetSubModuleFactory(std::make_shared<bench::QuietLogs>());
  PGconn* admin = PQconnectdb(bench::ConnInfo().c_str());
  // DROP SCHEMA IF EXISTS sends a notice when there is nothing to drop; the empty processor keeps
  // it off stderr.
  PQsetNoticeProcessor(admin, [](void*, const char*) {}, nullptr);
  // Dropping first clears what an aborted run left behind. The outcome is kept in a variable so
  // that the connection is closed on success and on failure alike.
  const bool made = bench::PgOk(
      PQexec(admin, (std::string("DROP SCHEMA IF EXISTS ") + kSchema + " CASCADE; CREATE SCHEMA " + kSchema).c_str()));
  PQfinish(admin);
  if (!made) {
    state.SkipWithError("cannot create the schema");
    return;
  }
  auto db = bench::OpenLayer(kSchema);
  if (!db) {
    state.SkipWithError(("open: " + db.error().Text()).c_str());
    return;
  }
  auto files = data::ReadMigrationFiles(std::string(UR_BENCH_SOURCE_DIR) + "/static/migrations");
  if (!files) {
    state.SkipWithError(("migrations: " + files.error().Text()).c_str());
    return;
  }
  // The service writes a face row, so the tables have to exist before the first capture.
  if (auto err = data::Migrator(*db, *files, lib::log::NewForSubModule("db/migrate")).Up(lib::Context())) {
    state.SkipWithError(("migrate: " + err.Text()).c_str());
    return;
  }
  char tmpl[] = "/tmp/ur-face-capture-bench-XXXXXX";
  // mkdtemp replaces the X's in place, which is why the template is a writable array. The
  // directory is both the engine's workspace and the root of the store.
  const std::string root = mkdtemp(tmpl);
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  props->Set(wrapper::prop::keys::kPathWorkspace, root);
  props->Set(wrapper::prop::keys::kFaceProcessExec, std::string(UR_FACE_STANDIN));
  face::FaceProcessOptions po;
  po.props = props;
  auto engine = face::NewFaceProcess(po);
  auto host = std::make_shared<testing_support::FakeHostService>();
  host->SetDeviceId(std::string("bench-device"));
  auto sdk = face::NewFacemeSdk(engine, host);
  auto store = face::NewFaceStore({root});
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  auto q = data::query::Use(db->get());
  face::FaceServiceOptions o;
  // The service gets a pointer to the local q, so q and the database have to outlive it; svc is
  // reset below while both still exist.
  o.q = &q;
  o.zone = lib::timezone::UTC();
  o.brellin = false;
  // The cast is unchecked and relies on NewFaceService returning a FaceServiceImpl; reset needs
  // that type to reach Compressions().
  auto svc = std::static_pointer_cast<face::FaceServiceImpl>(
      face::NewFaceService(sdk, *store, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, o));
  spec::models::FaceSettings kits;
  // One enabled device for each kit makes a capture fetch both features, and the timed side fails
  // if either is empty.
  kits.SupportFacemeSdkDevicesEnabledCount = 1;
  kits.SupportInhouseSdkDevicesEnabledCount = 1;
  lib::IgnoreError(svc->ReportFaceSettings(lib::Context(), &kits), "a report never fails");

  const std::string jpeg = PhoneJpeg();
  // Draining comes first, so no compression is still working on the files when the store is
  // emptied.
  auto reset = [&] {
    svc->Compressions().Drain();
    lib::IgnoreError((*store)->CleanupAllFaceFiles(lib::Context()), "an empty store is all that counts");
  };
  bench::RatioWithReset(
      state, reset,
      [&](benchmark::State& s) {
        auto r = svc->CheckFaceImageQuality(lib::Context(), false, std::nullopt, lib::records::NewMemoryBody(jpeg));
        if (!r || r->FaceFeature.empty() || r->FaceFeatureInHouse.empty()) {
          s.SkipWithError(r ? "a feature is missing" : r.error().Text().c_str());
          return false;
        }
        return true;
      },
      [&] {
        // The stored path feeds both engine calls, and {2, 1} asks for the features of the two
        // kits in one call.
        auto path = (*store)->Upload(lib::Context(), "baseline", lib::records::NewMemoryBody(jpeg));
        if (!path) return;
        benchmark::DoNotOptimize(sdk->ImageQualityDetectionByConsoleSDK(lib::Context(), *path));
        benchmark::DoNotOptimize(sdk->FetchFaceFeatures(lib::Context(), *path, {2, 1}));
      });
  // Waits for the compression of the last capture before the service goes away.
  reset();
  svc.reset();
  // The pid is read while the engine object still exists. The test for a positive value matters
  // because kill with 0 would signal this whole process group, and with -1 every process it may
  // reach.
  const auto pid = engine->getPidId();
  engine.reset();
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  std::error_code ec;
  // The error_code form keeps a file that cannot be removed from throwing, so the schema is still
  // dropped.
  fs::remove_all(root, ec);
  bench::DropSchema(kSchema);
}
// The count is fixed at 20, so Google Benchmark does not search for one by repeating costly
// captures. Wall time is needed because the engine and the database work in other processes.
BENCHMARK(BM_FaceCaptureRatio)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
