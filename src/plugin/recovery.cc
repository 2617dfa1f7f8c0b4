/*
 * Turns an exception caught around an RPC handler into an error log line and a failed call status.
 * handlePanic takes the text from DescribeFault, which rethrows the exception to find its type,
 * and the stack from CurrentStack. That stack is the one at the catch, so frames unwound between
 * the throw and the catch are not in it.
 */
#include "plugin/recovery.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "log/log.h"

namespace plugin {

namespace {

std::string Demangle(const char* mangled) {
  int status = 0;
  // The demangler allocates its result with malloc, hence std::free.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// backtrace_symbols gives "file(mangled+0xoff) [0xaddr]"; demangle the name.
std::string FrameText(std::string_view raw) {
  auto open = raw.find('(');
  auto plus = raw.find('+', open == std::string_view::npos ? 0 : open);
  // "app(_Z3foov+0x15) [0x1]" becomes "app(foo()+0x15) [0x1]". A frame without a name, as in
  // "app(+0x15) [0x1]", is returned unchanged.
  if (open == std::string_view::npos || plus == std::string_view::npos || plus == open + 1) return std::string(raw);
  std::string name(raw.substr(open + 1, plus - open - 1));
  return std::string(raw.substr(0, open + 1)) + Demangle(name.c_str()) + std::string(raw.substr(plus));
}

}  // namespace

std::string DescribeFault(std::exception_ptr fault) {
  if (!fault) return "unknown exception";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s != nullptr ? s : "";
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    return "unknown exception of type " + (type != nullptr ? Demangle(type->name()) : std::string("?"));
  }
}

std::string CurrentStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    // backtrace_symbols returns null when it cannot allocate; the frames then show as "?".
    out += symbols ? FrameText(symbols.get()[i]) : std::string("?");
    out += '\n';
  }
  return out;
}

grpc::Status handlePanic(std::exception_ptr fault) {
  std::string text = DescribeFault(fault);
  logging::DefaultLogger()->Error("panic triggered", "error", text, "stack", CurrentStack());
  return grpc::Status(grpc::StatusCode::UNKNOWN, "panic triggered: " + text);
}

}  // namespace plugin
