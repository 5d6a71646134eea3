/*
 * Checks the platform rules with tables of inputs and expected results. The text rules get their
 * texts directly. The functions that read system files get a fresh temporary directory as root for
 * each row, and those that use variables get an Environment built from the row, so a row sees only
 * what it sets up. The last test can pass no root: its description depends on the machine, so it
 * compares the calls with each other instead of with fixed texts.
 */
#include "agent/daemon/platform.hpp"

#include <gtest/gtest.h>

#include "base/testing/files.hpp"

namespace noreth::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Vars = std::map<std::string, std::string, std::less<>>;

const std::optional<std::string_view> kNone;

// The rows show the order of the rules: trim, drop placeholders, shorten the vendor, then put it
// in front unless the product already names it. "ASUSTeK COMPUTER INC." shortens to ASUS, so "ROG
// Strix G15" gains the prefix while "ASUS TUF Gaming A15" stays as it is. For LENOVO the version
// text is the model, and a placeholder there falls back to the product name.
TEST(PlatformTest, ModelFromVendorProductAndVersion) {
  struct Case {
    std::optional<std::string> vendor, product, version;
    std::optional<std::string> model;
  };
  // Takes the optional by reference because the returned view points into its string; the strings
  // live in the cases array, which outlasts the call to pc_model.
  const auto view = [](const std::optional<std::string>& s) -> std::optional<std::string_view> {
    if (!s) return std::nullopt;
    return std::string_view(*s);
  };
  // Hides the file-level kNone on purpose of type: the rows hold owning strings, and an optional
  // string_view does not convert to an optional string implicitly.
  const std::optional<std::string> kNone;
  const std::string long_product(75, 'x');
  const Case cases[] = {
      {"Dell Inc.", "XPS 13 9310", kNone, "Dell XPS 13 9310"},
      {"ASUSTeK COMPUTER INC.", "ASUS TUF Gaming A15", kNone, "ASUS TUF Gaming A15"},
      {"ASUSTeK COMPUTER INC.", "ROG Strix G15", kNone, "ASUS ROG Strix G15"},
      {"LENOVO", "21AHCTO1WW", "ThinkPad T14 Gen 3", "ThinkPad T14 Gen 3"},
      {"LENOVO", "21AHCTO1WW", "None", "21AHCTO1WW"},
      {"Hewlett-Packard", "HP EliteBook 840 G5", kNone, "HP EliteBook 840 G5"},
      {"HP", "ProBook 450", kNone, "HP ProBook 450"},
      {"Micro-Star International Co., Ltd.", "MS-7C02", kNone, "MSI MS-7C02"},
      {"Framework", "Laptop 13", kNone, "Framework Laptop 13"},
      {"  Dell Inc.\n", "  XPS 15 \n", kNone, "Dell XPS 15"},
      // A placeholder or zero-only vendor leaves the product name alone.
      {"System manufacturer", "Virtual Machine", kNone, "Virtual Machine"},
      {"To Be Filled By O.E.M.", "B450M", kNone, "B450M"},
      {"0. 00", "Box 1", kNone, "Box 1"},
      {kNone, "Box 1", kNone, "Box 1"},
      // The vendor alone is never a model.
      {"Dell Inc.", kNone, kNone, std::nullopt},
      {"Dell Inc.", "Unknown Product", kNone, std::nullopt},
      {"Dell Inc.", "Nonesuch", kNone, std::nullopt},
      {"Dell Inc.", "0.0", kNone, std::nullopt},
      {kNone, kNone, kNone, std::nullopt},
      // An empty first word matches every model.
      {",Acme", "Rocket", kNone, "Rocket"},
      // Control characters go, C1 ones too; then at most 80 characters.
      {"Dell Inc.", "XPS\a 13", kNone, "Dell XPS 13"},
      {"Dell Inc.", "XPS\u0090 13", kNone, "Dell XPS 13"},
      {"Dell Inc.", long_product, kNone, "Dell " + long_product},
      {"Dell Inc.", long_product + "y", kNone, std::nullopt},
      {"Dell Inc.", long_product + "\u00e9", kNone, std::nullopt},
      {kNone, long_product + "\u00e9\u00e9\u00e9\u00e9\u00e9", kNone,
       long_product + "\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.vendor.value_or("-")) + " / " +
                 std::string(c.product.value_or("-")));
    EXPECT_EQ(pc_model(view(c.vendor), view(c.product), view(c.version)), c.model);
  }
}

