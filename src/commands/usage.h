// The program's usage text.
#pragma once

#include <cstdio>

namespace wendry {

// Write the usage text to `out`.
void PrintUsage(std::FILE* out);

}  // namespace wendry
