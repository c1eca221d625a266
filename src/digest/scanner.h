// The scanner behind `Digest` (digest.h). Internal to the digest package.
//
// A scan walks a byte buffer token by token and writes the normalised working text over the
// bytes it has already read: the working text grows from the start of the buffer while the read
// position runs ahead of it. Decisions (is this a comment, a literal, a list, a subquery, an
// INSERT to stop at) are taken on that working text. Subqueries are scanned by nested scanners
// over the rest of the same buffer; statements after ";" continue in the same scanner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace re2 {
class RE2;
}

namespace pd::digest {

struct ScanSettings {
  int64_t limit = 65000;
  bool protect_all = false;
  const re2::RE2* protect = nullptr;         // keeps a matching word prefix whole
  const re2::RE2* insert_columns = nullptr;  // arms the INSERT stop rule
};

struct ScanOutcome {
  size_t text_len = 0;   // the working text is buf[0, text_len)
  size_t read_end = 0;   // where reading stopped
  bool closed = false;   // a nested scan met the ")" that closes its subquery
  bool stopped = false;  // the INSERT stop rule ended this scan and every scan around it
};

// Scans buf[0, len) as a statement. `comments` collects comment bodies (nullptr: not collected).
ScanOutcome Scan(char* buf, size_t len, const ScanSettings& settings, std::string* comments);

}  // namespace pd::digest
