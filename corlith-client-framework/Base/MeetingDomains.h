#pragma once

#include <string_view>

// The domains that the meeting and calling address tests recognise. Tests compare a host
// with a value prefixed by "." so that only a whole last part of a host matches: a site on
// "acme.tirnok.com" is on the meeting domain, "acmetirnok.com" is not.
namespace MeetingDomains {

// The meeting service; its sites are sub-domains of it.
inline constexpr std::string_view kMeetingDomain = "tirnok.com";
// The parts of the meeting domain that carry calls and rooms rather than sites.
inline constexpr std::string_view kCallingSubDomain = "calls.tirnok.com";
inline constexpr std::string_view kRoomsSubDomain = "rooms.tirnok.com";
inline constexpr std::string_view kMeetupSubDomain = "meetup.tirnok.com";
// The meeting, calling and room sub-domains of the product's own domain.
inline constexpr std::string_view kProductMeetingDomain = "meet.halvo.com";
inline constexpr std::string_view kProductCallingSubDomain = "calls.halvo.com";
inline constexpr std::string_view kProductRoomSubDomain = "room.halvo.com";

}  // namespace MeetingDomains
