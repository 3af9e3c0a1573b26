/*
 * Decides from counts whether one more call may start, and works out those counts and bounds from
 * the process's descriptor limit and its /proc listing. A DescriptorUse pairs the open count with
 * the soft limit; call_cap turns one into a number of calls, and refuse_call checks one against
 * the room a further call needs. Nothing is kept between calls, so each answer holds only for the
 * moment of its inputs.
 */
#include "node/shared/integrations/transport/webrtc/admission.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

namespace velnar::node::transport::webrtc {

std::optional<Refusal> refuse_call(const CallLoad& load, std::size_t cap, const CallLimits& limits) {
  if (load.running >= cap) {
    return Refusal::Host;
  }
  if (load.descriptors) {
    // Reaching the limit exactly still fits: with a reserve of 256 and 24 per call, 744 open needs
    // 1024 of 1024.
    const std::size_t needed = load.descriptors->open + limits.descriptor_reserve + limits.descriptors_per_call;
    if (needed > load.descriptors->limit) {
      return Refusal::Host;
    }
  }
  if (load.browser_calls >= limits.calls_per_browser || load.browser_unconnected >= limits.unconnected_per_browser) {
    return Refusal::Browser;
  }
  // The first check left running below cap, so this subtraction cannot wrap.
  if (load.browser_calls >= cap - load.running) {
    return Refusal::Browser;
  }
  return std::nullopt;
}

std::string_view refusal_text(Refusal refusal) {
  return refusal == Refusal::Host ? kTooManyCalls : kTooManyBrowserCalls;
}

std::size_t call_cap(const CallLimits& limits, DescriptorUse use) {
  const std::size_t kept = use.open + limits.descriptor_reserve;
  // Compared before subtracting, since the unsigned difference below would wrap to a huge cap.
  if (use.limit <= kept) {
    return 0;
  }
  // A configured cost of 0 counts as 1, which avoids dividing by zero.
  const std::size_t per_call = std::max<std::size_t>(limits.descriptors_per_call, 1);
  return std::min(limits.max_calls, (use.limit - kept) / per_call);
}

std::optional<std::size_t> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::nullopt;
  }
  // If raising fails, limit keeps the old values and the unchanged soft limit is returned.
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    }
  }
  if (limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<std::size_t>(-1);
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::optional<std::size_t> open_descriptors(int pid) {
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) {
    return std::nullopt;
  }
  std::size_t open = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips the "." and ".." entries, which are not descriptors.
    open += entry->d_name[0] != '.' ? 1 : 0;
  }
  ::closedir(dir);
  return open;
}

std::optional<DescriptorUse> descriptor_use() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::nullopt;
  }
  std::optional<std::size_t> open = open_descriptors(static_cast<int>(::getpid()));
  if (!open) {
    return std::nullopt;
  }
  DescriptorUse use;
  // The listing's own descriptor was counted: it is closed now.
  use.open = *open > 0 ? *open - 1 : 0;
  use.limit = limit.rlim_cur == RLIM_INFINITY ? static_cast<std::size_t>(-1) : static_cast<std::size_t>(limit.rlim_cur);
  return use;
}

}  // namespace velnar::node::transport::webrtc
