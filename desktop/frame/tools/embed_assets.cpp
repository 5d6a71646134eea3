// Host tool of the build: turns a directory of web assets into an embedded asset set.
//
//   frame-embed-assets <dir> <out.cpp> <out.bin> <namespace> <function>
//
// Every regular file below <dir> becomes one entry under its URL path ("/" and its path
// relative to <dir>, with "/" between the parts), compressed with Brotli at the highest
// quality. The compressed bytes go one after another into <out.bin>; <out.cpp> pulls that file
// into the program's read-only data and defines
//
//   frame::EmbeddedAssets <namespace>::<function>();
//
// with the entries sorted by the bytes of their paths. Both outputs are written to a temporary
// sibling first and then moved into place.
#include <brotli/encode.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Entry {
  std::string path;
  std::string compressed;
  std::size_t size = 0;
  std::size_t offset = 0;
};

bool read_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return false;
  out = s.str();
  return true;
}

bool compress(const std::string& input, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  if (size == 0) size = input.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             input.size(), reinterpret_cast<const std::uint8_t*>(input.data()),
                             &size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

// A C++ string literal holding the bytes; every byte outside plain printable ASCII, and the
// quote, backslash and question mark, as a three-digit octal escape.
std::string literal(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// The file name inside an assembler string: backslashes and quotes escaped.
std::string asm_quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += "\\\\\\";
    out += c;
  }
  return out;
}

bool write_atomic(const fs::path& target, const std::string& content) {
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, target, ec);
  return !ec;
}

// FNV-1a, 64 bits: a fingerprint of the blob (not a security measure).
std::uint64_t fingerprint(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3u;
  }
  return h;
}

bool identifier(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':')) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: frame-embed-assets <dir> <out.cpp> <out.bin> <namespace> <function>\n";
    return 2;
  }
  const fs::path dir = argv[1];
  const fs::path out_cpp = argv[2];
  const fs::path out_bin = argv[3];
  const std::string ns = argv[4];
  const std::string function = argv[5];
  if (!identifier(ns) || !identifier(function) || function.find(':') != std::string::npos) {
    std::cerr << "frame-embed-assets: namespace and function must be C++ names\n";
    return 2;
  }

  std::vector<Entry> entries;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry entry;
    entry.path = "/" + fs::relative(it->path(), dir).generic_string();
    std::string content;
    if (!read_file(it->path(), content)) {
      std::cerr << "frame-embed-assets: cannot read " << it->path() << "\n";
      return 1;
    }
    if (!compress(content, entry.compressed)) {
      std::cerr << "frame-embed-assets: cannot compress " << it->path() << "\n";
      return 1;
    }
    entry.size = content.size();
    entries.push_back(std::move(entry));
  }
  if (ec) {
    std::cerr << "frame-embed-assets: cannot list " << dir << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.path < b.path; });

  std::string blob;
  for (Entry& e : entries) {
    e.offset = blob.size();
    blob += e.compressed;
  }
  // The blob is never empty, so that its symbol always has a byte to name.
  if (blob.empty()) blob.push_back('\0');

  std::string symbol = "frame_assets_" + ns + "_" + function;
  std::replace(symbol.begin(), symbol.end(), ':', '_');

  std::ostringstream cpp;
  cpp << "// Generated by frame-embed-assets from " << fs::absolute(dir).generic_string()
      << "; do not edit.\n"
      << "#include \"desktop/frame/assets.hpp\"\n\n"
      << "asm(\".section .rodata\\n\"\n"
      << "    \".balign 16\\n\"\n"
      << "    \".globl " << symbol << "\\n\"\n"
      << "    \".hidden " << symbol << "\\n\"\n"
      << "    \".type " << symbol << ", @object\\n\"\n"
      << "    \"" << symbol << ":\\n\"\n"
      << "    \".incbin \\\"" << asm_quoted(fs::absolute(out_bin).string()) << "\\\"\\n\"\n"
      << "    \".previous\\n\");\n\n"
      << "extern \"C\" const unsigned char " << symbol << "[];\n\n"
      << "namespace " << ns << " {\nnamespace {\n\n"
      << "// The blob's fingerprint: the assembler reads the blob, the compiler never sees it, so\n"
      << "// this keeps a compiler cache from serving an object that holds older bytes.\n"
      << "[[maybe_unused]] constexpr char kBlobFingerprint[] = \"" << std::hex << fingerprint(blob)
      << std::dec << "\";\n\n"
      << "constexpr frame::EmbeddedEntry kEntries[] = {\n";
  for (const Entry& e : entries) {
    cpp << "    {" << literal(e.path) << ", " << e.offset << "u, " << e.compressed.size() << "u, "
        << e.size << "u},\n";
  }
  if (entries.empty()) cpp << "    {\"\", 0u, 0u, 0u},\n";
  cpp << "};\n\n}  // namespace\n\n"
      << "frame::EmbeddedAssets " << function << "() {\n"
      << "  return frame::EmbeddedAssets(std::span(kEntries, " << entries.size() << "u), " << symbol
      << ");\n}\n\n"
      << "}  // namespace " << ns << "\n";

  if (!write_atomic(out_bin, blob) || !write_atomic(out_cpp, cpp.str())) {
    std::cerr << "frame-embed-assets: cannot write the outputs\n";
    return 1;
  }
  return 0;
}
