// Store reads and writes at the size of a large line-up (100 000 entries).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/credential_store.h"
#include "store/store.h"

namespace veltrano::store {
namespace {

constexpr int kEntries = 100'000;

// One on-disk store shared by the benchmarks below. The constructor's visibility write names all
// 100,000 ids before half of them are patched, and the read benchmark then insists on exactly that
// many rows.
class Fixture {
 public:
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "veltrano-bench-XXXXXX").string();
    // mkdtemp overwrites the X characters in the string it is given, so tmpl must be writable and
    // dir_ can only be taken from it afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    StoreOptions opts;
    opts.credentials = std::make_shared<platform::CredentialStore>(dir_ + "/config");
    store_ = std::move(Store::Open(dir_ + "/bench.db", std::move(opts)).value());
    for (int i = 0; i < kEntries; ++i) ids_.push_back(fmtId(i));
    if (!store_->SetChannelVisibility(ids_, false)) std::abort();
    std::unordered_map<std::string, DeltaPatch> patches;
    // Only even entries get a name, a group and a number. As i is even, i % 40 yields 20 distinct
    // groups (0, 2, up to 38) of 2,500 channels each.
    for (int i = 0; i < kEntries; i += 2) {
      patches[ids_[i]] = DeltaPatch{{"display_name", std::string("Channel ") + std::to_string(i)},
                                    {"group_title", std::string("Group ") + std::to_string(i % 40)},
                                    {"channel_number", std::int64_t{i}}};
    }
    if (!store_->PatchDeltas(patches)) std::abort();
  }
  ~Fixture() {
    // The store has to let go of its database before the directory around it is deleted.
    store_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The prefix has 28 characters, so ids are 33 long up to i = 89999 and 34 from i = 90000, where
  // the suffix grows to six digits.
  static std::string fmtId(int i) { return "0123456789abcdef0123456789ab" + std::to_string(10000 + i); }

  Store& store() { return *store_; }
  const std::vector<std::string>& ids() const { return ids_; }

 private:
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::vector<std::string> ids_;
};

Fixture& fixture() {
  // Built on the first call and kept until exit. Each benchmark calls this before its timed loop,
  // so the setup is not measured, and rows changed by one benchmark stay changed for the next.
  static Fixture f;
  return f;
}

void BM_GetDeltas100k(benchmark::State& state) {
  Store& s = fixture().store();
  for (auto _ : state) {
    auto d = s.GetDeltas();
    if (!d || d->size() != kEntries) state.SkipWithError("GetDeltas failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_GetDeltas100k)->Unit(benchmark::kMillisecond);

void BM_SetChannelVisibility100k(benchmark::State& state) {
  Store& s = fixture().store();
  bool hidden = false;
  for (auto _ : state) {
    // Flipping the flag makes consecutive iterations write opposite values instead of repeating
    // the stored one.
    hidden = !hidden;
    if (!s.SetChannelVisibility(fixture().ids(), hidden)) state.SkipWithError("SetChannelVisibility failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SetChannelVisibility100k)->Unit(benchmark::kMillisecond);

void BM_PatchDeltas10k(benchmark::State& state) {
  Store& s = fixture().store();
  std::unordered_map<std::string, DeltaPatch> patches;
  // Takes every tenth id (0, 10, up to 99,990), which spreads the 10,000 patches over the whole
  // set.
  for (int i = 0; i < 10'000; ++i) patches[fixture().ids()[i * 10]] = DeltaPatch{{"favorite", true}, {"hidden", false}};
  for (auto _ : state) {
    auto r = s.PatchDeltas(patches);
    if (!r) state.SkipWithError("PatchDeltas failed");
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_PatchDeltas10k)->Unit(benchmark::kMillisecond);

void BM_SetEpgFillOverrides100k(benchmark::State& state) {
  Store& s = fixture().store();
  std::vector<EpgFillOverride> fills;
  fills.reserve(kEntries);
  for (const auto& id : fixture().ids()) fills.push_back({id, id + ".epg", "http://guides.example/uk.xml", 0.8, {}});
  for (auto _ : state) {
    if (!s.SetEpgFillOverrides(fills)) state.SkipWithError("SetEpgFillOverrides failed");
  }
  state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_SetEpgFillOverrides100k)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace veltrano::store

BENCHMARK_MAIN();
