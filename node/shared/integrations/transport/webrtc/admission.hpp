// Whether a host takes one more browser call: the provider-wide cap, the
// descriptors left, and each browser session's share. Also the process's
// descriptor limit, which the provider raises at start. Pure functions, except
// the two that read the process's descriptors; all are thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "node/shared/integrations/transport/webrtc/ctx.hpp"

namespace velnar::node::transport::webrtc {

inline constexpr std::string_view kTooManyCalls = "This provider has too many open connections; try again later.";
inline constexpr std::string_view kTooManyBrowserCalls =
    "This browser session has too many open connections to this provider; try again later.";

// What the host runs when an offer comes.
struct CallLoad {
  std::size_t running = 0;  // calls of the whole provider
  // Running calls of the offering browser session, and those not yet connected.
  std::size_t browser_calls = 0;
  std::size_t browser_unconnected = 0;
  std::optional<DescriptorUse> descriptors;  // none: not checked
};

enum class Refusal : std::uint8_t {
  Host,     // the provider is full, or its descriptors are running out
  Browser,  // the browser session has its share
};

// Why the offer is refused; none when it is taken. A browser holding k calls
// is taken only while more than k places are free, so the last places go to
// browsers holding fewer calls.
std::optional<Refusal> refuse_call(const CallLoad& load, std::size_t cap, const CallLimits& limits);

// The signalling text of a refusal.
std::string_view refusal_text(Refusal refusal);

// The calls that fit in the descriptors of `use` once the reserve is kept:
// at most limits.max_calls, at least 0.
std::size_t call_cap(const CallLimits& limits, DescriptorUse use);

// Raises the process's soft limit of open descriptors to its hard limit (GLib
// aborts the whole process when it cannot make a descriptor); returns the soft
// limit in force afterwards, none when it cannot be read.
std::optional<std::size_t> raise_descriptor_limit();

// The process's open descriptors and its soft limit, now.
std::optional<DescriptorUse> descriptor_use();

// The open descriptors of process `pid` (another's needs the right to look);
// none when they cannot be listed, as once it is gone.
std::optional<std::size_t> open_descriptors(int pid);

}  // namespace velnar::node::transport::webrtc
