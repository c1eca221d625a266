// subsystem: digest
// Query texts from the sniffer are outside input: the scanner must stay inside its buffer, write a
// text no longer than the input and collect no more comment text than the input holds, whatever
// the bytes, the scan limit and the settings. The first three input bytes choose the limit and
// the settings; the rest is the query text, scanned from a buffer of exactly its size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "digest/digest.h"

namespace {

constexpr const char* kInsertExpressions[] = {"", "^insert into t", "\\(a", "(?i)into .* set"};
constexpr const char* kProtectExpressions[] = {"", "*", "(?i)user[0-9]+", "[a-z]+_[0-9a-f]"};

// Compiling an expression costs more than a scan, so settings change only when the choice does.
void ApplySettings(uint8_t choice) {
  static int insert = -1;
  static int protect = -1;
  const int want_insert = choice & 3;
  const int want_protect = (choice >> 2) & 3;
  if (want_insert != insert) {
    if (!pd::digest::SetColumnStripRegexp(kInsertExpressions[want_insert], {"insert"}).ok()) {
      std::abort();
    }
    insert = want_insert;
  }
  if (want_protect != protect) {
    if (!pd::digest::SetPreserveLiteralRegexp(kProtectExpressions[want_protect]).ok()) {
      std::abort();
    }
    protect = want_protect;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  // Mostly small limits, where the cut and the overrun bytes matter; 0 means the default.
  const unsigned raw_limit = data[0] | (static_cast<unsigned>(data[1]) << 8);
  pd::digest::SetScanLimit(raw_limit % 4 == 0 ? 0 : static_cast<int64_t>(raw_limit % 300));
  ApplySettings(data[2]);
  const unsigned flags = (data[2] & 0x10) != 0 ? 0 : pd::digest::kCollectComments;
  data += 3;
  size -= 3;

  std::unique_ptr<char[]> buf(new char[size]);
  std::copy(data, data + size, buf.get());
  const pd::digest::DigestResult got = pd::digest::Digest(std::span<char>(buf.get(), size), flags);

  if (got.text.data() != buf.get() || got.text.size() > size) std::abort();
  if (got.comments.size() > size + 5) std::abort();
  if (!got.comments.empty() && (got.comments.compare(0, 3, "/* ") != 0 ||
                                got.comments.compare(got.comments.size() - 2, 2, "*/") != 0)) {
    std::abort();
  }
  return 0;
}
