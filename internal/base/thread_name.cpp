/*
 * Hands the name to pthread_setname_np, whose macOS form takes no thread argument.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

namespace base {

void nameThisThread(const char* name) {
#if defined(__APPLE__)
  ::pthread_setname_np(name);
#elif defined(__linux__)
  ::pthread_setname_np(::pthread_self(), name);
#else
  (void)name;
#endif
}

}  // namespace base
