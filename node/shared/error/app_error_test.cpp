/*
 * Checks the error codes, the texts of AppError, the Result macros and the two sentence builders,
 * mostly with tables of input and expected output. The tables repeat the names and sentences as
 * literals, so a change of wording in the code has to be made here as well. Contract selectors are
 * the exception: selector_of computes them from the error name. The later tests run the contract
 * errors one by one and then call chain_sentence from several threads. The tests share no changing
 * state of their own and can run in any order.
 */
#include "node/shared/error/app_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "core/hash.hpp"
#include "node/shared/error/testing/expect.hpp"

namespace velnar::node {
namespace {

// Builds long inputs from a piece of any byte length, so a multi-byte character can be repeated as
// easily as a letter.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

// Works out the selector on its own, so the list inside chain_sentence is compared with a second
// computation. With `upper` both the digits and the "0X" are capitals, which match only if the
// text is lowered before the search.
std::string selector_of(std::string_view name, bool upper = false) {
  const std::string signature = std::string(name) + "()";
  const core::Hash h = core::keccak256({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()});
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out = upper ? "0X" : "0x";
  // Four bytes give eight digits, high half first, as contract errors are written in revert data.
  for (int i = 0; i < 4; ++i) {
    out += digits[h[i] >> 4];
    out += digits[h[i] & 15];
  }
  return out;
}

// Fixes the spelling of both names and the number behind each code. The JSON names cross the peer
// protocol, so a failure here can mean that nodes no longer understand each other.
TEST(ErrorCode, NamesRoundTripForAllCodes) {
  struct Row {
    ErrorCode code;
    const char* json;
    const char* name;
  };
  const std::vector<Row> rows = {
      {ErrorCode::InvalidInput, "INVALID_INPUT", "InvalidInput"},
      {ErrorCode::NotFound, "NOT_FOUND", "NotFound"},
      {ErrorCode::Conflict, "CONFLICT", "Conflict"},
      {ErrorCode::Unauthorized, "UNAUTHORIZED", "Unauthorized"},
      {ErrorCode::Locked, "LOCKED", "Locked"},
      {ErrorCode::NotReady, "NOT_READY", "NotReady"},
      {ErrorCode::InsufficientFunds, "INSUFFICIENT_FUNDS", "InsufficientFunds"},
      {ErrorCode::RootMismatch, "ROOT_MISMATCH", "RootMismatch"},
      {ErrorCode::ProviderUnavailable, "PROVIDER_UNAVAILABLE", "ProviderUnavailable"},
      {ErrorCode::WslRequired, "WSL_REQUIRED", "WslRequired"},
      {ErrorCode::MetamaskCannotHost, "METAMASK_CANNOT_HOST", "MetamaskCannotHost"},
      {ErrorCode::Cancelled, "CANCELLED", "Cancelled"},
      {ErrorCode::Chain, "CHAIN", "Chain"},
      {ErrorCode::Network, "NETWORK", "Network"},
      {ErrorCode::Storage, "STORAGE", "Storage"},
      {ErrorCode::Crypto, "CRYPTO", "Crypto"},
      {ErrorCode::Prover, "PROVER", "Prover"},
      {ErrorCode::Config, "CONFIG", "Config"},
      {ErrorCode::Internal, "INTERNAL", "Internal"},
  };
  // Stops the test at once if a code was added without a row here; the loop alone would pass over
  // the new code.
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kErrorCodeCount));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.json);
    // Row 4 must be Locked with the value 4. The name lookup goes by position, so a moved
    // enumerator has to show up here.
    EXPECT_EQ(static_cast<std::size_t>(row.code), i);  // the fixed order
    EXPECT_EQ(code_json(row.code), row.json);
    EXPECT_EQ(code_name(row.code), row.name);
    // The way back: the JSON name must lead to the code it came from, which also rules out two
    // codes with one name.
    EXPECT_EQ(code_from_json(row.json), row.code);
  }
  // The match is exact: wrong case, the log form, a trailing space and an empty name all give no
  // code, and so do two names that look like codes but are not in the list.
  for (const char* unknown : {"", "invalid_input", "InvalidInput", "INVALID_INPUT ", "NOT_ONBOARDED", "WALLET_LOCKED"}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(code_from_json(unknown), std::nullopt);
  }
}

