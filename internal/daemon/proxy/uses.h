// Who uses which of this device's offers (the exit, the file server, each door): the peers that
// hold an open stream of each offer kind, and how to end those streams when the offer is
// switched off.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::proxy {

class Uses : public std::enable_shared_from_this<Uses> {
 public:
  // Called, without the table's lock, when the set of peers using some kind changes: a peer's
  // first use of a kind begins or its last one ends. It may call back into the table.
  void SetOnChange(std::function<void()> on_change);

  // Records a use of the kind by the peer, ended by `end` (which closes the stream and the
  // connection behind it). The returned function releases the use; later calls do nothing. An
  // empty kind records nothing.
  std::function<void()> Begin(std::string_view kind, std::string peer, std::function<void()> end);
  // The distinct peers using the kind, in ascending byte order.
  std::vector<std::string> Peers(std::string_view kind) const;
  // Calls the end function of every use of the kind, outside the lock, and says how many. It
  // removes nothing: each ending stream releases its own use.
  int End(std::string_view kind);

 private:
  struct Use {
    std::string peer;
    std::function<void()> end;
  };
  void Release(const std::string& kind, uint64_t id);

  mutable std::mutex mu_;  // guards everything below; never held while a callback runs
  std::map<std::string, std::map<uint64_t, Use>, std::less<>> open_;
  uint64_t next_id_ = 0;
  std::function<void()> on_change_;
};

std::shared_ptr<Uses> NewUses();

// The offer kind of a door: its name up to the first "/", the whole name when there is none.
std::string_view DoorOffer(std::string_view door);

}  // namespace vantrel::proxy
