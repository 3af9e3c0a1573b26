/*
 * Pins down the exact error messages and number limits of the hosting request readers, then the
 * rules that match a path to a disk and parse the mount table. Cases sit in tables and run under
 * SCOPED_TRACE, so a failure names the row it came from. The disk rules are checked against
 * invented disks first; the final test compares disk_free with what statvfs reports on the running
 * system.
 */
#include "node/api/host/requests.hpp"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "node/api/host/disks.hpp"

namespace velnar::node::api::host {
namespace {

using nlohmann::json;

// The reader's answer: "ok" or the error's message.
template <typename T>
std::string read(const std::string& args_json) {
  // Empty text stands for a command called without an argument and becomes JSON null, since
  // json::parse would throw on it.
  const Result<T> r = req<T>(args_json.empty() ? json(nullptr) : json::parse(args_json));
  return r ? "ok" : r.error().text();
}

// Covers both argument forms. Objects are matched by name and unknown members are ignored; arrays
// are matched by position and need exactly as many elements as the record has fields.
TEST(HostRequestsTest, ReaderMessages) {
  using Storage = set_storage_location_req::R;
  using Enabled = enabled_req::R;
  using Post = post_offer_req::R;
  using Preview = preview_offer_req::R;
  using Withdraw = withdraw_collateral_req::R;
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // nlohmann::json keeps object keys sorted, so the reader meets capacity_bytes before price: with
  // both of the wrong type, the message is about "x" and not about the price 5. The u32 rows use
  // 4294967296, which is 2^32, the first value that no longer fits; a tolerance of 20000 passes
  // because the reader checks only the range of the type.
  const std::vector<Case> cases = {
      {"no argument", read<Storage>(""), "Invalid request: invalid type: null, expected struct R."},
      {"path only", read<Storage>(R"({"path":"/x"})"), "Invalid request: missing field `allocated_bytes`."},
      {"bytes as text", read<Storage>(R"({"path":"/x","allocated_bytes":"5"})"),
       "Invalid request: invalid type: string \"5\", expected u64."},
      {"array form", read<Storage>(R"(["/x", 5])"), "ok"},
      {"short array", read<Storage>(R"(["/x"])"),
       "Invalid request: invalid length 1, expected struct R with 2 elements."},
      {"long array", read<Storage>(R"(["/x", 5, 6])"),
       "Invalid request: invalid length 3, expected fewer elements in array."},
      {"a string argument", read<Storage>(R"("x")"), "Invalid request: invalid type: string \"x\", expected struct R."},
      {"other members skipped", read<Enabled>(R"({"enabled":true,"other":[1,{"a":null}]})"), "ok"},
      {"keys are case-sensitive", read<Enabled>(R"({"Enabled":true})"),
       "Invalid request: missing field `enabled`."},
      {"null is present", read<Enabled>(R"({"enabled":null})"),
       "Invalid request: invalid type: null, expected a boolean."},
      {"empty array", read<Enabled>("[]"), "Invalid request: invalid length 0, expected struct R with 1 element."},
      {"first sorted key wins", read<Post>(R"({"price":5,"capacity_bytes":"x","max_duration":1,"tolerance_bps":1,"auto_match":true})"),
       "Invalid request: invalid type: string \"x\", expected u64."},
      {"price as number", read<Post>(R"({"price":5,"capacity_bytes":1,"max_duration":1,"tolerance_bps":1,"auto_match":true})"),
       "Invalid request: invalid type: integer `5`, expected a string."},
      {"post array short", read<Post>(R"(["1", 1, 1, 1])"),
       "Invalid request: invalid length 4, expected struct R with 5 elements."},
      {"preview array short", read<Preview>(R"(["1"])"),
       "Invalid request: invalid length 1, expected struct R with 4 elements."},
      {"tolerance above u32", read<Preview>(R"({"price":"1","capacity_bytes":1,"max_duration":1,"tolerance_bps":4294967296})"),
       "Invalid request: invalid value: integer `4294967296`, expected u32."},
      {"tolerance 20000", read<Preview>(R"({"price":"1","capacity_bytes":1,"max_duration":1,"tolerance_bps":20000})"),
       "ok"},
      {"negative bytes", read<Preview>(R"({"price":"1","capacity_bytes":-1,"max_duration":1,"tolerance_bps":1})"),
       "Invalid request: invalid value: integer `-1`, expected u64."},
      {"fractional bytes", read<Preview>(R"({"price":"1","capacity_bytes":1.5,"max_duration":1,"tolerance_bps":1})"),
       "Invalid request: invalid type: floating point `1.5`, expected u64."},
      {"slot above u32", read<Withdraw>(R"({"order_id":"1","slot":4294967296})"),
       "Invalid request: invalid value: integer `4294967296`, expected u32."},
      {"order id as number", read<Withdraw>(R"({"order_id":1,"slot":0})"),
       "Invalid request: invalid type: integer `1`, expected a string."},
      {"quote in text", read<Enabled>(R"({"enabled":"a\"b\\c"})"),
       "Invalid request: invalid type: string \"a\\\"b\\\\c\", expected a boolean."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

// An array fills the shared terms first and auto_match last. The numbers all differ, so two
// swapped fields would show.
TEST(HostRequestsTest, ReadsTheFieldsInOrder) {
  auto r = req<post_offer_req::R>(json::parse(R"([" 100 ", 4096, 30, 250, true])"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->price, " 100 ");  // the reader trims nothing
  EXPECT_EQ(r->capacity_bytes, 4096u);
  EXPECT_EQ(r->max_duration, 30u);
  EXPECT_EQ(r->tolerance_bps, 250u);
  EXPECT_TRUE(r->auto_match);
}

// Surrounding white space, one plus sign and leading zeros are accepted; a minus, separators,
// exponents and fractions are not. The limit is tried from both sides: 2^128 - 1 passes, while one
// more, and the same digits with a further 0, are refused.
TEST(HostRequestsTest, Amounts) {
  const std::string max = "340282366920938463463374607431768211455";
  struct Case {
    std::string text;
    std::optional<core::U128> want;
  };
  const std::vector<Case> cases = {
      {"100", 100},   {" +100 ", 100}, {"\t007\n", 7}, {"\u00a0" "5", 5}, {max, core::kU128Max}, {"0", 0},
      {"", {}},       {" ", {}},       {"+", {}},       {"-", {}},         {"-1", {}},          {"1e3", {}},
      {"1,000", {}},  {"1.5", {}},     {"++1", {}},     {max + "0", {}},
      {"340282366920938463463374607431768211456", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<core::U128> got = u128s(c.text, "price");
    // Tests whether a value is expected, not whether it is nonzero, so the row "0" still takes
    // this branch.
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), AppError::invalid("Invalid price."));
    }
  }
}

// Unlike an amount, an order id with a space on either side is refused, though one plus sign and
// leading zeros still pass. 18446744073709551615 is 2^64 - 1, the largest id accepted; the next
// number up is refused.
TEST(HostRequestsTest, OrderIdsAreNotTrimmed) {
  struct Case {
    std::string text;
    std::optional<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {"5", 5}, {"+5", 5}, {"0005", 5}, {"18446744073709551615", UINT64_MAX}, {" 5", {}}, {"5 ", {}},
      {"", {}}, {"+", {}}, {"-5", {}},  {"18446744073709551616", {}},        {"5x", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Result<std::uint64_t> got = order_id_text(c.text);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), AppError::invalid("Invalid order_id."));
    }
  }
}

// A mount covers a path only at a component boundary: /home covers /home/user/x, but /homework/x
// falls back to / and its 10. When two disks share a mount point the later one counts, so
// /mnt/data/x gives 31 and not 30. A path that no disk covers gives 0.
TEST(DiskFreeTest, TheLongestWholeComponentMountWins) {
  const std::vector<Disk> disks = {
      {"/", "root", 100, 10}, {"/home", "home", 100, 20}, {"/mnt/data", "a", 100, 30}, {"/mnt/data", "b", 100, 31}};
  struct Case {
    std::string path;
    std::uint64_t free;
  };
  const std::vector<Case> cases = {
      {"/home/user/x", 20},      {"/home", 20},         {"/homework/x", 10},     {"/mnt/data/x", 31},
      {"/mnt/database", 10},     {"/", 10},             {"relative/missing", 0}, {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(disk_free(c.path, disks), c.free);
  }
  EXPECT_EQ(disk_free("/home/user", {}), 0u);
}

// Each row compares an ordered list of mount point and source, so positions matter as well as
// contents. The mount point is the fifth field; the source is the second one after the lone dash,
// which serves as the marker because the number of fields before it varies.
TEST(DiskFreeTest, ReadsTheMountTableWithEachMountPointOnce) {
  using Mounts = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string text;
    Mounts want;
  };
  // A repeated mount point keeps its first position but takes the last source: /dev/shm is listed
  // third with shm, then again with tmpfs, and comes out third with tmpfs. \040 is the octal
  // escape for a space, and the broken line is skipped without losing the one after it.
  const std::vector<Case> cases = {
      {"fields, escapes and a broken line",
       "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
       "27 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
       "40 27 0:40 / /mnt/my\\040disk rw master:2 shared:3 - tmpfs tmp\\040fs rw\n"
       "broken line\n"
       "50 27 0:50 / /var/lib/docker overlay - overlay overlay rw\n",
       {{"/proc", "proc"}, {"/", "/dev/vda1"}, {"/mnt/my disk", "tmp fs"}, {"/var/lib/docker", "overlay"}}},
      {"a container's repeated /dev/pts and /dev/shm keep their first place and the source on top",
       "1 0 0:1 / / rw - overlay overlay rw\n"
       "2 1 0:2 / /dev/pts rw - devpts devpts rw\n"
       "3 1 0:3 / /dev/shm rw - tmpfs shm rw\n"
       "4 1 8:1 / /data rw - ext4 /dev/sdb1 rw\n"
       "5 2 0:4 / /dev/pts rw - devpts devpts rw\n"
       "6 3 0:5 / /dev/shm rw - tmpfs tmpfs rw\n",
       {{"/", "overlay"}, {"/dev/pts", "devpts"}, {"/dev/shm", "tmpfs"}, {"/data", "/dev/sdb1"}}},
      {"a bind mount over itself, three times",
       "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
       "2 1 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n"
       "3 2 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n"
       "4 3 8:1 /srv /srv rw - ext4 /dev/sda1 rw\n",
       {{"/", "/dev/sda1"}, {"/srv", "/dev/sda1"}}},
      {"a mount point with an escaped space, mounted twice",
       "1 0 8:1 / /mnt/a\\040b rw - ext4 one rw\n"
       "2 1 8:2 / /mnt/a\\040b rw - ext4 two rw\n",
       {{"/mnt/a b", "two"}}},
      {"mount points that only share a prefix stay apart",
       "1 0 8:1 / /mnt rw - ext4 a rw\n"
       "2 1 8:3 / /mnt2 rw - ext4 c rw\n"
       "3 1 8:2 / /mnt/a rw - ext4 b rw\n",
       {{"/mnt", "a"}, {"/mnt2", "c"}, {"/mnt/a", "b"}}},
      {"an empty table", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_mountinfo(c.text), c.want);
  }
}

TEST(DiskFreeTest, TheSystemFigureIsStatvfsAvailableBlocks) {
  const std::vector<Disk> disks = system_disks();
  ASSERT_FALSE(disks.empty());
  bool root = false;
  std::set<std::string> paths;
  for (const Disk& d : disks) {
    root = root || d.path == "/";
    EXPECT_TRUE(paths.insert(d.path).second) << d.path << " listed twice";
  }
  EXPECT_TRUE(root);
  const std::filesystem::path here = std::filesystem::temp_directory_path();
  struct statvfs st {};
  ASSERT_EQ(::statvfs(here.c_str(), &st), 0);
  // f_bavail counts the blocks open to unprivileged users, in units of f_frsize; the cast keeps
  // the product at 64 bits or more.
  const std::uint64_t want = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  const std::uint64_t got = disk_free(here);
  // Other processes write meanwhile: allow some drift.
  const std::uint64_t drift = got > want ? got - want : want - got;
  EXPECT_LT(drift, std::uint64_t{1} << 30) << got << " vs " << want;
}

}  // namespace
}  // namespace velnar::node::api::host
