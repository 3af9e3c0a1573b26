// The SQL of `retrieval_challenges` for the role "provider". Each statement
// takes a connection from the pool and commits by itself; safe from any task.
// Numbers above 2^63 - 1 fail with Invalid "The number is too large." before
// anything runs.
#pragma once

#include <cstdint>
#include <vector>

#include "node/features/retrieval_answer/model.hpp"
#include "node/features/retrieval_answer/ports/retrieval_chain.hpp"
#include "node/shared/db/pool.hpp"
#include "node/shared/error/app_error.hpp"
#include "node/shared/runtime/task.hpp"

namespace velnar::node::retrieval_answer::repo {

// Whether a row with this id exists, of either role.
Task<Result<bool>> exists(db::Pool pool, std::uint64_t challenge_id);

// A provider row with the contract's values and `state`; an existing id is left as it is.
Task<Result<void>> insert(db::Pool pool, std::uint64_t challenge_id, ChainChallenge challenge, ChallengeState state,
                          std::uint64_t now);

// The open provider rows, oldest deadline first.
Task<Result<std::vector<ChallengeRecord>>> list_open(db::Pool pool);

// Sets the provider row's state and updated_at; a missing row is no error.
Task<Result<void>> set_state(db::Pool pool, std::uint64_t challenge_id, ChallengeState state, std::uint64_t now);

}  // namespace velnar::node::retrieval_answer::repo
