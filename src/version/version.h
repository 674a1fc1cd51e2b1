// The version text of the programs (wendry and wendry-server), fixed at build time
// (WENDRY_VERSION in CMake).
#pragma once

namespace wendry {

extern const char kVersion[];

}  // namespace wendry
