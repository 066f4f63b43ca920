// ConfigFile: the daemon's settings file ("./config.ini", INI format as read
// by inih's INIReader).
//
// The file is read once, at construction, and every line is read as inih
// reads a file, with two exceptions that are reported on standard error with
// the file name and line number and then ignored whole (the lines after them
// still count):
// - a line that inih would cut: it reads a line through a 200-byte buffer, so
//   it takes at most 199 bytes at once and reads the rest of a longer line as
//   a line of its own (a long value came out wrong, and its tail could set
//   another key). A rest of nothing but white space (a CR, trailing blanks)
//   changes nothing and is no cut;
// - a line that holds a NUL byte: inih would read it only up to the NUL.
// Each such line is reported once per process: a later reading of the same
// file (the same path once resolved) that finds the same fault at the same
// line and length ignores it again without a report.
//
// An instance is not thread-safe; each reader builds its own (the record of
// reports is shared and locked). A missing or unreadable file gives an
// instance without values; nothing is reported.
#pragma once

#include <memory>
#include <string>

class INIReader;

class ConfigFile {
 public:
  // Most bytes of one line that inih takes at once: its 200-byte line buffer
  // less the terminator. A line this long is still read whole; its line feed
  // then reads as an empty line.
  static constexpr std::size_t kMaxLineRead = 199;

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
