// post_to(ex, fn): posts a completion to the executor of the coroutine it resumes,
// from any thread, without touching that executor's context afterwards. Included
// only by .cpp files.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>

namespace velnar::node::runtime::internal {

using PlainExecutor = boost::asio::io_context::executor_type;

// The io_context under `ex`, through any strands; none for other executors.
template <typename Executor>
std::optional<PlainExecutor> plain_under(const Executor& ex) {
  if constexpr (std::is_same_v<Executor, PlainExecutor>) {
    return ex;
  } else if constexpr (std::is_same_v<Executor, boost::asio::any_io_executor>) {
    if (const auto* plain = ex.template target<PlainExecutor>()) {
      return *plain;
    }
    if (const auto* s = ex.template target<boost::asio::strand<boost::asio::any_io_executor>>()) {
      return plain_under(s->get_inner_executor());
    }
    if (const auto* s = ex.template target<boost::asio::strand<PlainExecutor>>()) {
      return s->get_inner_executor();
    }
    return std::nullopt;
  } else {
    return std::nullopt;
  }
}

// Once `fn` is queued its coroutine may resume and finish, and the io_context be
// destroyed (run_task does so at once), while this thread would still hold copies
// of `ex`: dropping the last copy of a strand then locks the destroyed strand
// service. So where an io_context lies under `ex`, only a hop is queued there,
// carrying `ex` and `fn`; it posts `fn` to `ex` on the context's own thread, and
// this thread keeps nothing but moved-from values. A context stopped before the
// hop runs destroys it while its services still exist.
//
// Other executors: the context's work count is held up until every copy made here
// is gone: `work` is made first and destroyed last. Pass both by value, computed
// beforehand: the caller's temporaries would die after `work`.
template <typename Executor, typename Fn>
void post_to(Executor ex, Fn fn) {
  if (const std::optional<PlainExecutor> plain = plain_under(ex)) {
    if constexpr (std::is_same_v<Executor, PlainExecutor>) {
      boost::asio::post(*plain, std::move(fn));
    } else if (ex.template target<PlainExecutor>() != nullptr) {
      ex = Executor();
      boost::asio::post(*plain, std::move(fn));
    } else {
      boost::asio::post(*plain, [target = std::move(ex), job = std::move(fn)]() mutable {
        boost::asio::post(target, std::move(job));
      });
    }
    return;
  }
  const auto work = boost::asio::prefer(ex, boost::asio::execution::outstanding_work.tracked);
  {
    auto target = std::move(ex);  // leaves the parameter empty, whenever it is destroyed
    auto job = std::move(fn);
    boost::asio::post(target, std::move(job));
  }
}

}  // namespace velnar::node::runtime::internal
