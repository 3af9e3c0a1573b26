/*
 * Gets a proof by running an outside program: prove() writes the input as JSON, awaits the child,
 * then loads the answer file and hands its text to the parser. Both file names come from the seed,
 * and a failed step ends the run with its own error. Native and WSL runs share this route and
 * differ in path form, command line and the error for a program that cannot be started.
 */
#include "node/shared/integrations/prover/process_prover.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "node/shared/integrations/prover/child_process.hpp"
#include "node/shared/integrations/prover/proof_files.hpp"
#include "node/shared/integrations/prover/wsl_path.hpp"

namespace velnar::node::prover {
namespace {

core::IoError io_error(int err, const std::filesystem::path& path) {
  return core::IoError::from_errno(err, path_text(path));
}

// The whole content of the file, created or truncated.
Result<void> write_whole(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return AppError::io(io_error(errno, path));
  }
  std::size_t done = 0;
  // write() may take fewer bytes than offered, so the loop goes on from `done`; EINTR means
  // nothing was written and the same piece is tried again.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // close() may overwrite errno, so the cause is saved first.
      const int e = errno;
      ::close(fd);
      return AppError::io(io_error(e, path));
    }
    done += static_cast<std::size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) {
    return AppError::io(io_error(errno, path));
  }
  return {};
}

Result<std::string> read_whole(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return AppError::io(io_error(errno, path));
  }
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      const int e = errno;
      ::close(fd);
      return AppError::io(io_error(e, path));
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

ProcessProver::ProcessProver(ProcessProverOptions options, std::filesystem::path work_dir)
    : options_(std::move(options)), work_dir_(std::move(work_dir)) {}

std::vector<std::string> ProcessProver::command_line(const std::string& input, const std::string& output) const {
  std::vector<std::string> words = prover_args(options_.prefix, options_.binary, input, output);
  if (!options_.wsl) {
    return words;
  }
  // The launcher takes its own options up to "--"; what follows is the native command line,
  // unchanged.
  std::vector<std::string> wsl{options_.wsl_launcher, "-d", options_.wsl_distro, "--"};
  wsl.insert(wsl.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
  return wsl;
}

Task<Result<ProofOut>> ProcessProver::prove(ProveInput input) const {
  std::error_code ec;
  std::filesystem::create_directories(work_dir_, ec);
  if (ec) {
    co_return AppError::io(core::IoError{ec, path_text(work_dir_)});
  }
  const std::string id = run_id(input.seed);
  const std::filesystem::path in_path = work_dir_ / ("prove-" + id + ".json");
  const std::filesystem::path out_path = work_dir_ / ("proof-" + id + ".json");

  VELNAR_CO_TRY_ASSIGN(const std::string text, input_json(input, options_.wsl));
  VELNAR_CO_TRY(write_whole(in_path, text));

  // The program gets paths in the form its side understands, while this process goes on using
  // in_path and out_path.
  const auto as_text = [&](const std::filesystem::path& p) { return options_.wsl ? to_wsl_path(p) : path_text(p); };
  std::vector<std::string> argv = command_line(as_text(in_path), as_text(out_path));
  auto exit = co_await run_child(std::move(argv));
  if (!exit) {
    const std::string why = exit.error().display();
    if (options_.wsl) {
      co_return AppError::rule(ErrorCode::WslRequired, "Could not run WSL: " + why + ".");
    }
    co_return AppError::prover("Could not run the prover: " + why + ".");
  }
  if (!exit->success()) {
    co_return AppError::prover(failure_text(exit->stderr_tail));
  }
  VELNAR_CO_TRY_ASSIGN(const std::string answer, read_whole(out_path));
  // The answer's text is already in memory, so both files can go before it is parsed. A failed
  // removal only sets ec, which is not read again, and does not cost the caller the proof.
  std::filesystem::remove(in_path, ec);
  std::filesystem::remove(out_path, ec);
  co_return read_proof_out(answer);
}

}  // namespace velnar::node::prover