// Builds errors through each factory and compares the log text, the user message and the peer
// code. The three are separate switches over the kind, so one can be wrong while the others are
// right.
TEST(AppError, EveryVariantRendersAndLabels) {
  struct Case {
    AppError error;
    std::string display;
    std::string public_message;
    ErrorCode peer_code;
  };
  using codec::CodecError;
  // Spaces around a text stay in the log form and are trimmed from the user message. Codec rows
  // ask the codec error for its own display text, so a new wording there does not break this test.
  // The two database rows differ in code and message, yet give the user the same sentence. The
  // file error rows expect the system's own text, such as "No such file or directory", in the log
  // form, and the first shows that its path is left out of the user message.
  const std::vector<Case> cases = {
      {AppError::invalid("  k must be 1 to 64 \n"), "invalid input:   k must be 1 to 64 \n", "k must be 1 to 64",
       ErrorCode::InvalidInput},
      {AppError::rule(ErrorCode::Locked, " Unlock the wallet first "), " Unlock the wallet first ",
       "Unlock the wallet first", ErrorCode::Locked},
      {AppError::rule(ErrorCode::WslRequired, "needs wsl"), "needs wsl", "needs wsl", ErrorCode::WslRequired},
      {AppError::rule(ErrorCode::Internal, ""), "", "", ErrorCode::Internal},
      {AppError::not_found("order 7"), "not found: order 7", "order 7", ErrorCode::NotFound},
      {AppError::not_found(" \t"), "not found:  \t", "", ErrorCode::NotFound},
      {AppError::chain("execution reverted: NoOffer()"), "chain: execution reverted: NoOffer()",
       "This provider has no active offer.", ErrorCode::Chain},
      {AppError::network("stream reset"), "network: stream reset", "Could not reach the other node: stream reset.",
       ErrorCode::Network},
      {AppError::storage("disk full"), "storage: disk full", "Local storage error: disk full.", ErrorCode::Storage},
      {AppError::prover("exit status 3"), "prover: exit status 3", "Proof generation failed: exit status 3.",
       ErrorCode::Prover},
      {AppError::config(""), "config: ", "Invalid configuration.", ErrorCode::Config},
      {AppError::codec(CodecError::format("header")), CodecError::format("header").display(),
       "The file data has an invalid format.", ErrorCode::Crypto},
      {AppError::codec(CodecError::key_mismatch()), CodecError::key_mismatch().display(),
       "The key does not match the file's key commitment.", ErrorCode::Crypto},
      {AppError::codec(CodecError::decrypt()), CodecError::decrypt().display(),
       "Decryption failed (tampered data or wrong key).", ErrorCode::Crypto},
      {AppError::codec(CodecError::param("k = 0")), CodecError::param("k = 0").display(),
       "Invalid input for the file encoder.", ErrorCode::Crypto},
      {AppError::codec(CodecError::not_enough_shards()), CodecError::not_enough_shards().display(),
       "Not enough shards to rebuild the data.", ErrorCode::Crypto},
      {AppError::codec(CodecError::erasure("bad shard size")), CodecError::erasure("bad shard size").display(),
       "Erasure coding failed.", ErrorCode::Crypto},
      {AppError::db(DbError{5, "database is locked"}), "database is locked", "Internal error.", ErrorCode::Internal},
      {AppError::db(DbError{-1, "pool closed"}), "pool closed", "Internal error.", ErrorCode::Internal},
      {AppError::io(core::IoError::from_errno(ENOENT, "/data/x")), "/data/x: No such file or directory (os error 2)",
       "File access failed (entity not found).", ErrorCode::Storage},
      {AppError::io(core::IoError::from_errno(EACCES)), "Permission denied (os error 13)",
       "File access failed (permission denied).", ErrorCode::Storage},
      {AppError::io(core::IoError::of_kind(core::IoKind::UnexpectedEof)), "unexpected end of file",
       "File access failed (unexpected end of file).", ErrorCode::Storage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.public_message(), c.public_message);
    EXPECT_EQ(c.error.code_for_peer(), c.peer_code);
    // code() must agree with code_for_peer() for non-rule errors too, since callers may use
    // either.
    EXPECT_EQ(c.error.code(), c.peer_code);
  }
}