// The text is read as a whole decimal number after trimming: "10\n" and "+9" count, while "9a",
// "++9" and a lone "+" do not. 4294967296 is 2^32, one more than 32 unsigned bits can hold, and
// gives "unknown" like other numbers without a form factor.
TEST(PlatformTest, FormFactorFromChassisType) {
  const std::pair<std::optional<std::string_view>, std::string_view> cases[] = {
      {"3", "desktop"},   {"7", "desktop"},     {"17", "desktop"}, {"25", "desktop"},
      {"8", "laptop"},    {"10\n", "laptop"},   {"14", "laptop"},  {"31", "laptop"},
      {"+9", "laptop"},   {"13", "all_in_one"}, {"30", "tablet"},  {"32", "tablet"},
      {"35", "mini"},     {"11", "laptop"},     {"15", "desktop"}, {"18", "unknown"},
      {"22", "unknown"},  {"23", "desktop"},    {"26", "unknown"}, {"29", "unknown"},
      {"33", "unknown"},  {"34", "unknown"},    {"36", "mini"},    {"12", "unknown"},
      {"0", "unknown"},   {"37", "unknown"},    {"-1", "unknown"}, {"", "unknown"},
      {"+", "unknown"},   {"++9", "unknown"},   {"9a", "unknown"}, {"4294967296", "unknown"},
      {kNone, "unknown"},
  };
  for (const auto& [chassis, expected] : cases) {
    SCOPED_TRACE(std::string(chassis.value_or("<none>")));
    EXPECT_EQ(form_factor(chassis), expected);
  }
}

// Keys and values are tolerant of blanks, carriage returns and nested quotes, and the first NAME
// wins over a later one. An empty NAME counts as missing, so PRETTY_NAME is used; an empty
// VERSION_ID leaves NAME alone.
TEST(PlatformTest, OsVersionFromOsRelease) {
  // 59 letters, a blank and "1" make 61 characters, one over the limit, although PRETTY_NAME would
  // fit. The row with 58 letters comes to exactly 60 and is accepted.
  const std::string name61 = "NAME=" + std::string(59, 'n') + "\nVERSION_ID=1\nPRETTY_NAME=Fits\n";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"NAME=\"Fedora Linux\"\nVERSION_ID=40\nPRETTY_NAME=\"Fedora Linux 40 (Workstation)\"\n",
       "Fedora Linux 40"},
      {"NAME=\nPRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"NAME=Debian GNU/Linux\n", "Debian GNU/Linux"},
      {"NAME=\"Debian\"\r\nVERSION_ID=\"12\"\r\n", "Debian 12"},
      {" NAME = Alpine \nVERSION_ID=\"\"\n", "Alpine"},
      {"ID=x\nNAME=First\nNAME=Second\n", "First"},
      {"NAME=\"'Quoted'\"\n", "Quoted"},
      {"# comment\nID=debian\n", std::nullopt},
      {"", std::nullopt},
      {"NAME=" + std::string(58, 'n') + "\nVERSION_ID=1\n", std::string(58, 'n') + " 1"},
      // Too long or holding a control character: no fallback to the next candidate.
      {name61, std::nullopt},
      {"NAME=Bad\x1bName\nPRETTY_NAME=Fine\n", std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    SCOPED_TRACE(content);
    EXPECT_EQ(os_release_name(content), expected);
  }
}

// Covers which file feeds which fact, and that the facts fail separately: an unreadable product
// name loses the model but keeps the form factor. Without a chassis file the form factor is the
// text "unknown", whereas a missing model or OS version is none.
TEST(PlatformTest, DetectReadsTheFixtureTree) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    DeviceKind kind;
  };
  // Kept as single entries so that a row can take the whole set or, like the last one, the chassis
  // type alone. The product version holds just a line feed, which must not get into the model.
  const std::pair<std::string, std::string> dell[] = {
      {"sys/class/dmi/id/sys_vendor", "Dell Inc.\n"},
      {"sys/class/dmi/id/product_name", "XPS 13 9310\n"},
      {"sys/class/dmi/id/product_version", "\n"},
      {"sys/class/dmi/id/chassis_type", "10\n"}};
  const Case cases[] = {
      {"nothing there", {}, {std::nullopt, "unknown", std::nullopt}},
      {"whole machine",
       {dell[0],
        dell[1],
        dell[2],
        dell[3],
        {"etc/os-release", "NAME=\"Fedora Linux\"\nVERSION_ID=40\n"}},
       {"Dell XPS 13 9310", "laptop", "Fedora Linux 40"}},
      {"os-release only under /usr/lib",
       {{"usr/lib/os-release", "NAME=Debian GNU/Linux\nVERSION_ID=\"12\"\n"}},
       {std::nullopt, "unknown", "Debian GNU/Linux 12"}},
      {"/etc/os-release without the keys hides /usr/lib",
       {{"etc/os-release", "ID=debian\n"}, {"usr/lib/os-release", "NAME=Debian\n"}},
       {std::nullopt, "unknown", std::nullopt}},
      {"/etc/os-release that is not UTF-8 counts as unreadable",
       {{"etc/os-release", "NAME=\xff\n"}, {"usr/lib/os-release", "NAME=Debian\n"}},
       {std::nullopt, "unknown", "Debian"}},
      {"product name that is not UTF-8",
       {{"sys/class/dmi/id/product_name", "XPS\xff"}, dell[3]},
       {std::nullopt, "laptop", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so that files of an earlier row cannot supply a fact the current row
    // expects to be absent.
    TempDir root;
    for (const auto& [rel, content] : c.files) write_file(root / rel, content);
    EXPECT_EQ(detect(root.path()), c.kind);
  }
}

TEST(PlatformTest, MachineIdIsTheTrimmedFile) {
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {"0123abcd\n", "0123abcd"}, {"  0123abcd \n\n", "0123abcd"}, {" \n", std::nullopt},
      {"", std::nullopt},         {std::nullopt, std::nullopt},
  };
  for (const auto& [content, expected] : cases) {
    TempDir root;
    // No content means no file at all, which is a different case from the empty file of the ""
    // row; both must give none.
    if (content) write_file(root / "etc/machine-id", *content);
    EXPECT_EQ(machine_id(root.path()), expected) << content.value_or("<no file>");
  }
}

