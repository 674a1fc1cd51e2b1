/*
 * Runs a callable on a thread with a chosen stack size and joins it; if the size is refused or the
 * thread cannot start, the test fails and the callable never runs.
 */
#include "support/small_stack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <pthread.h>

namespace wendry::testing {

void RunOnStack(size_t bytes, const std::function<void()>& f) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (int err = pthread_attr_setstacksize(&attr, bytes); err != 0) {
    ADD_FAILURE() << "RunOnStack: stack size " << bytes << ": " << std::strerror(err);
    pthread_attr_destroy(&attr);
    return;
  }
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  pthread_t thread;
  // A pointer to f is enough, since the join keeps the caller waiting until the thread ends.
  int err = pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&f));
  pthread_attr_destroy(&attr);
  if (err != 0) {
    ADD_FAILURE() << "RunOnStack: thread: " << std::strerror(err);
    return;
  }
  pthread_join(thread, nullptr);
}

}  // namespace wendry::testing