TEST(AppError, WorksWithResultAndTheTestMacros) {
  // Returns a bare AppError, which compiles only through the implicit constructor of Result.
  auto fails = []() -> Result<int> { return AppError::rule(ErrorCode::Conflict, "taken"); };
  auto passes = [&]() -> Result<int> {
    // The macro's first argument declares `v`, so the variable is in scope on the next line; 4 + 1
    // gives the 5 expected below.
    VELNAR_TRY_ASSIGN(int v, Result<int>(4));
    return v + 1;
  };
  auto forwards = [&]() -> Result<int> {
    // Returns the error from the lambda, so the 0 below is not reached. If the macro dropped the
    // error, the check for Conflict would fail.
    VELNAR_TRY(fails());
    return 0;
  };
  EXPECT_ERR(fails(), ErrorCode::Conflict);
  EXPECT_ERR(forwards(), ErrorCode::Conflict);
  // The same macro is given a kind here and a code above; this checks that the stored kind
  // survives the trip through Result.
  EXPECT_ERR(Result<int>(AppError::storage("x")), AppError::Kind::Storage);
  // Has to be an ASSERT: the next line dereferences the result, which is valid only when it holds
  // a value.
  ASSERT_OK(passes());
  EXPECT_EQ(*passes(), 5);
}

// Covers sentence() step by step: finished sentences kept whole, first line only, stops removed,
// prefix not repeated, and the cut at 200 scalars.
TEST(Sentence, Table) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::string p = "Local storage error";
  // Rows near the limit show what is counted. In the one with 199 letters, a euro sign and an
  // emoji, the euro sign is scalar 200 and stays while the emoji is dropped; the next row swaps
  // them. The 300-character text with a capital and "!" is kept whole, because finished sentences
  // are returned before the cut. "local storage error" gets the prefix although it says the same,
  // since the comparison is case-sensitive.
  const std::vector<Case> cases = {
      {"Disk is full.", "Disk is full."},
      {"  Disk is full!  \n", "Disk is full!"},
      {"Is the disk full?", "Is the disk full?"},
      {"Disk is full\nsecond line.", "Disk is full\nsecond line."},  // already a sentence: kept whole
      {"disk is full...", p + ": disk is full."},
      {"Disk full", p + ": Disk full."},
      {"disk full.", p + ": disk full."},
      {"1 disk full.", p + ": 1 disk full."},      // a digit is not a capital
      {"\xc3\x89tat du disque.", p + ": \xc3\x89tat du disque."},  // nor is a non-ASCII capital
      {"", p + "."},
      {"   \t\r\n ", p + "."},
      {"...", p + "."},
      {"Local storage error", p + "."},
      {"Local storage error while writing", p + " while writing."},
      {"Local storage errors", p + "s."},
      {"local storage error", p + ": local storage error."},
      {"first line\nsecond line", p + ": first line."},
      {"first line\r\nsecond line", p + ": first line."},
      {"first line.  \r\nsecond line", p + ": first line."},
      {"\n\nlater line\nmore", p + ": later line."},
      {"\xc2\xa0 no-break spaces \xe3\x80\x80", p + ": no-break spaces."},  // U+00A0, U+3000
      {repeat("a", 300), p + ": " + repeat("a", 200) + "."},
      {repeat("a", 200) + "...", p + ": " + repeat("a", 200) + "."},       // stops go before the cut
      {"A" + repeat("a", 298) + "!", "A" + repeat("a", 298) + "!"},
      {repeat("\xc3\xa9", 300), p + ": " + repeat("\xc3\xa9", 200) + "."},  // 200 scalars, 400 bytes
      {repeat("x", 199) + "\xe2\x82\xac\xf0\x9f\x98\x80", p + ": " + repeat("x", 199) + "\xe2\x82\xac."},
      {repeat("x", 199) + "\xf0\x9f\x98\x80\xe2\x82\xac", p + ": " + repeat("x", 199) + "\xf0\x9f\x98\x80."},
      {repeat("\xff", 300), p + ": " + repeat("\xff", 200) + "."},  // stray bytes count one each
  };
  for (const Case& c : cases) {
    // Only the first 60 bytes go into the failure message, as some inputs are hundreds of bytes
    // long.
    SCOPED_TRACE(c.raw.substr(0, 60));
    EXPECT_EQ(sentence(p, c.raw), c.want);
  }
}

