// Pieces the upload paths share.
#include "agent/core/engine/upload_support.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testing/files.hpp"

namespace noreth::engine::upload {
namespace {

struct BundleSourceTest : ::testing::Test {
  noreth::testing::TempDir dir;

  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir.path() / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // `size` bytes that differ from file to file.
  static std::string content(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 7 % 251);
    return out;
  }
  // The head (tokens t0, t1, ...) and the pieces of files of these sizes, with their contents.
  struct Bundle {
    Bytes head;
    std::vector<SpoolPiece> pieces;
    std::string contents;
    Bytes body;  // as bundle_body makes it
  };
  Bundle bundle(const std::vector<std::size_t>& sizes) {
    Bundle b;
    std::vector<BundleFile> files;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      const std::string text = content(sizes[i], static_cast<char>('a' + i));
      b.pieces.push_back({write("f" + std::to_string(i), text), sizes[i]});
      files.push_back({sizes[i], "t" + std::to_string(i)});
      b.contents += text;
    }
    b.head = *bundle_head(files);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(b.contents.data());
    b.body = *bundle_body(files, {bytes, b.contents.size()});
    return b;
  }
};

// The head is the header's length (4 bytes, big-endian) and the header as nlohmann writes it,
// for tokens of every kind of character; a token that is not UTF-8 fails with its writer's error.
TEST(BundleHeadTest, HeaderIsTheCompactJsonOfTheFiles) {
  const std::vector<std::vector<BundleFile>> cases = {
      {},
      {{0, ""}},
      {{4096, "plain-token_0.9"}, {18446744073709551615ull, "second"}},
      {{1, "quote\" backslash\\ slash/"}, {2, "controls \b\f\n\r\t\x01\x1f \x7f"}},
      {{3, "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"}},
  };
  for (const auto& files : cases) {
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& f : files) entries.push_back({{"size", f.size}, {"token", f.token}});
    const std::string header = nlohmann::json{{"files", entries}}.dump();
    SCOPED_TRACE(header);
    auto head = bundle_head(files, 10);
    ASSERT_TRUE(head.has_value());
    ASSERT_EQ(head->size(), 4 + header.size());
    const std::uint32_t length = (std::uint32_t{(*head)[0]} << 24) |
                                 (std::uint32_t{(*head)[1]} << 16) |
                                 (std::uint32_t{(*head)[2]} << 8) | (*head)[3];
    EXPECT_EQ(length, header.size());
    EXPECT_EQ(std::string(head->begin() + 4, head->end()), header);
  }
  const std::vector<BundleFile> bad = {{1, "fine"}, {2, "bad \xff byte"}};
  std::string refusal;
  try {
    (void)nlohmann::json{{"token", bad[1].token}}.dump();
  } catch (const nlohmann::json::exception& e) {
    refusal = e.what();
  }
  ASSERT_FALSE(refusal.empty());
  auto head = bundle_head(bad);
  ASSERT_FALSE(head.has_value());
  EXPECT_EQ(head.error(), Error::invalid(refusal));
}

// Everything read, in reads of any size: exactly the body bundle_body makes of the same files,
// again after a rewind.
TEST_F(BundleSourceTest, ReadsTheBodyInAnyPieces) {
  const std::vector<std::vector<std::size_t>> bundles = {
      {}, {0}, {1, 0, 5}, {300'000, 4'096, 1}, {4'096, 4'096, 4'096, 4'096}};
  const std::size_t reads[] = {1, 3, 4'096, 65'536, std::size_t{1} << 20};
  for (const auto& sizes : bundles) {
    for (std::size_t piece : reads) {
      SCOPED_TRACE(::testing::Message() << sizes.size() << " files, reads of " << piece);
      Bundle b = bundle(sizes);
      BundleSource source(b.head, b.pieces);
      EXPECT_EQ(source.size(), b.body.size());
      for (int round = 0; round < 2; ++round) {
        Bytes got;
        std::vector<std::uint8_t> room(piece);
        for (;;) {
          auto n = source.read(room);
          ASSERT_TRUE(n.has_value()) << n.error().display();
          // Only the end of the body gives less than asked.
          if (*n < piece) {
            EXPECT_EQ(got.size() + *n, b.body.size());
          }
          if (*n == 0) break;
          got.insert(got.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, b.body);
        ASSERT_TRUE(source.rewind());
      }
    }
  }
}

// A spool file that is not as it was given (shortened or gone, before or while it is read)
// fails the read that reaches it; what came before it was the body's own bytes. A longer file
// gives the bytes of its given size.
TEST_F(BundleSourceTest, FileNotAsGivenFailsTheRead) {
  {
    Bundle b = bundle({5'000, 5'000});
    BundleSource source(b.head, b.pieces);
    std::ofstream(b.pieces[1].path, std::ios::app) << "x";
    std::vector<std::uint8_t> room(b.body.size() + 10);
    auto n = source.read(room);
    ASSERT_TRUE(n.has_value()) << n.error().display();
    EXPECT_EQ(Bytes(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(*n)), b.body);
  }
  struct Case {
    const char* name;
    std::function<void(const Bundle&)> change;
    Error error;
  };
  const Case cases[] = {
      {"shorter", [&](const Bundle& b) { ASSERT_EQ(::truncate(b.pieces[1].path.c_str(), 100), 0); },
       Error::invalid("Spool size")},
      {"gone", [&](const Bundle& b) { ASSERT_EQ(::unlink(b.pieces[1].path.c_str()), 0); },
       Error::io(ENOENT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b = bundle({5'000, 5'000});
    BundleSource source(b.head, b.pieces);
    c.change(b);
    std::vector<std::uint8_t> room(b.body.size());
    // The head and the first file come whole; the second file fails.
    const std::size_t before = b.head.size() + 5'000;
    auto first = source.read(std::span(room).first(before));
    ASSERT_TRUE(first.has_value()) << first.error().display();
    EXPECT_EQ(*first, before);
    EXPECT_TRUE(std::equal(room.begin(), room.begin() + static_cast<std::ptrdiff_t>(before),
                           b.body.begin()));
    EXPECT_EQ(source.read(room), fail(c.error));
  }

  // Shortened after it was opened and partly read.
  Bundle b = bundle({200'000});
  BundleSource source(b.head, b.pieces);
  std::vector<std::uint8_t> room(b.head.size() + 1'000);
  ASSERT_TRUE(source.read(room));
  ASSERT_EQ(::truncate(b.pieces[0].path.c_str(), 500), 0);
  EXPECT_EQ(source.read(room), fail(Error::invalid("Spool size")));
}

// spool_size opens the file: its length, or the system's refusal.
TEST_F(BundleSourceTest, SpoolSize) {
  EXPECT_EQ(spool_size(write("a", "hello")), 5u);
  EXPECT_EQ(spool_size(write("e", "")), 0u);
  EXPECT_EQ(spool_size((dir.path() / "missing").string()), fail(Error::io(ENOENT)));
}

}  // namespace
}  // namespace noreth::engine::upload
