/*
 * Encodes and parses the lines of the device protocol: hex-encoded login credentials and the
 * configuration reply, which carries two counts and two strings of per-channel '0'/'1' flags. Each
 * parser splits a line into a fixed number of words with SplitWords, then checks each word with
 * the helpers above it. ParseConfigReply fills a local report and copies it out only when every
 * word parses. FillIpParaConfig moves a parsed report into the SDK structure. LineBuffer collects
 * received bytes and hands out complete lines no longer than kMaxLine.
 */
#include "DevProtocol.h"

#include <cstdlib>
#include <cstring>

namespace devproto {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits `line` at single blanks into exactly `n` non-empty words.
template <std::size_t N>
bool SplitWords(std::string_view line, std::array<std::string_view, N>* words) {
  std::size_t i = 0;
  while (i < N) {
    const std::size_t blank = line.find(' ');
    const std::string_view word = line.substr(0, blank);
    // A leading blank, two blanks in a row or an empty line each give an empty word, which fails
    // the split.
    if (word.empty()) return false;
    (*words)[i++] = word;
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
    // N words are taken but text follows a blank, so the split fails. For example, N=3 fails on
    // "LOGIN a b c" and also on the trailing blank of "LOGIN a b ".
    if (i == N) return false;  // more words than expected
  }
  return i == N;
}

bool ParseCount(std::string_view text, std::uint32_t* value) {
  // At most ten digits keep v within 64 bits. The check below then rejects anything above 2^32-1,
  // such as "4294967296".
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xffffffffu) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

bool ParseFlags(std::string_view text, std::array<bool, HCNETSDK_MAX_CHANNELS>* flags) {
  if (text.size() != flags->size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '0' && text[i] != '1') return false;
    (*flags)[i] = text[i] == '1';
  }
  return true;
}

std::string Flags(const std::array<bool, HCNETSDK_MAX_CHANNELS>& flags) {
  std::string s;
  for (bool f : flags) s += f ? '1' : '0';
  return s;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  // Sending "-" for empty input keeps the word non-empty, so SplitWords still finds it.
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xf];
  }
  return hex;
}

bool HexDecode(std::string_view hex, std::string* bytes) {
  bytes->clear();
  if (hex == "-") return true;
  // Both upper- and lower-case digits decode, so input other than HexEncode's output is accepted
  // too.
  if (hex.empty() || hex.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexValue(hex[i]);
    const int lo = HexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *bytes += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

std::string LoginRequest(std::string_view user, std::string_view password) {
  return "LOGIN " + HexEncode(user) + " " + HexEncode(password) + "\n";
}

bool ParseLoginRequest(std::string_view line, std::string* user, std::string* password) {
  std::array<std::string_view, 3> w;
  if (!SplitWords(line, &w) || w[0] != "LOGIN") return false;
  // If the password fails to decode, user has already been overwritten.
  return HexDecode(w[1], user) && HexDecode(w[2], password);
}

std::string ConfigReply(const ChannelReport& report) {
  return "IPPARACFG " + std::to_string(report.analogCount) + " " + std::to_string(report.ipCount) +
         " " + Flags(report.analogEnabled) + " " + Flags(report.ipOnline) + "\n";
}

bool ParseConfigReply(std::string_view line, ChannelReport* report) {
  std::array<std::string_view, 5> w;
  ChannelReport r;
  if (!SplitWords(line, &w) || w[0] != "IPPARACFG") return false;
  if (!ParseCount(w[1], &r.analogCount) || !ParseCount(w[2], &r.ipCount)) return false;
  if (!ParseFlags(w[3], &r.analogEnabled) || !ParseFlags(w[4], &r.ipOnline)) return false;
  *report = r;
  return true;
}

// The counts are copied as reported, even above the number of flag slots. Every slot's flag
// becomes 1 or 0.
void FillIpParaConfig(const ChannelReport& report, HcIpParaConfig* config) {
  config->analogChannelCount = report.analogCount;
  config->ipChannelCount = report.ipCount;
  for (std::size_t i = 0; i < HCNETSDK_MAX_CHANNELS; ++i) {
    config->analogEnabled[i] = report.analogEnabled[i] ? 1 : 0;
    config->ipChannels[i].online = report.ipOnline[i] ? 1 : 0;
  }
}

bool LineBuffer::NextLine(std::string* line) {
  const std::size_t end = m_data.find('\n');
  // A line feed at index kMaxLine or later leaves the data in place, and Overflowed() then reports
  // it. A line of 1023 characters plus its feed ends at index 1023 and is taken.
  if (end == std::string::npos || end >= kMaxLine) return false;
  line->assign(m_data, 0, end);
  m_data.erase(0, end + 1);
  return true;
}

bool LineBuffer::Overflowed() const {
  const std::size_t end = m_data.find('\n');
  return end == std::string::npos ? m_data.size() > kMaxLine : end >= kMaxLine;
}

}  // namespace devproto
