/*
 * Maps proof states to their stored texts and back, and alert kinds to their names.
 */
#include "node/features/proofs/model.hpp"

#include <array>

namespace velnar::node::proofs {
namespace {
// Indexed by the enum's value, so the order must follow ProofState: Accepted is 2 and gives
// "accepted".
constexpr std::array<std::string_view, 4> kStateTexts = {"proving", "submitted", "accepted", "failed"};
}  // namespace

std::string_view proof_state_text(ProofState state) { return kStateTexts[static_cast<std::size_t>(state)]; }

Result<ProofState> parse_proof_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) {
      return static_cast<ProofState>(i);
    }
  }
  return AppError::storage("Unknown proof state: " + std::string(text) + ".");
}

std::string_view alert_kind_text(AlertKind kind) {
  switch (kind) {
    case AlertKind::ProofMissed:
      return "proof_missed";
    case AlertKind::Slashed:
      return "slashed";
    // Leaves the switch for the shared return below, so every path returns a text.
    case AlertKind::ProofLateRisk:
      break;
  }
  return "proof_late_risk";
}

}  // namespace velnar::node::proofs
