// Running a piece of a test on a thread with a small stack, to show that work whose depth the
// input decides takes no stack in proportion.
#pragma once

#include <cstddef>
#include <functional>

namespace wendry::testing {

// Run `f` on a new thread whose stack holds `bytes`, and wait for it to end. A stack overflow
// ends the whole test program.
void RunOnStack(size_t bytes, const std::function<void()>& f);

}  // namespace wendry::testing
