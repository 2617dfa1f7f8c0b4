// Test helper: the text of the base::Fault a callable throws.
#pragma once

#include <string>

#include "base/error.h"

namespace data::testing {

// The fault's text, or "<no fault>" when the call returns normally.
template <typename Fn>
std::string FaultText(Fn&& fn) {
  try {
    fn();
  } catch (const base::Fault& f) {
    return f.what();
  }
  return "<no fault>";
}

}  // namespace data::testing
