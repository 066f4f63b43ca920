#include "base/ConfigFile.h"

#include <INIReader.h>
#include <ini.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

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

// The text that inih is given for `text`: every line that inih reads whole,
// and an empty line in place of each other one, so that line numbers in
// inih's view stay those of the file. The result holds no NUL, so inih's
// string parse reads all of it. Each line left out is reported (ReportOnce)
// where `report_path` names the file, and silently otherwise.
std::string ReadableText(const std::string& text, const std::string* report_path) {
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
      if (report_path != nullptr) {
        ReportOnce(*report_path, *report_path + ":" + std::to_string(line_no) + ": line of " +
                                     std::to_string(length) + " bytes " + fault +
                                     " and is ignored\n");
      }
    } else {
      kept.append(text, pos, length);
    }
    if (has_newline) kept.push_back('\n');
    pos = end + 1;
  }
  return kept;
}

// --- The writer's view of the lines, the same as inih's ---------------------

// Most bytes of a section name and of the key name that a continuation line
// adds to: inih holds both in 50-byte buffers.
constexpr std::size_t kMaxNameHeld = 49;

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One line of a settings text as the daemon reads it.
struct IniLine {
  enum Kind {
    kIgnored,       // a line that ConfigFile leaves out (too long, NUL)
    kBlank,         // empty, white space or a comment line
    kContinuation,  // indented: adds to the value of the key before it
    kSection,       // a [section] header
    kKey,           // name=value or name: value
    kMalformed,     // none of these (inih skips it)
  };
  Kind kind = kBlank;
  std::size_t begin = 0;  // the line's bytes in the text, without its line feed
  std::size_t end = 0;
  bool has_newline = false;
  std::string section;  // the section in force, lower case, as inih holds it
  std::string name;     // lower case: the key of a key or continuation line
};

// Where inih's find_chars_or_comment stops in line[from, to): at one of
// `chars`, at a ';' that follows white space, or at `to`.
std::size_t FindCharsOrComment(const char* line, std::size_t from, std::size_t to,
                               const char* chars) {
  bool was_space = false;
  std::size_t i = from;
  for (; i < to; ++i) {
    if (chars != nullptr && std::strchr(chars, line[i]) != nullptr) break;
    if (was_space && line[i] == ';') break;
    was_space = IsIniSpace(line[i]);
  }
  return i;
}

// The lines of `text`, told apart as inih's parse tells them apart (multi-line
// values, a UTF-8 signature, ';' and '#' comment lines and ';' comments after
// white space, section and name buffers), after ConfigFile has left out the
// lines it ignores. An ignored line reads as an empty line, so it ends no
// value.
std::vector<IniLine> SplitLines(const std::string& text) {
  std::vector<IniLine> lines;
  std::string section;
  std::string prev_name;  // as inih holds it: empty after a header
  std::size_t pos = 0;
  while (pos < text.size()) {
    IniLine l;
    l.begin = pos;
    l.end = text.find('\n', pos);
    l.has_newline = l.end != std::string::npos;
    if (!l.has_newline) l.end = text.size();
    pos = l.end + 1;
    const char* line = text.data() + l.begin;
    const std::size_t length = l.end - l.begin;
    if (Fault(line, length) != nullptr) {
      l.kind = IniLine::kIgnored;
      lines.push_back(l);
      continue;
    }
    std::size_t s = 0;
    if (lines.empty() && length >= 3 && std::memcmp(line, "\xEF\xBB\xBF", 3) == 0) s = 3;
    std::size_t e = length;
    while (e > s && IsIniSpace(line[e - 1])) --e;
    while (s < e && IsIniSpace(line[s])) ++s;
    l.section = section;
    if (s == e || line[s] == ';' || line[s] == '#') {
      l.kind = IniLine::kBlank;
    } else if (!prev_name.empty() && s > 0) {
      l.kind = IniLine::kContinuation;
      l.name = Lower(prev_name);
    } else if (line[s] == '[') {
      const std::size_t close = FindCharsOrComment(line, s + 1, e, "]");
      if (close < e && line[close] == ']') {
        section = Lower(std::string(line + s + 1, close - s - 1).substr(0, kMaxNameHeld));
        prev_name.clear();
        l.kind = IniLine::kSection;
        l.section = section;
      } else {
        l.kind = IniLine::kMalformed;
      }
    } else {
      const std::size_t sep = FindCharsOrComment(line, s, e, "=:");
      if (sep < e && (line[sep] == '=' || line[sep] == ':')) {
        std::size_t name_end = sep;
        while (name_end > s && IsIniSpace(line[name_end - 1])) --name_end;
        const std::string name(line + s, name_end - s);
        prev_name = name.substr(0, kMaxNameHeld);
        l.kind = IniLine::kKey;
        l.name = Lower(name);
      } else {
        l.kind = IniLine::kMalformed;
      }
    }
    lines.push_back(l);
  }
  return lines;
}

// Every (section, name) that inih reads from a readable text.
using Names = std::set<std::pair<std::string, std::string>>;

