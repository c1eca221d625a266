// subsystem: net
// Feeds arbitrary bytes to the reader of other agents' fault files. It may not crash; an error
// never carries the input (it names an offset or one of the event's own keys, so it stays short);
// an accepted event, written again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  pd::Result<pd::apiclient::Event> event = pd::apiclient::EventFromJSON(text);
  if (!event) {
    if (event.error().message().size() > 80) abort();
    return 0;
  }
  pd::Result<pd::apiclient::Event> again =
      pd::apiclient::EventFromJSON(pd::apiclient::ToJSON(*event));
  if (!again || !(*again == *event)) abort();
  return 0;
}
