#include "data/frame.h"

namespace data {}  // namespace data
