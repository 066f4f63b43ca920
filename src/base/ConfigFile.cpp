#include "base/ConfigFile.h"

#include <INIReader.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace {

// White space as inih trims it (isspace in the C locale).
bool IsIniSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Why inih would not read `line` (its bytes before the line feed) as the
// file holds it, or nullptr when it reads it whole.
const char* Fault(const char* line, std::size_t length) {
  if (std::memchr(line, '\0', length) != nullptr) return "holds a NUL byte";
  for (std::size_t i = ConfigFile::kMaxLineRead; i < length; ++i) {
    if (!IsIniSpace(line[i])) return "is too long";
  }
  return nullptr;
}

// Writes `report` on standard error unless this process has written it for
// the file `path` already.
void ReportOnce(const std::string& path, const std::string& report) {
  static std::mutex mutex;
  static std::set<std::string> reported;  // resolved path, NUL, report
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  const std::string key = (ec ? path : resolved.string()) + '\0' + report;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!reported.insert(key).second) return;
  }
  std::fputs(report.c_str(), stderr);
}

}  // namespace

ConfigFile::ConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string text = raw.str();

  // Keep every line that inih reads whole; blank out the others so that line
  // numbers in inih's view stay those of the file. The kept text holds no
  // NUL, so inih's string parse reads all of it.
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
    if (const char* fault = Fault(text.data() + pos, length)) {
      ReportOnce(path, path + ":" + std::to_string(line_no) + ": line of " + std::to_string(length) +
                           " bytes " + fault + " and is ignored\n");
    } else {
      kept.append(text, pos, length);
    }
    if (has_newline) kept.push_back('\n');
    pos = end + 1;
  }
  m_reader = std::make_unique<INIReader>(kept.data(), kept.size());
}

ConfigFile::~ConfigFile() = default;

std::string ConfigFile::GetString(const std::string& section, const std::string& name,
                                  const std::string& default_value) const {
  if (!m_reader) return default_value;
  return m_reader->GetString(section, name, default_value);
}