int CollectName(void* user, const char* section, const char* name, const char* /*value*/) {
  static_cast<Names*>(user)->emplace(section, name);
  return 1;
}

Names AllNames(const std::string& readable) {
  Names names;
  ini_parse_string(readable.c_str(), CollectName, &names);
  return names;
}

// Why the line "<name>=<value>" does not give back `value` to the daemon, as
// far as the value itself tells; never shows the value.
std::string ValueFault(const std::string& name, const std::string& value) {
  if (value.find('\n') != std::string::npos) return "the value holds a line feed";
  if (value.find('\0') != std::string::npos) return "the value holds a NUL byte";
  if (!value.empty() && (IsIniSpace(value.front()) || IsIniSpace(value.back()))) {
    return "the value begins or ends with white space, which the reader trims";
  }
  for (std::size_t i = 1; i < value.size(); ++i) {
    if (value[i] == ';' && IsIniSpace(value[i - 1])) {
      return "the value holds ';' after white space, which the reader takes for a comment";
    }
  }
  if (name.size() + 1 + value.size() > ConfigFile::kMaxLineRead) {
    return "the line would be longer than " + std::to_string(ConfigFile::kMaxLineRead) +
           " bytes, which the reader ignores";
  }
  return "the reader would find another value there";
}

}  // namespace

ConfigFile::ConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string kept = ReadableText(raw.str(), &path);
  m_reader = std::make_unique<INIReader>(kept.data(), kept.size());
}

ConfigFile::~ConfigFile() = default;

std::string ConfigFile::GetString(const std::string& section, const std::string& name,
                                  const std::string& default_value) const {
  if (!m_reader) return default_value;
  return m_reader->GetString(section, name, default_value);
}

bool ConfigFile::SetString(const std::string& text, const std::string& section,
                           const std::string& name, const std::string& value, std::string* edited,
                           std::string* why) {
  const std::vector<IniLine> lines = SplitLines(text);
  const std::string want_section = Lower(section);
  const std::string want_name = Lower(name);
  auto is_target = [&](const IniLine& l) {
    return (l.kind == IniLine::kKey || l.kind == IniLine::kContinuation) &&
           l.section == want_section && l.name == want_name;
  };
  auto ending = [&](const IniLine& l) {
    return l.end > l.begin && text[l.end - 1] == '\r' ? std::string("\r\n") : std::string("\n");
  };
  const std::string new_line = name + "=" + value;

  // Where the new line goes: in place of the key's first line; else after
  // the last line that is not blank of the section's first part (the lines
  // after it up to the next header are blank, so nothing there can become a
  // continuation of the new key); else in a new section at the end.
  std::size_t replace = lines.size();
  std::size_t after = lines.size();
  for (std::size_t i = 0; i < lines.size() && replace == lines.size(); ++i) {
    if (lines[i].kind == IniLine::kKey && is_target(lines[i])) replace = i;
  }
  if (replace == lines.size()) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].kind != IniLine::kSection || lines[i].section != want_section) continue;
      after = i;
      for (std::size_t j = i + 1; j < lines.size() && lines[j].kind != IniLine::kSection; ++j) {
        if (lines[j].kind != IniLine::kBlank && lines[j].kind != IniLine::kIgnored) after = j;
      }
      break;
    }
  }

  std::string out;
  out.reserve(text.size() + new_line.size() + section.size() + 8);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const IniLine& l = lines[i];
    if (i == replace) {
      out += new_line;
      if (l.has_newline) out += ending(l);
      continue;
    }
    if (is_target(l)) continue;
    out.append(text, l.begin, l.end - l.begin);
    if (l.has_newline) out += '\n';
    if (i == after) {
      if (!l.has_newline) out += '\n';
      out += new_line + ending(l);
    }
  }
  if (replace == lines.size() && after == lines.size()) {
    const std::string eol = lines.empty() ? std::string("\n") : ending(lines.back());
    if (!lines.empty()) {
      if (!lines.back().has_newline) out += '\n';
      out += eol;
    }
    out += "[" + section + "]" + eol + new_line + eol;
  }

  // The daemon's reader must find the value, and every other key as before.
  const std::string old_readable = ReadableText(text, nullptr);
  const std::string new_readable = ReadableText(out, nullptr);
  const INIReader before(old_readable.data(), old_readable.size());
  const INIReader after_edit(new_readable.data(), new_readable.size());
  const std::string absent(1, '\0');  // no value read holds a NUL
  if (after_edit.Get(section, name, absent) != value) {
    *why = "[" + section + "] " + name + " cannot be written so: " + ValueFault(name, value);
    return false;
  }
  Names names = AllNames(old_readable);
  const Names added = AllNames(new_readable);
  names.insert(added.begin(), added.end());
  for (const auto& [s, n] : names) {
    if (Lower(s) == want_section && Lower(n) == want_name) continue;
    if (before.Get(s, n, absent) != after_edit.Get(s, n, absent)) {
      *why = "the edit of [" + section + "] " + name + " would change [" + s + "] " + n;
      return false;
    }
  }
  *edited = std::move(out);
  return true;
}
