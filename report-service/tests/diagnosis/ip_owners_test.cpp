// Address owner tables: the CSV layout with its quoting, lines that are not
// ranges (counted, skipped, the rest kept), overlapping and unsorted ranges
// against a plain scan, reloading when a file changes, and the options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "diagnosis/ip_owners.h"
#include "ip_owners_files.h"
#include "settings.h"

namespace reportsvc {
namespace {

// An address that does not parse fails the test here as well as returning nullopt, so a typo in a
// case that expects no owner cannot pass unnoticed.
std::optional<IPOwner> ownerOf(const IPOwnerTable& table, const char* address) {
  auto parsed = checker::parseIPAddress(address);
  EXPECT_TRUE(parsed) << address;
  if (!parsed) return std::nullopt;
  return table.find(*parsed);
}

// Lines go in with add, which returns the counts, and build follows before the table is handed out
// for lookups. Tests that need only the lookups leave counts null.
IPOwnerTable tableOf(std::string_view csv, IPOwnerTable::Counts* counts = nullptr) {
  IPOwnerTable table;
  const IPOwnerTable::Counts added = table.add(csv);
  if (counts) *counts = added;
  table.build();
  return table;
}

TEST(IPOwners, LooksUpRangesOfBothFamiliesWithQuotedNames) {
  IPOwnerTable::Counts counts;
  // Besides five ranges, the text has a header row, a line ending in CRLF after a closing quote
  // and an empty line. None of these may count as a range or as malformed, hence 5 and 0 below. A
  // doubled quote inside a quoted field stands for one quote.
  const IPOwnerTable table = tableOf(
      "ip_range_start,ip_range_end,autonomous_system_number,autonomous_system_organization\n"
      "198.51.100.0,198.51.100.255,64500,\"PJSC \"\"Vimpelcom\"\"\"\r\n"
      "203.0.113.0,203.0.113.127,64501,\"Hosting, Ltd\"\n"
      "\n"
      "192.0.2.0,192.0.2.0,64502,Single\n"
      "2001:db8::,2001:db8:ffff:ffff:ffff:ffff:ffff:ffff,64503,Six Net\n"
      "255.255.255.0,255.255.255.255,64504,\"\"\n",
      &counts);
  EXPECT_EQ(counts.Ranges, 5u);
  EXPECT_EQ(counts.Malformed, 0u);
  struct Look {
    const char* Address;
    std::optional<IPOwner> Owner;
  };
  const std::vector<Look> looks = {
      {"198.51.100.0", IPOwner{64500, "PJSC \"Vimpelcom\""}},
      {"198.51.100.255", IPOwner{64500, "PJSC \"Vimpelcom\""}},
      {"198.51.101.0", std::nullopt},
      {"198.51.99.255", std::nullopt},
      {"203.0.113.127", IPOwner{64501, "Hosting, Ltd"}},
      {"203.0.113.128", std::nullopt},
      {"192.0.2.0", IPOwner{64502, "Single"}},
      {"192.0.2.1", std::nullopt},
      {"::ffff:203.0.113.5", IPOwner{64501, "Hosting, Ltd"}},
      {"2001:db8:1234::1", IPOwner{64503, "Six Net"}},
      {"2001:db9::", std::nullopt},
      {"255.255.255.255", IPOwner{64504, ""}},
      {"0.0.0.0", std::nullopt},
      {"::", std::nullopt},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.Address);
    EXPECT_EQ(ownerOf(table, look.Address), look.Owner);
  }
  // An owner with an empty name is printed as the number alone, with no trailing space.
  EXPECT_EQ(ownerText({64500, "PJSC \"Vimpelcom\""}), "AS64500 PJSC \"Vimpelcom\"");
  EXPECT_EQ(ownerText({64504, ""}), "AS64504");
}

TEST(IPOwners, MalformedLinesAreCountedAndSkipped) {
  // Each bad line uses addresses that neither good neighbour covers, so a line wrongly accepted
  // would show up in the lookup of 198.51.100.7. 4294967296 is 2^32, one more than an unsigned
  // 32-bit number can hold.
  const std::vector<std::string> bad = {
      "198.51.100.0,198.51.100.255,64500",                      // three fields
      "198.51.100.0,198.51.100.255,64500,A,B",                  // five fields
      "198.51.100.0,198.51.100.255,64500,\"open quote",         // no closing quote
      "198.51.100.0,198.51.100.255,64500,\"A\"B",               // text after the quote
      "198.51.100.0,198.51.100.255,64500,A\"B",                 // quote in a bare field
      "198.51.100.0,198.51.100.256,64500,A",                    // not an address
      "198.51.100.9,198.51.100.0,64500,A",                      // end before start
      "198.51.100.0,2001:db8::,64500,A",                        // two families
      "198.51.100.0,198.51.100.255,sixty,A",                    // not a number
      "198.51.100.0,198.51.100.255,4294967296,A",               // past 32 bits
      "198.51.100.0,198.51.100.255,-1,A",                       // negative
      "198.51.100.0 ,198.51.100.255,64500,A",                   // a space in an address
      "\"198.51.100.0,198.51.100.255,64500,line break inside",  // a quote across lines
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    IPOwnerTable::Counts counts;
    // The bad line sits second, between two good ones. Lines are counted from 1, so the first
    // malformed line is 2, and the range after it must survive, even when the bad line leaves a
    // quote open. There is no header here, and the first line still counts as a range.
    const IPOwnerTable table = tableOf(
        "192.0.2.0,192.0.2.255,64496,Before\n" + line + "\n203.0.113.0,203.0.113.255,64497,After\n",
        &counts);
    EXPECT_EQ(counts.Malformed, 1u);
    EXPECT_EQ(counts.FirstMalformedLine, 2u);
    EXPECT_EQ(counts.Ranges, 2u);
    EXPECT_EQ(ownerOf(table, "192.0.2.7"), (IPOwner{64496, "Before"}));
    EXPECT_EQ(ownerOf(table, "203.0.113.7"), (IPOwner{64497, "After"}));
    EXPECT_EQ(ownerOf(table, "198.51.100.7"), std::nullopt);
  }
  // "AS" before the number is read as the number; an empty last field is a
  // name of no letters, not a missing field.
  IPOwnerTable::Counts counts;
  const IPOwnerTable table = tableOf("198.51.100.0,198.51.100.255,AS64500,\n", &counts);
  EXPECT_EQ(counts.Malformed, 0u);
  EXPECT_EQ(ownerOf(table, "198.51.100.1"), (IPOwner{64500, ""}));
}

// Overlapping ranges in any order: the range that starts last among those
// holding the address wins (the nested, more specific one), then the
// shorter, then the one later in the file. Checked against a plain scan.
TEST(IPOwners, OverlappingAndUnsortedRangesAgreeWithAScan) {
  // Start and End hold only the last octet of a 10.0.0.x address; the position in the vector is
  // the line's order in the file.
  struct Raw {
    std::uint32_t Start, End, ASN;
  };
  // The fixed seed gives the same sequence of ranges on every run, so a failing round can be
  // repeated.
  std::mt19937 random(20261217);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    std::vector<Raw> raws;
    std::string csv;
    const int count = 1 + static_cast<int>(random() % 30);
    for (int i = 0; i < count; ++i) {
      std::uint32_t a = random() % 256, b = random() % 256;
      // A range whose end comes before its start would be skipped as malformed, while the scan
      // would still hold it in raws, so the ends are put in order first.
      if (a > b) std::swap(a, b);
      // Every line of a round gets its own number, so comparing numbers later tells exactly which
      // range won, even between two with equal ends.
      raws.push_back({a, b, static_cast<std::uint32_t>(64496 + i)});
      csv += "10.0.0." + std::to_string(a) + ",10.0.0." + std::to_string(b) + "," +
             std::to_string(64496 + i) + ",N" + std::to_string(i) + "\n";
    }
    const IPOwnerTable table = tableOf(csv);
    for (std::uint32_t x = 0; x < 256; ++x) {
      std::optional<std::size_t> best;
      for (std::size_t i = 0; i < raws.size(); ++i) {
        if (raws[i].Start > x || raws[i].End < x) continue;
        // With 10-50, 20-40 and 20-30 in that order, x = 25 ends at 20-30: 20 beats 10, then 30 <=
        // 40. At x = 35 the answer is 20-40, at x = 45 it is 10-50. The <= rather than < lets a
        // later duplicate of the same range win.
        if (!best || raws[i].Start > raws[*best].Start ||
            (raws[i].Start == raws[*best].Start && raws[i].End <= raws[*best].End))
          best = i;
      }
      const std::string address = "10.0.0." + std::to_string(x);
      const auto found = ownerOf(table, address.c_str());
      // This has to be an ASSERT, since found is dereferenced below whenever the scan has a
      // winner.
      ASSERT_EQ(found.has_value(), best.has_value()) << address;
      if (best) {
        ASSERT_EQ(found->ASN, raws[*best].ASN) << address;
      }
    }
    EXPECT_EQ(ownerOf(table, "10.0.1.0"), std::nullopt);
  }
  // Ranges that reach the last address of each family.
  const IPOwnerTable edges = tableOf(
      "0.0.0.0,255.255.255.255,1,All\n255.255.255.0,255.255.255.255,2,Top\n"
      "::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,3,All6\n"
      "ffff::,ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff,4,Top6\n");
  EXPECT_EQ(ownerOf(edges, "255.255.255.255")->ASN, 2);
  EXPECT_EQ(ownerOf(edges, "255.255.254.255")->ASN, 1);
  EXPECT_EQ(ownerOf(edges, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")->ASN, 4);
  EXPECT_EQ(ownerOf(edges, "fffe::1")->ASN, 3);
}

// Creates a fresh directory for one test and deletes it with everything in it when the object goes
// out of scope.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    // mkdtemp overwrites the X letters in place with the name it chose, so the pattern must be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/ip-owners-test-XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The stream is a temporary, destroyed at the end of the statement, so the text is flushed and the
// file closed before the caller asks for a reload.
void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(IPOwnerFiles, ReloadsWhenAFileChangesAndKeepsTheLastGoodTable) {
  // Declared before the loader, and so destroyed after it: the files are not removed while the
  // loader object still exists.
  TemporaryFolder folder;
  const std::string v4 = folder.path() + "/asn-ipv4.csv";
  const std::string v6 = folder.path() + "/asn-ipv6.csv";
  // The second line is malformed on purpose, so that the load has a skipped line to report in its
  // log.
  writeFile(v4, "198.51.100.0,198.51.100.255,64500,First\nnot,a,range\n");
  writeFile(v6, "2001:db8::,2001:db8::ffff,64501,Six\n");
  std::vector<std::string> logs;
  // The callback holds logs by reference, which is why logs is declared first and outlives files.
  IPOwnerFiles files({v4, v6}, [&](const std::string& line) { logs.push_back(line); });
  // Constructing the object loads nothing; the table stays null until the first load.
  EXPECT_EQ(files.table(), nullptr);
  files.load();
  ASSERT_NE(files.table(), nullptr);
  EXPECT_EQ(ownerOf(*files.table(), "198.51.100.1")->Name, "First");
  EXPECT_EQ(ownerOf(*files.table(), "2001:db8::1")->Name, "Six");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find("1 malformed lines skipped"), std::string::npos) << logs[0];

  // Nothing changed: nothing read.
  const auto before = files.table();
  // The reload runs in the background, so each one in this test is followed by waitForLoader
  // before the table or the logs are looked at.
  files.reloadInBackground(false);
  files.waitForLoader();
  // The same pointer means the table was kept, not rebuilt with equal contents, and the unchanged
  // log count means nothing new was reported.
  EXPECT_EQ(files.table(), before);
  EXPECT_EQ(logs.size(), 1u);

  // Only the IPv4 file changes, yet the table in use afterwards must still answer for the IPv6
  // file too.
  writeFile(v4, "198.51.100.0,198.51.100.255,64510,\"Second, renamed\"\n");
  files.reloadInBackground(false);
  files.waitForLoader();
  EXPECT_EQ(ownerOf(*files.table(), "198.51.100.1"), (IPOwner{64510, "Second, renamed"}));
  EXPECT_EQ(ownerOf(*files.table(), "2001:db8::1")->Name, "Six");

  // A file gone: the last good table stays in service.
  std::filesystem::remove(v6);
  files.reloadInBackground(false);
  files.waitForLoader();
  ASSERT_NE(files.table(), nullptr);
  EXPECT_EQ(ownerOf(*files.table(), "2001:db8::1")->Name, "Six");
  EXPECT_NE(logs.back().find("keeping the last good"), std::string::npos) << logs.back();
}

// The real table (scripts/fetch-ip-owners DIR), when the test run has it:
// nearly every line reads, and networks whose numbers never change are
// found where they have been for decades.
TEST(IPOwnersRealTable, LoadsThePublishedTable) {
  const char* dir = std::getenv("QUORVEL_IP_OWNERS_DIR");
  // Unset and empty are treated alike: the test is skipped, not failed.
  if (!dir || !*dir) GTEST_SKIP() << "QUORVEL_IP_OWNERS_DIR is not set";
  auto loaded =
      loadIPOwnerFiles({std::string(dir) + "/asn-ipv4.csv", std::string(dir) + "/asn-ipv6.csv"});
  ASSERT_FALSE(loaded.Err) << loaded.Err.text();
  const IPOwnerTable& table = loaded.Value.Table;
  EXPECT_GT(table.ranges(), 300000u) << loaded.Value.Summary;
  // Fewer than one malformed line per thousand ranges. Multiplying avoids the rounding of an
  // integer division: with 300001 ranges, 300 bad lines pass and 301 do not.
  EXPECT_LT(loaded.Value.Malformed * 1000, table.ranges()) << loaded.Value.Summary;
  struct Known {
    const char* Address;
    std::int64_t ASN;
  };
  for (const Known& known : std::vector<Known>{{"8.8.8.8", 15169},
                                               {"1.1.1.1", 13335},
                                               {"2001:4860:4860::8888", 15169},
                                               {"2606:4700:4700::1111", 13335}}) {
    SCOPED_TRACE(known.Address);
    const auto owner = ownerOf(table, known.Address);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->ASN, known.ASN);
    EXPECT_FALSE(owner->Name.empty());
  }
  // Private, loopback and link-local addresses belong to no public network, so the table must give
  // no owner for them.
  for (const char* unowned : {"10.1.2.3", "192.168.1.1", "127.0.0.1", "fe80::1"}) {
    SCOPED_TRACE(unowned);
    EXPECT_EQ(ownerOf(table, unowned), std::nullopt);
  }
}

