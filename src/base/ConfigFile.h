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
//
// SetString is the writer beside the reader (for the set-up scripts, through
// tools/inivalue): it tells the lines of a file apart exactly as the reader
// does, and any thread may call it.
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

  // Writes to `*edited` the settings text `text` (a whole file) with `name`
  // of `section` set to `value`: every line of that key in every section of
  // that name goes, with the continuation lines that add to it, and one
  // "name=value" line takes the place of the first (its CR kept), or goes to
  // the end of the section's first part, or into a new section at the end.
  // Every other line stays byte for byte, the lines that the reader ignores
  // included. True only when the reader then finds exactly `value` there
  // (not reported) and every other key of every section exactly as before;
  // otherwise false, `*edited` untouched and `*why` saying which (names
  // only, never a value).
  static bool SetString(const std::string& text, const std::string& section,
                        const std::string& name, const std::string& value, std::string* edited,
                        std::string* why);

 private:
  std::unique_ptr<INIReader> m_reader;  // null when the file could not be read
};
