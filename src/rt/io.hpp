// The completion token for socket, timer and signal waits: the result comes
// back as a tuple led by the error code, so expected ends (peer close, our
// own cancel, a time-out) are values to branch on, never exceptions.
//
//   auto [ec, n] = co_await stream.async_read_some(buffer, rt::AWAIT);
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vantrel::rt {

inline constexpr auto AWAIT = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace vantrel::rt
