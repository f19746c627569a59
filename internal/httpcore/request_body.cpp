#include "httpcore/request_body.hpp"

#include <algorithm>

namespace httpcore {

void appendArrived(std::string& body, std::string_view bytes, std::optional<std::uint64_t> announced) {
  makeRoom(body, body.size() + bytes.size(), announced);
  body.append(bytes);
}

boost::asio::awaitable<void> makeRoomOn(base::WorkerPool& workers, std::string& body, std::size_t needed,
                                        std::optional<std::uint64_t> announced) {
  auto grow = [&body, needed, announced] { makeRoomAhead(body, needed, announced); };
  co_await workers.run(grow);
}

void makeRoomAhead(std::string& body, std::size_t needed, std::optional<std::uint64_t> announced) {
  const std::size_t before = body.capacity();
  makeRoom(body, needed, announced);
  if (announced && body.capacity() > before && body.capacity() <= *announced) {
    // Writing the room once faults its pages in here rather than on the thread the bytes
    // arrive on; the size stays.
    const std::size_t size = body.size();
    body.resize(body.capacity());
    body.resize(size);
  }
}

void makeRoom(std::string& body, std::size_t needed, std::optional<std::uint64_t> announced) {
  if (needed > body.capacity()) {
    std::size_t room = std::max(needed, 2 * body.capacity());
    if (announced && *announced >= needed) {
      room = std::min<std::uint64_t>(room, *announced);
    }
    // A new string of exactly that room: reserve() on the body itself would at least double it.
    std::string grown;
    grown.reserve(room);
    grown.append(body);
    body.swap(grown);
  }
}

}  // namespace httpcore
