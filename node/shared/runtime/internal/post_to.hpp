// post_to(ex, fn): posts a completion to the executor of the coroutine it resumes,
// from any thread, without touching that executor's context afterwards. Included
// only by .cpp files.
#pragma once

#include <utility>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace velnar::node::runtime::internal {

// Once `fn` is queued its coroutine may resume and finish, and the io_context be
// destroyed (run_task does so at once), while this thread still holds copies of
// `ex`: dropping the last copy of a strand then locks the destroyed strand service.
// So the context's work count is held up until every copy made here is gone:
// `work` is made first and destroyed last, and a strand releases its implementation
// before its tracked inner executor. Pass both by value, computed beforehand: the
// caller's temporaries would die after `work`.
//
// A plain io_context executor without tracked work is dropped without touching its
// context, and holding work would not help there: a context that is stopped (the
// Runtime's destructor) goes away whatever work is counted, and the work's release
// would then touch freed memory. Such an executor is posted to without `work`.
template <typename Executor, typename Fn>
void post_to(Executor ex, Fn fn) {
  using Plain = boost::asio::io_context::executor_type;
  if (const Plain* plain = ex.template target<Plain>()) {
    const Plain target = *plain;
    ex = Executor();
    boost::asio::post(target, std::move(fn));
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
