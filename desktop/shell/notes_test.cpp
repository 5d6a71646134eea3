/*
 * Checks the helpers that cut text for display, pick a name for a download and find a free name in
 * a folder. The first two are tested as plain string functions through tables of inputs and
 * results. The last one looks at the disk, so its test fills a temporary directory with taken
 * names and removes it at the end.
 */
#include "desktop/shell/notes.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace noreth::shell {
namespace {
namespace fs = std::filesystem;

TEST(NotesTest, TextsAreCutByCharacters) {
  EXPECT_EQ(first_chars(std::string(250, 'a'), 200), std::string(200, 'a'));
  EXPECT_EQ(first_chars("short", 200), "short");
  // "é" is two bytes, "€" three: cut after two characters, never inside one.
  EXPECT_EQ(first_chars("é€x", 2), "é€");
  EXPECT_EQ(first_chars("€€€", 1), "€");
  EXPECT_EQ(first_chars("", 0), "");
}

TEST(DownloadsTest, NamesOfDownloads) {
  struct Case {
    std::string proposed;
    std::string url;
    std::string name;
  };
  // The URL's last path segment is used only when no name is proposed, and its escapes stay as
  // written. A name of blanks, "." or ".." gives "download", yet "..." is an ordinary name.
  const std::vector<Case> cases = {
      {"report.pdf", "https://x.example/a/b", "report.pdf"},
      {"dir/inner.txt", "https://x.example/", "inner.txt"},
      {"", "https://x.example/a/file%20name.txt?x=1#f", "file%20name.txt"},
      {"", "https://x.example/folder/", "download"},
      {"", "data:text/plain,hello", "download"},
      {"a:b\\c", "https://x.example/", "a-b-c"},
      {"   ", "https://x.example/", "download"},
      {" padded ", "https://x.example/", " padded "},
      {".", "https://x.example/", "download"},
      {"..", "https://x.example/", "download"},
      {"", "https://x.example/a/..", "download"},
      {"...", "https://x.example/", "..."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(download_name(c.proposed, c.url), c.name) << c.proposed << " " << c.url;
}

TEST(DownloadsTest, FreeNames) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char pattern[] = "/tmp/shell-downloads-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  for (const char* taken :
       {"report.pdf", "report (2).pdf", "archive.tar.gz", ".bashrc", "README"}) {
    std::ofstream(dir / taken) << "x";
  }
  // The link's target does not exist, so a check that follows links would take the name for free.
  // The link itself must count as taken.
  fs::create_symlink("/nonexistent/target", dir / "dangling");
  // The number goes before the last extension only, and a leading dot does not start an extension.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report (3).pdf"}, {"archive.tar.gz", "archive.tar (2).gz"},
      {".bashrc", ".bashrc (2)"},       {"README", "README (2)"},
      {"new.txt", "new.txt"},           {"dangling", "dangling (2)"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(free_path(dir, name), dir / want) << name;
  // Together with "full" itself this takes every number up to 999, after which the plain name
  // comes back although it exists.
  for (int n = 2; n <= 999; ++n) std::ofstream(dir / ("full (" + std::to_string(n) + ")")) << "x";
  std::ofstream(dir / "full") << "x";
  EXPECT_EQ(free_path(dir, "full"), dir / "full");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace noreth::shell
