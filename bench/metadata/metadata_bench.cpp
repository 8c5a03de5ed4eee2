// A metadata answer served from the cache: the handler end to end (store
// read, JSON) without the network.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "platform/credential_store.h"
#include "api/metadata.h"

namespace veltrano::server {
namespace {

// Holds a store with 5 000 artwork rows in a directory of its own, and the playlist state and API
// on top of it. A failed step aborts the run, since a timing without the rows would mean nothing.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltrano-bench-XXXXXX").string();
    // mkdtemp replaces the six X in place, so it needs a writable buffer; the directory it creates
    // is shared with no other run.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    store::StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>(dir_ + "/config");
    store_ = std::move(store::Store::Open(dir_ + "/bench.db", std::move(opts)).value());
    // A cache of a few thousand rows, as a large film library would leave.
    for (int i = 0; i < 5'000; ++i) {
      store::Artwork a{fmt::format("film{}", i), fmt::format("A Film Title {}", i),
                       std::string(400, 'o'), "https://image.tmdb.org/t/p/w500/poster.jpg", std::to_string(i),
                       core::Time::fromUnix(1'797'364'800)};
      if (!store_->SetArtwork(a)) std::abort();
    }
    auto state = lineup::playlistState::create({.db = store_.get()});
    if (!state) std::abort();
    state_ = std::move(*state);
    api_ = std::make_unique<metadataAPI>(*store_, *state_, nullptr);
  }
  ~Fixture() {
    // Taken down by hand because the members' own destructors run only after this body, when the
    // directory would already be gone. The API goes first, as it was given the state and the
    // store, and the state holds a pointer to the store.
    api_.reset();
    state_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  metadataAPI& api() { return *api_; }

 private:
  std::string dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<lineup::playlistState> state_;
  std::unique_ptr<metadataAPI> api_;
};

void BM_CachedAnswer(benchmark::State& state) {
  // Static because the library may call this function several times while it settles the iteration
  // count; the rows are written once.
  static Fixture f;
  HttpRequest http;
  http.method = "GET";
  PathParams params{{"contentId", "film2500"}};
  Request req{http, params, core::Context::background()};
  for (auto _ : state) {
    Response res;
    f.api().handleChannelMetadata(req, res);
    // film2500 is among the rows written above, so another status means that the timing is not
    // that of a cached answer.
    if (res.status != 200) state.SkipWithError("not served from the cache");
    benchmark::DoNotOptimize(res.body());
  }
}
BENCHMARK(BM_CachedAnswer)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace veltrano::server

BENCHMARK_MAIN();
