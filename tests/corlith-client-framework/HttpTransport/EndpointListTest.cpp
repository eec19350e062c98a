/*
 * Checks the two functions that reorder a resolved endpoint list: one puts the first IPv4 endpoint
 * second for the race, the other puts a remembered endpoint first. The cases are tables of short
 * names, turned into a list by listOf, passed through the function and turned back by namesOf for
 * comparison. Every entry gets a host and service numbered by its place, which shows whose host
 * and service the result carries.
 */
#include "HttpTransport/EndpointList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using network::transport::EndpointList;
using Endpoint = boost::asio::ip::tcp::endpoint;

// Endpoints named by a letter and a family: "A6" is [::a]:1, "C4" 10.0.0.3:1, "M6" the
// IPv4-mapped IPv6 address of 10.0.0.13.
Endpoint named(const std::string& name) {
    // The letter's place from 1: C gives 3 and so 10.0.0.3.
    const int index = name[0] - 'A' + 1;
    // Has to come before the family test, which would build "::m", no valid address. For the same
    // reason other IPv6 names are limited to the letters A to F.
    if (name == "M6") return {boost::asio::ip::make_address("::ffff:10.0.0.13"), 1};
    if (name[1] == '6')
        return {boost::asio::ip::make_address("::" + std::string(1, static_cast<char>('a' + index - 1))), 1};
    return {boost::asio::ip::make_address("10.0.0." + std::to_string(index)), 1};
}

// `position` entries are advanced past, as if already tried; a position equal to the size gives an
// exhausted list.
EndpointList listOf(const std::vector<std::string>& names, size_t position = 0) {
    std::vector<EndpointList::Entry> entries;
    for (size_t i = 0; i < names.size(); ++i) {
        entries.push_back({named(names[i]), "host" + std::to_string(i), std::to_string(443 + i)});
    }
    EndpointList list(std::move(entries));
    for (size_t i = 0; i < position; ++i) list.advance();
    return list;
}

std::vector<std::string> namesOf(const EndpointList& list, const std::vector<std::string>& alphabet) {
    std::vector<std::string> names;
    for (const auto& entry : list.remaining_entries()) {
        // An endpoint outside the alphabet stays "?", so it shows up as a mismatch instead of
        // vanishing.
        std::string name = "?";
        for (const auto& candidate : alphabet) {
            if (named(candidate) == entry.endpoint) name = candidate;
        }
        names.push_back(name);
    }
    return names;
}

// Has to hold every name the cases use, or namesOf cannot recognise it.
const std::vector<std::string> kAlphabet = {"A6", "B6", "C4", "D4", "E6", "F4", "M6"};

TEST(EndpointListTest, TheRaceListPutsTheFirstIpv4EndpointSecond) {
    struct Case {
        const char* name;
        std::vector<std::string> resolved;
        size_t position;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"IPv6 entries between the first and the first IPv4 move to the end",
         {"A6", "B6", "C4", "D4", "E6"},
         0,
         {"A6", "C4", "D4", "E6", "B6"}},
        {"IPv4 already second", {"A6", "C4", "B6"}, 0, {"A6", "C4", "B6"}},
        {"IPv4 first: unchanged", {"C4", "A6", "B6"}, 0, {"C4", "A6", "B6"}},
        {"no IPv4: unchanged", {"A6", "B6", "E6"}, 0, {"A6", "B6", "E6"}},
        {"an IPv4-mapped IPv6 address is IPv6", {"A6", "M6", "C4"}, 0, {"A6", "C4", "M6"}},
        {"from the list's position on", {"C4", "A6", "B6", "D4"}, 1, {"A6", "D4", "B6"}},
        {"one entry", {"A6"}, 0, {"A6"}},
        {"an exhausted list", {"A6"}, 1, {}},
    };
    for (const Case& c : cases) {
        const EndpointList list = network::transport::createHappyEyeballsEndpointList(listOf(c.resolved, c.position));
        EXPECT_EQ(namesOf(list, kAlphabet), c.expected) << c.name;
        // Moved entries take the first remaining entry's host and service too: at position 1 all
        // must say host1 and 444.
        for (const auto& entry : list.remaining_entries()) {
            EXPECT_EQ(entry.host_name, "host" + std::to_string(c.position)) << c.name << ": the first entry's host";
            EXPECT_EQ(entry.service, std::to_string(443 + c.position)) << c.name;
        }
    }
}

// With position 1 in C4, A6, D4, B6, the passed C4 stays out and D4 moves ahead of A6, without a
// second D4 further on.
TEST(EndpointListTest, InsertFrontListsTheRememberedEndpointOnce) {
    struct Case {
        const char* name;
        std::string front;
        std::vector<std::string> resolved;
        size_t position;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"also resolved: moved to the front", "D4", {"A6", "C4", "D4"}, 0, {"D4", "A6", "C4"}},
        {"no longer resolved: added", "F4", {"A6", "C4"}, 0, {"F4", "A6", "C4"}},
        {"from the list's position on", "D4", {"C4", "A6", "D4", "B6"}, 1, {"D4", "A6", "B6"}},
    };
    for (const Case& c : cases) {
        const EndpointList list = network::transport::insertFront(named(c.front), listOf(c.resolved, c.position));
        EXPECT_EQ(namesOf(list, kAlphabet), c.expected) << c.name;
        for (const auto& entry : list.remaining_entries()) {
            EXPECT_EQ(entry.host_name, "host" + std::to_string(c.position)) << c.name;
            EXPECT_EQ(entry.service, std::to_string(443 + c.position)) << c.name;
        }
    }
    // An empty list has no entry to take a host from, so only the endpoint is checked.
    EXPECT_EQ(namesOf(network::transport::insertFront(named("A6"), EndpointList()), kAlphabet),
              std::vector<std::string>{"A6"});
}

}  // namespace
