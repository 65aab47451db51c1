#include "platform/thread_name/ThreadName.hpp"

#include <string>

#include <pthread.h>

namespace ordax::platform {

void nameCurrentThread(std::string_view name) {
    // The system's limit: 16 bytes with the terminating zero; a longer name is refused whole.
    constexpr std::size_t kLongestName = 15;
    const std::string kept(name.substr(0, kLongestName));
    (void)::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace ordax::platform
