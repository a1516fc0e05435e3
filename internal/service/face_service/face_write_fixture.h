// The face service with the parts its writes reach: a face image store in a
// workspace of its own, the stand-in engine behind the per-kit facade, and the
// fake user directory's HTTP API for the scopes.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/service/face_service/face_engine_fixture.h"
#include "internal/service/face_service/face_service_fixture.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/face_service/faceme_sdk.h"
#include "internal/service/tovel_rpc_service/tovel_api.h"
#include "testing/fake_host_service.h"
#include "testing/fake_tovel_http.h"
#include "testing/step_sleeper.h"

namespace service::face_service::face_test {

// A JPEG of noise, so that it stays large after a compression.
inline std::string NoiseJpeg(int w, int h) {
  EXPECT_EQ(vips_init("face-write-test"), 0);
  VipsImage* img = nullptr;
  // The nullptr ends the list of optional arguments, as it does in the save call below.
  EXPECT_EQ(vips_gaussnoise(&img, w, h, "sigma", 60.0, nullptr), 0);
  void* buf = nullptr;
  size_t len = 0;
  // The suffix selects the JPEG writer and its quality.
  EXPECT_EQ(vips_image_write_to_buffer(img, ".jpg[Q=95]", &buf, &len, nullptr), 0) << vips_error_buffer();
  g_object_unref(img);
  // Copied before g_free, since libvips allocated the buffer and the caller has to release it.
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

inline lib::records::BodyReaderPtr Body(const std::string& bytes) { return lib::records::NewMemoryBody(bytes); }

// SetUp lays out a temporary workspace, the properties, the photo store, three users and the HTTP
// API, then calls Remake to build the engine supervisor and the service on top. TearDown takes
// these down and kills the engine process named in the lock file. Each test gets its own
// directory, so lock, rules and photos don't mix between tests.
class FaceWriteTest : public FaceDbTest {
 protected:
  void SetUp() override {
    FaceDbTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here. TearDown still runs afterwards and must cope with an empty root_.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/ur-facew-XXXXXX";
    // mkdtemp writes the chosen name into tmpl, which is why it is a writable array.
    root_ = mkdtemp(tmpl);
    ws_ = root_ + "/ws";
    dir_ = ws_ + "/face_chlid_process";
    fs::create_directories(dir_);
    props_ = std::make_shared<wrapper::prop::PropsImpl>();
    props_->Set(wrapper::prop::keys::kPathWorkspace, ws_);
    props_->Set(wrapper::prop::keys::kFaceProcessExec, testing_support::BuiltProgram("face_engine_standin"));
    props_->Set(wrapper::prop::keys::kFaceProcessConnectRetries, 3000);
    host_->SetDeviceId(std::string("dev-1"));
    auto store = NewFaceStore({ws_});
    ASSERT_TRUE(store) << store.error().Text();
    store_ = *store;
    {
      std::lock_guard<std::mutex> l(dir_store_.mu);
      for (const char* id : {"u1", "u2", "u3"}) dir_store_.users[id] = model::bo::tovel_bo::User{.UserId = id};
    }
    tovel_rpc_service::TovelAPIOptions to;
    to.baseURL = tovel_.Base();
    to.errorLine = [](std::string_view) {};
    // This instance is global and points at this fixture's server, so TearDown clears it again.
    tovel_rpc_service::SetTovelAPIInstance(tovel_rpc_service::NewTovelAPI(to));
    Remake();
  }
  // A fresh service and engine supervisor, whose loggers a log capture made before sees.
  void Remake() {
    // The old service is released before a new engine supervisor takes the place of the one it was
    // built with. The store, host, properties and clock are kept, so photos and settings outlast a
    // Remake.
    svc_.reset();
    FaceProcessOptions po;
    po.props = props_;
    po.clock = engineClock_;
    po.sleeper = std::make_shared<ShortPauses>();
    po.waits = std::make_shared<testing_support::StepSleeper>(engineClock_);
    po.callDeadline = std::chrono::hours(1);
    engine_ = NewFaceProcess(po);
    svc_ = Make(false, nullptr, NewFacemeSdk(engine_, host_), store_);
  }
  void TearDown() override {
    svc_.reset();
    tovel_rpc_service::SetTovelAPIInstance(nullptr);
    std::ifstream lock(dir_ + "/face.lock");
    int64_t pid = 0;
    // The pid stays 0 when the lock file is missing or holds no number. The guard matters: kill
    // with 0 would signal the test's own process group, and with -1 every process it may signal.
    if (lock >> pid; pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    if (!root_.empty()) fs::remove_all(root_, ec);
    FaceDbTest::TearDown();
  }

  // Replaces all earlier rules. The temporary stream closes at the end of the statement, so the
  // file is complete when the call returns.
  void Rules(const std::string& json) { std::ofstream(dir_ + "/standin_rules.json") << json; }
  std::string PhotoPath(const std::string& name) const { return store_->GetPath(name); }
  // An empty name counts as no photo, without a look at the disk.
  bool PhotoExists(const std::string& name) const { return !name.empty() && fs::exists(PhotoPath(name)); }
  // A stored photo for a seeded face (AddFace names it "path-<id>").
  void StorePhoto(const std::string& faceId, const std::string& bytes = std::string("\xff\xd8\xff\xe0x", 5)) {
    std::ofstream(PhotoPath("path-" + faceId), std::ios::binary) << bytes;
  }
  std::set<std::string> Scopes(const std::string& user) {
    std::lock_guard<std::mutex> l(dir_store_.mu);
    auto it = dir_store_.scopes.find("user:" + user);
    // Returns a copy, so the caller can use it after the lock is gone. A user without an entry
    // reads like one with no scopes.
    return it == dir_store_.scopes.end() ? std::set<std::string>{} : it->second;
  }
  void GiveScopes(const std::string& user, std::set<std::string> scopes) {
    std::lock_guard<std::mutex> l(dir_store_.mu);
    // Replaces the user's whole set and adds nothing to the old one.
    dir_store_.scopes["user:" + user] = std::move(scopes);
  }
  // The topics published since the last call, in order.
  std::vector<std::string> Topics() {
    std::vector<std::string> out;
    for (auto& p : pub_->Take()) out.push_back(p.topic);
    return out;
  }
  data::model::UserAssetFace Row(const std::string& faceId) {
    auto& f = q_.UserAssetFace;
    auto r = f.Unscoped().Where(f.UniqueID.Eq(faceId)).Take();
    EXPECT_TRUE(r) << faceId;
    // A missing row fails the test, yet an empty record is returned so that the caller's further
    // checks don't dereference nothing.
    return r ? *r : data::model::UserAssetFace{};
  }
  std::vector<data::model::UserAsset> Assignments(const std::string& faceId, bool live = true) {
    auto& ua = q_.UserAsset;
    auto r = live ? ua.Where(ua.AssetId.Eq(faceId)).Find() : ua.Unscoped().Where(ua.AssetId.Eq(faceId)).Find();
    EXPECT_TRUE(r);
    return r ? *r : std::vector<data::model::UserAsset>{};
  }

  std::string root_, ws_, dir_;
  std::shared_ptr<wrapper::prop::PropsImpl> props_;
  std::shared_ptr<testing_support::FakeClock> engineClock_ = std::make_shared<testing_support::FakeClock>();
  FaceProcessPtr engine_;
  std::shared_ptr<testing_support::FakeHostService> host_ = std::make_shared<testing_support::FakeHostService>();
  FaceStorePtr store_;
  // Must stay above tovel_, which is constructed from it: members are built in declaration order
  // and destroyed in reverse.
  testing_support::FakeTovelStore dir_store_;
  testing_support::FakeTovelHttp tovel_{dir_store_};
};

}  // namespace service::face_service::face_test