// HOSTNAME is asked only when the file cannot be read, which includes a file that is not UTF-8. A
// readable but blank file ends the search: "\n" trims to nothing and gives "Linux computer" even
// though HOSTNAME says "other".
TEST(PlatformTest, ComputerNameFromHostnameFileThenVariable) {
  struct Case {
    std::optional<std::string> file;
    Vars vars;
    std::string name;
  };
  const Case cases[] = {
      {"studio\n", {{"HOSTNAME", "other"}}, "studio"},
      {"\n", {{"HOSTNAME", "other"}}, "Linux computer"},
      {std::nullopt, {{"HOSTNAME", " laptop \n"}}, "laptop"},
      {std::nullopt, {{"HOSTNAME", "  "}}, "Linux computer"},
      {std::nullopt, {{"HOSTNAME", "bad\xff"}}, "Linux computer"},
      {std::nullopt, {}, "Linux computer"},
      {"bad\xff", {{"HOSTNAME", "fallback"}}, "fallback"},
  };
  for (const auto& c : cases) {
    TempDir root;
    if (c.file) write_file(root / "etc/hostname", *c.file);
    EXPECT_EQ(computer_name(Environment(c.vars), root.path()), c.name)
        << c.file.value_or("<no file>");
  }
}

// A relative or empty XDG_DATA_HOME is passed over in favour of HOME. Paths compare element by
// element, so the leading "." expected for an unset HOME has to be present in the result.
TEST(PlatformTest, DataContainerFromXdgDataHomeOrHome) {
  const std::pair<Vars, fs::path> cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/noreth-drive"},
      {{{"XDG_DATA_HOME", "rel/data"}, {"HOME", "/home/u"}}, "/home/u/.local/share/noreth-drive"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/noreth-drive"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/noreth-drive"},
      {{}, "./.local/share/noreth-drive"},
      {{{"XDG_DATA_HOME", "rel"}}, "./.local/share/noreth-drive"},
  };
  for (const auto& [vars, expected] : cases) {
    EXPECT_EQ(data_container(Environment(vars)), expected);
  }
}

TEST(PlatformTest, PermissionsSetsTheBitsOrReportsTheFailure) {
  TempDir dir;
  fs::create_directories(dir / "drive");
  // Sets a known starting mode whatever the umask made of the new directory, so that 0700
  // afterwards can only come from the call under test.
  fs::permissions(dir / "drive", fs::perms(0755));
  ASSERT_TRUE(permissions(dir / "drive", 0700).has_value());
  EXPECT_EQ(testing::mode_of(dir / "drive"), 0700u);

  auto missing = permissions(dir / "missing", 0700);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(Error::Kind::Io));
  // The system's error number has to survive in the Io error, since callers can tell a missing
  // path from other failures by it.
  EXPECT_EQ(missing.error().number(), ENOENT);
}

TEST(PlatformTest, DeviceKindIsComputedOnceAndThenReady) {
  const DeviceKind first = device_kind();
  // An optional without a value never equals a DeviceKind, so this also proves that the
  // description is ready once device_kind has returned.
  EXPECT_EQ(device_kind_if_ready(), first);
  EXPECT_EQ(device_kind(), first);
  EXPECT_TRUE(first.form_factor.has_value());
}

}  // namespace
}  // namespace noreth::platform
