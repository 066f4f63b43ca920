// The line protocol between the SDK stand-in and a simulated device (see
// ../README.md): pure functions over strings, no I/O, usable from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "hcnetsdk.h"

namespace devproto {

// Longest line either side sends or accepts, line feed included.
inline constexpr std::size_t kMaxLine = 1024;

// What a device reports for its IP-parameter configuration. The counts are
// sent as reported (they may exceed 64); the flags are the 64 of each kind.
struct ChannelReport {
  std::uint32_t analogCount = 0;
  std::uint32_t ipCount = 0;
  std::array<bool, HCNETSDK_MAX_CHANNELS> analogEnabled{};
  std::array<bool, HCNETSDK_MAX_CHANNELS> ipOnline{};
};

// Lower-case hex of every byte; the empty text is "-".
std::string HexEncode(std::string_view bytes);
// Inverse of HexEncode; false on odd length or a non-hex character.
bool HexDecode(std::string_view hex, std::string* bytes);

// "LOGIN <user hex> <password hex>\n"
std::string LoginRequest(std::string_view user, std::string_view password);
// Parses one request line without its line feed. false when it is no login.
bool ParseLoginRequest(std::string_view line, std::string* user, std::string* password);

inline constexpr std::string_view kLoginOk = "OK";
inline constexpr std::string_view kLoginDenied = "DENIED";
inline constexpr std::string_view kConfigRequest = "GET IPPARACFG";
inline constexpr std::string_view kConfigRefused = "REFUSED";
inline constexpr std::string_view kLogoutRequest = "LOGOUT";
inline constexpr std::string_view kLogoutReply = "BYE";

// "IPPARACFG <analog count> <ip count> <64 analog flags> <64 ip flags>\n",
// each flag '0' or '1'.
std::string ConfigReply(const ChannelReport& report);
// Parses one reply line without its line feed; false when malformed.
bool ParseConfigReply(std::string_view line, ChannelReport* report);

// Writes `report` into `config` at its offsets; other bytes are untouched.
void FillIpParaConfig(const ChannelReport& report, HcIpParaConfig* config);

// Collects received bytes and hands out whole lines (without the line feed).
class LineBuffer {
 public:
  void Append(const char* data, std::size_t size) { m_data.append(data, size); }
  // Takes the next whole line. false when none is complete yet.
  bool NextLine(std::string* line);
  // True when the pending partial line is longer than kMaxLine: the peer
  // breaks the protocol.
  bool Overflowed() const;

 private:
  std::string m_data;
};

}  // namespace devproto
