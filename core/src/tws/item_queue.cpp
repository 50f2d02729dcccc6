/*
 * Sorts a queue pop into a subscription step: an item comes first, then a still open stream, then
 * the end's error if any.
 */
#include "tws/item_queue.hpp"

namespace tollvane::tws::detail {

Next ItemQueue::next(Queue::Popped popped) {
  if (popped) return std::move(*popped);
  if (!popped.error().ended) return std::unexpected(NoItem{NoItem::Why::Empty, std::nullopt});
  if (popped.error().reason)
    return std::unexpected(NoItem{NoItem::Why::Failed, std::move(popped.error().reason)});
  return std::unexpected(NoItem{NoItem::Why::Ended, std::nullopt});
}

}  // namespace tollvane::tws::detail
