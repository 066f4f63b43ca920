// ConfigFile: the daemon's settings file ("./config.ini", INI format as read
// by inih's INIReader).
//
// The file is read once, at construction. inih reads a line through a fixed
// buffer and would cut a longer line, reading its tail as a line of its own
// (so a long value came out wrong and its tail could set another key). Such
// a line is reported on standard error with the file name and line number and
// ignored whole; every other line is read as inih reads it.
//
// Not thread-safe; each reader builds its own instance. A missing or
// unreadable file gives an instance without values; nothing is reported.
#pragma once

#include <memory>
#include <string>

class INIReader;

class ConfigFile {
 public:
  // Longest line, without its line feed, that inih reads whole.
  static constexpr std::size_t kMaxLineLength = 198;

  explicit ConfigFile(const std::string& path);
  ~ConfigFile();
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // The value of `name` in `section` (both without regard to case), or
  // `default_value` when the name is absent or its value empty.
  std::string GetString(const std::string& section, const std::string& name,
                        const std::string& default_value) const;

 private:
  std::unique_ptr<INIReader> m_reader;  // null when the file could not be read
};
