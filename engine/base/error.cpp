#include <cctype>
#include <cerrno>
#include <cstring>
#include <cxxabi.h>

#include "engine/base/base.h"

namespace quorl::base {

Error Error::New(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = std::move(cause.node_);
  return Error(std::move(n));
}

const std::string& Error::Message() const {
  static const std::string none = "<nil>";
  return node_ ? node_->message : none;
}

bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.Unwrap())
    if (e.SameAs(target)) return true;
  return false;
}

Error SysError(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  if (!path.empty()) {
    msg += ' ';
    msg += path;
  }
  msg += ": ";
  // The C library capitalises its texts; error messages here are lower-case.
  std::string text = std::strerror(errnum);
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1])))
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  msg += text;
  return Error::WithDetail(std::move(msg), SysErrno{errnum});
}

bool IsNotExist(const Error& err) {
  const SysErrno* e = As<SysErrno>(err);
  return e && e->code == ENOENT;
}

namespace detail {
std::string DemangledName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  std::free(name);
  return out;
}
}  // namespace detail

}  // namespace quorl::base