// Checks which rule wins when a text fits several, and that texts close to a rule but outside it
// reach the fallback.
TEST(ChainSentence, Rules) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string kFee = "Not enough ETH to pay the network fee.";
  const std::string kZodi = "Not enough ZODI in the wallet.";
  const std::string kRate = "The blockchain RPC is limiting requests. Try again in a moment.";
  const std::string kReach = "Cannot reach the blockchain RPC. Check the network connection.";
  // Rows with two matches fix the order: fee before revert, balance before revert, name before
  // selector, table order within each pass. "SlotNotOpen then Unauthorized" gives the Unauthorized
  // sentence because that is row 3 and SlotNotOpen row 10. For the number 429, brackets or spaces
  // around it count as free, while in 44297 and 0xdead4290 its neighbours are digits or letters,
  // so those texts reach the fallback. The last rows show the fallback following the rules of
  // sentence().
  const std::vector<Case> cases = {
      {"server returned an error response: error code -32000: insufficient funds for gas * price + value", kFee},
      {"execution reverted: NoOffer; Insufficient Funds", kFee},  // fee rule before revert
      {"ERC20: transfer amount exceeds balance", kZodi},
      {"execution reverted: insufficient balance", kZodi},
      {"execution reverted: NoOffer()", "This provider has no active offer."},
      {"Execution REVERTED with custom error Overflow()",
       "The market contract refused the transaction (Overflow)."},
      {"execution reverted: SlotNotOpen then Unauthorized", "This wallet is not allowed to do that."},  // table order
      {"execution reverted, data: " + selector_of("NoOffer"), "This provider has no active offer."},
      {"execution reverted, data: " + selector_of("NoOffer", true), "This provider has no active offer."},
      {"execution reverted, data: " + selector_of("TooEarly") + "00000000",
       "The market contract refused the transaction (TooEarly)."},
      {"execution reverted: DeadlinePassed, data " + selector_of("Unauthorized"), "The deadline has passed."},
      {"reverted: " + selector_of("AlreadyPublic") + " " + selector_of("InvalidParams"),
       "The market contract rejected the parameters."},  // selector pass in table order too
      {"execution reverted: nooffer", "The blockchain request failed: execution reverted: nooffer."},  // case-sensitive
      {"NoOffer", "The blockchain request failed: NoOffer."},  // without a revert no name is looked up
      {"execution reverted", "The blockchain request failed: execution reverted."},
      {"execution reverted: 429 from upstream", kRate},  // no name found: later rules apply
      {"HTTP status client error (429) for url", kRate},
      {"http status 429", kRate},
      {"connect to http://127.0.0.1:44297 failed", "The blockchain request failed: connect to http://127.0.0.1:44297 failed."},
      {"execution reverted (data 0xdead4290)", "The blockchain request failed: execution reverted (data 0xdead4290)."},
      {"Rate limit exceeded", kRate},
      {"Too Many Requests", kRate},
      {"error sending request for url (http://127.0.0.1:8545/)", kReach},
      {"tcp connect error: Connection refused (os error 111)", kReach},
      {"request Timed Out", kReach},
      {"dns error: failed to lookup address information", kReach},
      {"server returned an error response: error code -32601\nmethod not found",
       "The blockchain request failed: server returned an error response: error code -32601."},
      {"nonce too low...", "The blockchain request failed: nonce too low."},
      {"Nonce too low.", "Nonce too low."},
      {"", "The blockchain request failed."},
      {"The blockchain request failed badly", "The blockchain request failed badly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(chain_sentence(c.text), c.want);
    // The same text through AppError must give the same sentence, which shows that the chain kind
    // hands its raw text on without changing it first.
    EXPECT_EQ(AppError::chain(c.text).public_message(), c.want);
  }
}

// A null sentence stands for the default wording, which the test builds from the name, so rows
// without a sentence of their own need no text here.
struct MarketErrorRow {
  const char* name;
  const char* sentence;  // nullptr: the default sentence
};

