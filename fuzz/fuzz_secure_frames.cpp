// The secure channel's frame reader against a stream built from the input:
// genuine sealed frames mixed with changed, repeated, skipped and raw bytes.
// The reader must hand over exactly the plaintext of the genuine frames that
// come before the first bad one, in order, and then fail; it must never
// crash or deliver a byte it could not authenticate.
//
// Input: a byte choosing the reader's buffer size, then records of
// [op][length][length bytes].
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/secure/secure.h"

namespace {

namespace b = quorl::base;
namespace s = quorl::stream;

// An in-memory stream: reads from `in`, collects writes in `out`.
class Mem final : public s::Conn {
 public:
  std::string in, out;
  size_t pos = 0;
  b::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos >= in.size()) return b::Fail(s::ErrEOF);
    size_t n = std::min(buf.size(), in.size() - pos);
    std::memcpy(buf.data(), in.data() + pos, n);
    pos += n;
    return n;
  }
  b::Result<size_t> Write(std::span<const uint8_t> buf) override {
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return buf.size();
  }
  b::Status Close() override { return {}; }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }
  b::Status SetDeadline(s::Time) override { return {}; }
  b::Status SetReadDeadline(s::Time) override { return {}; }
  b::Status SetWriteDeadline(s::Time) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t readSize = 1 + data[0] % 64;

  quorl::secure::Key k1{}, k2{};
  k1.fill(0x11);
  k2.fill(0x22);
  auto sink = std::make_shared<Mem>();
  auto src = std::make_shared<Mem>();
  quorl::secure::Conn writer(sink, k1, k2, "c2s:", "s2c:");
  quorl::secure::Conn reader(src, k2, k1, "s2c:", "c2s:");

  std::string& stream = src->in;
  std::string expected;      // plaintext of genuine frames before the first bad one
  bool bad = false;          // something not genuine has entered the stream
  bool skipped = false;      // a sealed frame was left out: every later one is out of order
  size_t lastStart = 0, lastLen = 0;  // where the latest sealed frame sits in `stream`

  size_t i = 1;
  while (i + 2 <= size) {
    uint8_t op = data[i] % 5;
    size_t len = std::min<size_t>(data[i + 1], size - i - 2);
    std::string_view arg(reinterpret_cast<const char*>(data) + i + 2, len);
    i += 2 + len;
    switch (op) {
      case 0:    // a sealed frame
      case 4: {  // a sealed frame that never arrives
        sink->out.clear();
        if (!writer.Write(b::AsBytes(arg))) std::abort();
        if (op == 4) {
          skipped = true;
          break;
        }
        lastStart = stream.size();
        lastLen = sink->out.size();
        stream += sink->out;
        if (skipped) bad = true;
        if (!bad) expected += arg;
        break;
      }
      case 1:  // the latest frame again
        if (lastLen == 0) break;
        stream += stream.substr(lastStart, lastLen);
        bad = true;
        break;
      case 2: {  // one bit of the latest frame changed
        if (lastLen == 0 || len == 0 || lastStart + lastLen != stream.size()) break;
        size_t at = lastStart + static_cast<uint8_t>(arg[0]) % lastLen;
        stream[at] = static_cast<char>(stream[at] ^ (1 << (arg.size() > 1 ? static_cast<uint8_t>(arg[1]) % 8 : 0)));
        if (!bad) expected.resize(expected.size() - (lastLen - 4 - quorl::secure::kTagSize));
        bad = true;
        lastLen = 0;
        break;
      }
      case 3:  // raw bytes
        if (len == 0) break;
        stream += arg;
        bad = true;
        break;
    }
  }

  std::string got;
  std::string buf(readSize, '\0');
  b::Error err;
  for (;;) {
    auto n = reader.Read(std::span(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0 || *n > buf.size()) std::abort();
    got.append(buf.data(), *n);
    if (got.size() > expected.size()) std::abort();
  }
  if (got != expected) std::abort();
  if (!bad && !b::Is(err, s::ErrEOF)) std::abort();
  return 0;
}
