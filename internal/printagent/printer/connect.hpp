#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <vector>

namespace printer {

/// The time between the starts of two connection attempts (RFC 8305, section 5).
inline constexpr std::chrono::milliseconds kAttemptDelay{250};

/// The addresses in the order they are tried (RFC 8305, section 4): families alternate,
/// starting with the family of the first address; within a family the given order stays.
std::vector<boost::asio::ip::tcp::endpoint> interleaveFamilies(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

/// Connects to the first of the addresses that answers, the way RFC 8305 describes: the
/// attempts start one after another in interleaved order, the next one when the previous has
/// failed or after `delay`, whichever comes first; the first connection made wins and the
/// others are closed. Fails with the last attempt's error once every attempt has failed, and
/// with timed_out at the deadline. Runs on the caller's executor, which must be a strand (or
/// one thread).
boost::asio::awaitable<base::Result<boost::asio::ip::tcp::socket>> connectFirst(
    std::vector<boost::asio::ip::tcp::endpoint> endpoints, std::chrono::steady_clock::time_point deadline,
    std::chrono::steady_clock::duration delay = kAttemptDelay);

}  // namespace printer