// Puts the same base arguments before those under test and answers environment lookups from a map,
// so variables set on the machine cannot affect the result.
Result<ParsedCommand> parse(std::vector<std::string> extra,
                            std::map<std::string, std::string> env = {}) {
  std::vector<std::string> args = {"--data",         "/srv/q",       "--listen",
                                   "127.0.0.1:8080", "--public-url", "https://reports.example.net"};
  args.insert(args.end(), extra.begin(), extra.end());
  return parseSettings(args, [&](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    if (found == env.end()) return std::nullopt;
    return found->second;
  });
}

TEST(IPOwnerSettings, FilesAndProviderNumbers) {
  // The two options take their lists differently: --ip-owners takes each file as a separate
  // argument, --provider-asns one comma-separated text in which spaces and the AS prefix are
  // optional.
  auto parsed = parse(
      {"--ip-owners", "/x/asn-ipv4.csv", "/x/asn-ipv6.csv", "--provider-asns", "AS64500, 64501"});
  ASSERT_FALSE(parsed.Err) << parsed.Err.text();
  EXPECT_EQ(parsed.Value.Values.IPOwnerFiles,
            (std::vector<std::string>{"/x/asn-ipv4.csv", "/x/asn-ipv6.csv"}));
  EXPECT_EQ(parsed.Value.Values.ProviderASNs, (std::vector<std::int64_t>{64500, 64501}));

  // In the environment the files come as one comma-separated value.
  auto fromEnv = parse({}, {{"QUORVEL_IP_OWNERS", "/a.csv,/b.csv"}});
  ASSERT_FALSE(fromEnv.Err) << fromEnv.Err.text();
  EXPECT_EQ(fromEnv.Value.Values.IPOwnerFiles, (std::vector<std::string>{"/a.csv", "/b.csv"}));
  auto defaults = parse({});
  ASSERT_FALSE(defaults.Err);
  EXPECT_TRUE(defaults.Value.Values.IPOwnerFiles.empty());
  EXPECT_TRUE(defaults.Value.Values.ProviderASNs.empty());

  // Zero and 4294967296 lie just outside the accepted numbers at either end; the others have no
  // digits, trailing letters or a sign.
  for (const char* bad : {"AS", "64500x", "0", "4294967296", "AS-1"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(parse({"--provider-asns", bad}).Err);
  }
  // A list of nothing but blanks and commas names no file, and is an error just as a missing value
  // is, rather than an empty list.
  EXPECT_TRUE(parse({"--ip-owners", " , "}).Err);
  EXPECT_TRUE(parse({"--ip-owners"}).Err);
}

}  // namespace
}  // namespace reportsvc
