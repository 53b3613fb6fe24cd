// Record-batch ingest requests come from any client of the console's
// ingest route: any body must decode into a request or be refused with an
// error, never a fault.
#include <string_view>

#include "engine/ingest/ingest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quorl::ingest::DecodeRequest(text);
  return 0;
}
