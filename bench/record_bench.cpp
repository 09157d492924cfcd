// Per-record costs: the conversion itself and the record-file operations.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "records/user_records.h"
#include "runtime/pending_code.h"
#include "runtime/record_file.h"
#include "tests/support/scratch_folder.h"

namespace {

constexpr RecordIndex kFileRecords = 10000;

void BM_ConvertRecord(benchmark::State& state) {
  const Bytes bytes = legacy_records(64);
  LegacyUserRecord in[64];
  // Copies 64 * 440 = 28160 bytes, so legacy_records(64) must supply at least that many.
  std::memcpy(in, bytes.data(), sizeof in);
  UserRecord091 out;
  std::size_t k = 0;
  for (auto _ : state) {
    // The mask wraps the index because 64 is a power of two: k = 63 gives 63, k = 64 gives 0.
    convert_record(in[k++ & 63], out);
    // Nothing reads out, so without these two barriers the compiler could drop the conversion's
    // stores.
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ConvertRecord);

// A file of kFileRecords legacy records, read or written in record order
// and round again, as the run does.
class RecordFileBench : public benchmark::Fixture {
 public:
  void SetUp(const benchmark::State&) override {
    folder_ = std::make_unique<ScratchFolder>();
    name_ = folder_->file("users.dat");
    // The file must be on disk before open_existing; it holds 10000 * 440 = 4400000 bytes.
    folder_->write("users.dat", legacy_records(kFileRecords));
    bind_file(file_, name_.c_str());
    open_existing(file_, kLegacyUserRecordSize);
  }
  void TearDown(const benchmark::State&) override {
    close_handle(file_);
    last_io_result();
    // Comes after close_handle, so the folder object outlives the open file.
    folder_.reset();
  }

 protected:
  std::unique_ptr<ScratchFolder> folder_;
  std::string name_;
  RecordFile file_;
  LegacyUserRecord record_{};
};

BENCHMARK_F(RecordFileBench, SeekAndFetch)(benchmark::State& state) {
  RecordIndex n = 0;
  for (auto _ : state) {
    seek_record(file_, n);
    fetch_record(file_, &record_);
    // After record 9999 the index returns to 0, so no fetch starts past the last record.
    if (++n == kFileRecords) n = 0;
  }
  // Tested after the loop, which keeps the check out of the timed iterations.
  if (last_io_result() != 0) state.SkipWithError("fetch failed");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_F(RecordFileBench, SeekAndStore)(benchmark::State& state) {
  RecordIndex n = 0;
  for (auto _ : state) {
    seek_record(file_, n);
    store_record(file_, &record_);
    // Wrapping here makes stores overwrite existing records instead of growing the file.
    if (++n == kFileRecords) n = 0;
  }
  if (last_io_result() != 0) state.SkipWithError("store failed");
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK_F(RecordFileBench, RecordCount)(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(record_count(file_));
}

}  // namespace

BENCHMARK_MAIN();
