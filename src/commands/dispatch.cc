#include "commands/dispatch.h"

namespace wendry {

int Dispatch(int, char**) { return 1; }

}  // namespace wendry