// A second copy of the contract error table, kept apart on purpose of comparison: a wrong or
// missing sentence in the code differs from this one. A new contract error needs a row in both.
const std::vector<MarketErrorRow>& market_errors() {
  static const std::vector<MarketErrorRow> rows = {
      {"AlreadyInitialized", nullptr},
      {"InvalidParams", "The market contract rejected the parameters."},
      {"Unauthorized", "This wallet is not allowed to do that."},
      {"Overflow", nullptr},
      {"TransferFailed", "The ZODI transfer failed. Check the balance and the allowance."},
      {"NoOffer", "This provider has no active offer."},
      {"OrderNotFound", "Order not found on chain."},
      {"SlotNotFound", nullptr},
      {"NothingToCancel", "There is nothing left to cancel in this order."},
      {"SlotNotOpen", "This slot is no longer open."},
      {"OfferNotAutoMatch", "This provider has auto-match turned off."},
      {"PriceOutOfRange", "The price is outside the range the provider accepts."},
      {"PeriodsTooLong", "The duration is longer than the provider accepts."},
      {"InsufficientCapacity", "The provider has no capacity left for this order."},
      {"InsufficientCollateral", "Not enough ZODI to lock the collateral."},
      {"AlreadyHoldsSlot", "This provider already holds a slot of this order."},
      {"BadRefBlock", nullptr},
      {"InvalidFirstProof", nullptr},
      {"NotInWindow", "The proof submission window is not open."},
      {"WindowNotClosed", nullptr},
      {"SeedNotSet", nullptr},
      {"AlreadyProven", nullptr},
      {"AlreadyReported", nullptr},
      {"EmptyDataset", nullptr},
      {"InvalidProof", nullptr},
      {"TooEarly", nullptr},
      {"AlreadySettled", nullptr},
      {"SlotNotMatched", nullptr},
      {"RetrievalCooldown", "A retrieval challenge was opened recently for this provider; wait for the cooldown."},
      {"ChallengeNotFound", nullptr},
      {"ChallengeNotOpen", nullptr},
      {"DeadlinePassed", "The deadline has passed."},
      {"DeadlineNotReached", nullptr},
      {"InvalidRetrievalAnswer", nullptr},
      {"NotSettled", nullptr},
      {"AlreadyPublic", "This file is already public."},
  };
  return rows;
}

// Runs each error through both ways of matching. As the first match in the table wins, it also
// fails if one error's name is contained in another's and stands before it.
TEST(ChainSentence, EveryMarketErrorByNameAndBySelector) {
  // Guards the length of the list here, so a row lost from it is noticed and not just left
  // untested.
  ASSERT_EQ(market_errors().size(), 36U);
  for (const MarketErrorRow& row : market_errors()) {
    SCOPED_TRACE(row.name);
    const std::string want = row.sentence != nullptr
                                 ? std::string(row.sentence)
                                 : "The market contract refused the transaction (" + std::string(row.name) + ").";
    // The text holds the name but no hex data, so only the search by name can succeed.
    EXPECT_EQ(chain_sentence("execution reverted: " + std::string(row.name) + "()"), want);
    // Here the name is absent and the selector sits in quotes, as in a JSON reply, so the match
    // must come from the hash.
    EXPECT_EQ(chain_sentence("execution reverted, data: \"" + selector_of(row.name) + "\""), want);
    // All capitals, both the word REVERTED and the hex data: this passes only if both are searched
    // for in the lowered text.
    EXPECT_EQ(chain_sentence("EXECUTION REVERTED " + selector_of(row.name, true)), want);
  }
}

// Calls chain_sentence from four threads, which may all need the selector list at the same moment.
TEST(ChainSentence, SelectorsAreBuiltOnceAcrossThreads) {
  // AlreadyPublic is the last row and its name is not in the text, so a thread has to go through
  // the whole selector list, up to entry 36, to find it.
  const std::string text = "execution reverted " + selector_of("AlreadyPublic");
  std::vector<std::thread> threads;
  // Sized before the threads start, so no element moves while they run. Each thread writes only
  // its own element, and no lock is needed.
  std::vector<std::string> got(4);
  for (std::size_t i = 0; i < got.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it; `got` and `text` are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] { got[i] = chain_sentence(text); });
  }
  for (auto& t : threads) {
    // Joining has to come before the results are read, and before the vector is destroyed:
    // destroying a std::thread that is still joinable ends the program.
    t.join();
  }
  for (const std::string& g : got) {
    EXPECT_EQ(g, "This file is already public.");
  }
}

}  // namespace
}  // namespace velnar::node
