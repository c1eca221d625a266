// subsystem: net
// Feeds arbitrary bytes to what the parameter-store client reads from outside: the service's
// answer body, the shared credentials and config files, a credential_process command line and the
// expiry times of credentials; and, as a URL's path and query, to the signer's canonical form. None
// may crash, and a split command never holds no word. (A parameter's name may be empty: the reader
// of the answer skips every name not longer than its path.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/sigv4.h"
#include "net/ssm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pd::ssm::ParseAnswer("fuzz", text);
  (void)pd::ssm::ParseIni(text);
  auto words = pd::ssm::SplitCommand(text);
  if (words && words->empty()) abort();
  (void)pd::ssm::ParseTime(text);
  pd::sigv4::Request request{"GET", std::string(text), std::string(text), {{"Host", "h"}}, ""};
  const std::string canonical = pd::sigv4::CanonicalRequest(request);
  if (canonical.empty()) abort();
  return 0;
}
