// subsystem: resp
//
// The reply reader on arbitrary bytes, fed in pieces whose sizes come from the input itself:
// it must never crash, never read out of bounds, stay failed once failed, and parse the same
// replies whatever the split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "resp/reader.h"

namespace {

using pd::redis::Reader;
using pd::redis::Reply;

// Every reply the reader gives for `data` fed `step` bytes at a time, and whether it failed.
std::vector<Reply> ReadAll(std::string_view data, std::size_t step, bool& failed) {
  Reader reader;
  std::vector<Reply> replies;
  failed = false;
  for (std::size_t i = 0; i < data.size() && !failed; i += step) {
    reader.Feed(data.substr(i, step));
    Reply r;
    for (Reader::State s; (s = reader.Read(r)) != Reader::State::kIncomplete;) {
      if (s == Reader::State::kFailed) {
        failed = true;
        if (reader.Read(r) != Reader::State::kFailed) std::abort();  // failed stays failed
        break;
      }
      replies.push_back(std::move(r));
    }
  }
  return replies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 16;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  bool failed_whole = false, failed_split = false;
  const std::vector<Reply> whole = ReadAll(input, input.size() + 1, failed_whole);
  const std::vector<Reply> split = ReadAll(input, step, failed_split);
  if (failed_whole != failed_split || whole != split) std::abort();
  return 0;
}
