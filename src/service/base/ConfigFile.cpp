/*
 * Loads an INI file through inih from memory. The whole file is read, and each line longer than
 * kMaxLineLength is reported and left empty while its line feed is kept. If the file cannot be
 * opened, no reader is made, and every GetString then returns its default.
 */
#include "service/base/ConfigFile.h"

#include <INIReader.h>

#include <cstdio>
#include <fstream>
#include <sstream>

ConfigFile::ConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string text = raw.str();

  // Keep every line that inih can hold; blank out the others so that line
  // numbers in inih's view stay those of the file.
  std::string kept;
  kept.reserve(text.size());
  std::size_t line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool has_newline = end != std::string::npos;
    if (!has_newline) end = text.size();
    ++line_no;
    const std::size_t length = end - pos;
    // The length excludes the line feed but counts a carriage return. A line of exactly
    // kMaxLineLength bytes is kept.
    if (length > kMaxLineLength) {
      std::fprintf(stderr, "%s:%zu: line of %zu bytes is longer than %zu and is ignored\n",
                   path.c_str(), line_no, length, kMaxLineLength);
    } else {
      kept.append(text, pos, length);
    }
    if (has_newline) kept.push_back('\n');
    // For a last line without a line feed, pos becomes text.size() + 1, which ends the loop.
    pos = end + 1;
  }
  m_reader = std::make_unique<INIReader>(kept.data(), kept.size());
}

ConfigFile::~ConfigFile() = default;

std::string ConfigFile::GetString(const std::string& section, const std::string& name,
                                  const std::string& default_value) const {
  // No reader means the file could not be opened.
  if (!m_reader) return default_value;
  return m_reader->GetString(section, name, default_value);
}
