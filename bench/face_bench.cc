// The face engine and the face image store, each as a ratio in one run:
// - FetchFaceFeatures round trips through the supervisor to the stand-in
//   engine (a child process on a unix socket) against the same call and reply
//   frames written and read by hand on a bare socket pair;
// - Upload of a 5 MB JPEG into the store (header check, temporary file,
//   rename) against writing the same bytes to a file through the same
//   4096-byte buffer.
// "ratio" is the project's time over the baseline's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_ratio.h"
#include "internal/service/face_service/face_process.h"
#include "internal/service/face_service/face_store.h"
#include "internal/service/face_service/faceme_sdk.h"
#include "lib/records/body.h"
#include "wrapper/prop/keys.h"
#include "wrapper/prop/prop.h"

namespace {

namespace face = service::face_service;
namespace fs = std::filesystem;

std::string TempDir() {
  char tmpl[] = "/tmp/ur-face-bench-XXXXXX";
  return mkdtemp(tmpl);
}

bool WriteAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadN(int fd, std::string& buf, size_t n) {
  buf.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

void BM_FaceFetchFeaturesRatio(benchmark::State& state) {
  const std::string root = TempDir();
  const std::string photo = root + "/photo";
  std::ofstream(photo, std::ios::binary) << std::string("\xff\xd8\xff\xe0", 4) << std::string(20000, 'x');
  auto props = std::make_shared<wrapper::prop::PropsImpl>();
  props->Set(wrapper::prop::keys::kPathWorkspace, root + "/ws");
  props->Set(wrapper::prop::keys::kFaceProcessExec, std::string(UR_FACE_STANDIN));
  face::FaceProcessOptions o;
  o.props = props;
  auto p = face::NewFaceProcess(o);
  const face::FetchFaceFeatureRequest req{photo, {1}, ""};
  if (auto r = p->fetchFaceFeature({}, req); !r) {
    state.SkipWithError(("engine: " + r.error().Text()).c_str());
    return;
  }
  // The same frames: the call as sent, the reply of a 128-byte feature.
  auto codec = face::NewJsonWireCodec();
  const std::string call = codec->EncodeCall({face::kFetchFaceFeatureMethod, 1, req});
  const std::string reply =
      codec->EncodeReply({face::kFetchFaceFeatureMethod, 1, "", {{{std::string(128, 'f'), 1}}}});
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
  std::string buf;
  bench::Ratio(
      state,
      [&](benchmark::State& s) {
        auto r = p->fetchFaceFeature({}, req);
        if (!r || r->size() != 1) {
          s.SkipWithError("fetch failed");
          return false;
        }
        return true;
      },
      [&] {
        WriteAll(fds[0], call);
        ReadN(fds[1], buf, call.size());
        WriteAll(fds[1], reply);
        ReadN(fds[0], buf, reply.size());
        auto d = codec->NewReplyDecoder();
        d->Append(buf);
        benchmark::DoNotOptimize(d->Next());
      });
  ::close(fds[0]);
  ::close(fds[1]);
  const auto pid = p->getPidId();
  p.reset();
  if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
  fs::remove_all(root);
}
BENCHMARK(BM_FaceFetchFeaturesRatio)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::string Jpeg5MB() {
  vips_init("face-bench");
  VipsImage* img = nullptr;
  vips_gaussnoise(&img, 2400, 2400, "mean", 128.0, "sigma", 80.0, nullptr);
  VipsImage* rgb = nullptr;
  vips_bandjoin_const1(img, &rgb, 128.0, nullptr);
  VipsImage* u8 = nullptr;
  vips_cast_uchar(rgb, &u8, nullptr);
  void* out = nullptr;
  size_t len = 0;
  vips_jpegsave_buffer(u8, &out, &len, "Q", 95, nullptr);
  std::string bytes(static_cast<const char*>(out), len);
  g_free(out);
  g_object_unref(u8);
  g_object_unref(rgb);
  g_object_unref(img);
  // Padded to 5 MB: the size is what is measured.
  if (bytes.size() < 5000000) bytes.resize(5000000, '\0');
  return bytes;
}

void BM_FaceUploadRatio(benchmark::State& state) {
  const std::string root = TempDir();
  auto store = face::NewFaceStore({root});
  if (!store) {
    state.SkipWithError(store.error().Text().c_str());
    return;
  }
  const std::string jpeg = Jpeg5MB();
  const std::string copy = root + "/copy";
  bench::Ratio(
      state,
      [&](benchmark::State& s) {
        auto r = (*store)->Upload({}, "photo", lib::records::NewMemoryBody(jpeg));
        if (!r) {
          s.SkipWithError(r.error().Text().c_str());
          return false;
        }
        return true;
      },
      [&] {
        auto body = lib::records::NewMemoryBody(jpeg);
        int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        char chunk[face::kFaceUploadBufferBytes];
        while (true) {
          auto n = body->Read(chunk, sizeof chunk);
          if (!n || *n == 0) break;
          benchmark::DoNotOptimize(::write(fd, chunk, *n));
        }
        ::close(fd);
      });
  fs::remove_all(root);
}
BENCHMARK(BM_FaceUploadRatio)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
