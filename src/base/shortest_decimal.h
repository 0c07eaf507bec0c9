#pragma once

#include <string>

namespace shared {

/// A finite double in plain positional notation with the fewest significant digits that read
/// back as the same double: 1.5, 5 (no fraction for whole values), 18446744073709552000,
/// 0.0000001, -0.
std::string shortest_decimal(double value);

}  // namespace shared
